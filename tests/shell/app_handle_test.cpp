#include "shell/app_handle.h"

#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <nlohmann/json.hpp>

namespace kestrin::shell {
namespace {

using kestrin::testing::ErrorIs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::EmittedEvent;
using testing::FakeApp;

struct FirmwareLease {
    std::string holder = "none";
};

TEST(AppHandle, states_are_registered_once_by_type_and_shared)
{
    FakeApp app;
    EXPECT_EQ(app.try_state<FirmwareLease>(), nullptr);
    EXPECT_THAT(app.state<FirmwareLease>(), ErrorIs("state_not_managed", HasSubstr("FirmwareLease")));

    EXPECT_TRUE(app.manage<FirmwareLease>());
    auto first = app.try_state<FirmwareLease>();
    ASSERT_NE(first, nullptr);
    first->holder = "flash";

    EXPECT_FALSE(app.manage(std::make_shared<FirmwareLease>())) << "the first registration stays";
    auto again = MUST(app.state<FirmwareLease>());
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->holder, "flash");
}

TEST(AppHandle, page_events_reach_the_listeners_of_their_name_until_unlisten)
{
    FakeApp app;
    std::vector<std::string> heard;
    auto ready = app.listen("kestrin-renderer-ready", [&](PageEvent const& event) { heard.push_back("ready " + event.payload); });
    app.listen("other", [&](PageEvent const&) { heard.push_back("other"); });

    app.deliver_page_event("kestrin-renderer-ready", "null");
    app.deliver_page_event("kestrin-renderer-ready", R"({"a":1})");
    app.unlisten(ready);
    app.deliver_page_event("kestrin-renderer-ready", "null");
    app.unlisten(ready);

    EXPECT_THAT(heard, ElementsAre("ready null", R"(ready {"a":1})"));
}

TEST(AppHandle, a_listener_may_unlisten_itself_while_it_is_called)
{
    FakeApp app;
    int calls = 0;
    app.listen("once", [&](PageEvent const& event) {
        ++calls;
        app.unlisten(event.listener);
    });
    app.deliver_page_event("once", "1");
    app.deliver_page_event("once", "2");
    EXPECT_EQ(calls, 1);
}

TEST(AppHandle, emitted_payloads_are_json_text_keeping_the_order_of_ordered_records)
{
    FakeApp app;
    app.emit("sorted", nlohmann::json { { "zeta", 1 }, { "alpha", 2 } });
    app.emit("ordered", nlohmann::ordered_json { { "zeta", 1 }, { "alpha", 2 } });
    app.emit("daemon-exited");
    app.emit("text", nlohmann::json("\xff"));
    EXPECT_THAT(app.events(),
        ElementsAre(EmittedEvent { "sorted", R"({"alpha":2,"zeta":1})" }, EmittedEvent { "ordered", R"({"zeta":1,"alpha":2})" },
            EmittedEvent { "daemon-exited", "null" }, EmittedEvent { "text", "\"\xEF\xBF\xBD\"" }));
}

TEST(FakeApp, queued_main_thread_work_waits_for_the_drain)
{
    FakeApp app(FakeApp::Options { .main_thread = FakeApp::MainThread::Queued });
    std::vector<int> order;
    app.run_on_main([&] {
        order.push_back(1);
        app.run_on_main([&] { order.push_back(2); });
    });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(app.drain_main(), 2u);
    EXPECT_EQ(order, (std::vector<int> { 1, 2 }));
}

}
}
