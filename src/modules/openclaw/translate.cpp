#include "modules/openclaw/translate.h"

#include "shared/text.h"

namespace kestrin::modules::openclaw {

std::optional<std::string> event_session_key(Json const& payload, std::optional<std::string> const& run_id, RunMap& runs)
{
    if (auto key = non_empty_member_text(payload, "sessionKey"))
        return key;
    if (auto key = non_empty_member_text(payload, "to"))
        return key;
    if (run_id)
        return runs.find(*run_id);
    return std::nullopt;
}

namespace {

std::optional<std::string> string_member(Json const& object, std::string_view member)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(member);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return std::string(shared::text::trim(found->get_ref<std::string const&>()));
}

std::vector<OpenClawChatStreamEvent> agent_events(Json const& payload, RunMap& runs)
{
    auto run_id = non_empty_member_text(payload, "runId");
    auto stream = string_member(payload, "stream");
    if (!run_id || !stream || stream->empty())
        return {};
    auto session_key = event_session_key(payload, run_id, runs);
    Json data = payload.is_object() ? payload.value("data", Json(nullptr)) : Json(nullptr);
    std::vector<OpenClawChatStreamEvent> events;
    if (*stream == "assistant") {
        if (data.is_object()) {
            Json const* blocks = nullptr;
            for (auto member : { "content", "blocks" }) {
                if (auto found = data.find(member); found != data.end() && found->is_array()) {
                    blocks = &*found;
                    break;
                }
            }
            for (auto const& block : blocks ? *blocks : Json::array()) {
                auto type = string_member(block, "type");
                if (!type)
                    continue;
                auto const& raw_type = block["type"].get_ref<std::string const&>();
                if (raw_type == "text") {
                    if (auto text = non_empty_member_text(block, "text"))
                        events.push_back(make_stream_event("text", run_id, session_key, std::move(text)));
                } else if (raw_type == "thinking") {
                    if (auto text = non_empty_member_text(block, "thinking"))
                        events.push_back(make_stream_event("thinking", run_id, session_key, std::move(text)));
                }
            }
        }
        if (events.empty()) {
            auto delta = non_empty_member_text(data, "text");
            if (!delta)
                delta = non_empty_member_text(data, "delta");
            if (delta)
                events.push_back(make_stream_event("text", run_id, session_key, std::move(delta)));
        }
        return events;
    }
    if (*stream != "lifecycle")
        return events;
    auto phase = string_member(data, "phase");
    if (!phase)
        return events;
    if (*phase == "end") {
        runs.remove(*run_id);
        events.push_back(make_stream_event("done", run_id, session_key));
    } else if (*phase == "error") {
        runs.remove(*run_id);
        auto message = non_empty_member_text(data, "error").value_or("Agent lifecycle error");
        events.push_back(make_stream_event("error", run_id, session_key, std::move(message)));
    } else if (*phase == "queued" || *phase == "planning" || *phase == "executing" || *phase == "streaming") {
        events.push_back(make_stream_event("phase", run_id, session_key, std::nullopt, *phase));
    }
    return events;
}

std::vector<OpenClawChatStreamEvent> chat_events(Json const& payload, RunMap& runs)
{
    auto run_id = non_empty_member_text(payload, "runId");
    auto session_key = event_session_key(payload, run_id, runs);
    auto state = string_member(payload, "state");
    if (state == "final") {
        if (run_id)
            runs.remove(*run_id);
        return { make_stream_event("done", run_id, session_key) };
    }
    if (state == "error") {
        if (run_id)
            runs.remove(*run_id);
        auto message = non_empty_member_text(payload, "errorMessage").value_or("Agent execution failed");
        return { make_stream_event("error", run_id, session_key, std::move(message)) };
    }
    return {};
}

}

std::vector<OpenClawChatStreamEvent> stream_events_for(std::string const& event, Json const& payload, RunMap& runs)
{
    if (event == "agent")
        return agent_events(payload, runs);
    if (event == "chat")
        return chat_events(payload, runs);
    return {};
}

}
