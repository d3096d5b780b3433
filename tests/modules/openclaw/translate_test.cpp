// The translation of gateway event frames into the page's stream events.

#include "modules/openclaw/translate.h"

#include <gtest/gtest.h>

namespace kestrin::modules::openclaw {
namespace {

TEST(StreamEvents, each_gateway_event_gives_its_stream_events)
{
    struct Case {
        std::string name;
        std::string event;
        Json payload;
        std::vector<std::string> expected;
        bool run_left_in_map;
    };
    auto assistant = [](Json data) { return Json { { "runId", "r" }, { "stream", "assistant" }, { "data", data } }; };
    auto lifecycle = [](Json data) { return Json { { "runId", " r " }, { "stream", " lifecycle " }, { "data", data } }; };
    std::vector<Case> cases {
        { "blank blocks fall back to data.text", "agent",
            assistant({ { "blocks", Json::array({ { { "type", "text" }, { "text", "  " } } }) }, { "text", " t " }, { "delta", "d" } }),
            { R"({"type":"text","runId":"r","sessionKey":"s","delta":"t"})" }, true },
        { "then to delta", "agent", assistant({ { "content", Json::array() }, { "delta", "d" } }), { R"({"type":"text","runId":"r","sessionKey":"s","delta":"d"})" }, true },
        { "content before blocks", "agent",
            assistant({ { "content", "not an array" }, { "blocks", Json::array({ { { "type", "text" }, { "text", "b" } }, { { "type", "image" }, { "text", "x" } } }) } }),
            { R"({"type":"text","runId":"r","sessionKey":"s","delta":"b"})" }, true },
        { "nothing usable", "agent", assistant({ { "x", 1 } }), {}, true },
        { "no run id", "agent", Json { { "stream", "assistant" }, { "data", { { "text", "t" } } } }, {}, true },
        { "empty stream", "agent", Json { { "runId", "r" }, { "stream", " " }, { "data", { { "text", "t" } } } }, {}, true },
        { "End with a capital", "agent", lifecycle({ { "phase", "End" } }), {}, true },
        { "lifecycle end", "agent", lifecycle({ { "phase", "end" } }), { R"({"type":"done","runId":"r","sessionKey":"s"})" }, false },
        { "lifecycle error default", "agent", lifecycle({ { "phase", "error" }, { "error", { { "code", 1 } } } }),
            { R"({"type":"error","runId":"r","sessionKey":"s","delta":"Agent lifecycle error"})" }, false },
        { "phase", "agent", lifecycle({ { "phase", "planning" } }), { R"({"type":"phase","runId":"r","sessionKey":"s","phase":"planning"})" }, true },
        { "session from the payload", "agent", Json { { "runId", "r" }, { "stream", "assistant" }, { "to", "to-key" }, { "data", { { "text", "t" } } } },
            { R"({"type":"text","runId":"r","sessionKey":"to-key","delta":"t"})" }, true },
        { "chat error default", "chat", Json { { "runId", "r" }, { "state", "error" } }, { R"({"type":"error","runId":"r","sessionKey":"s","delta":"Agent execution failed"})" }, false },
        { "chat final without run or session", "chat", Json { { "state", "final" } }, { R"({"type":"done"})" }, true },
        { "chat error message", "chat", Json { { "state", "error" }, { "errorMessage", " boom " }, { "sessionKey", "k" } }, { R"({"type":"error","sessionKey":"k","delta":"boom"})" }, true },
        { "chat other state", "chat", Json { { "runId", "r" }, { "state", "delta" } }, {}, true },
        { "other event", "presence", Json { { "runId", "r" } }, {}, true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        RunMap runs;
        runs.insert("r", "s");
        std::vector<std::string> produced;
        for (auto const& event : stream_events_for(test.event, test.payload, runs))
            produced.push_back(OrderedJson(event).dump());
        EXPECT_EQ(produced, test.expected);
        EXPECT_EQ(runs.find("r").has_value(), test.run_left_in_map);
    }
}

}
}
