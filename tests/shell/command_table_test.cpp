#include "shell/command_table.h"

#include "replies.h"
#include "shared/async.h"
#include "shared/tsan_annotations.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace kestrin::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using shared::async::Task;
using testing::FakeApp;

// A structured error whose fields keep their order and omit an absent operation id.
struct StoreError {
    std::string code;
    std::string message;
    std::optional<std::string> operation_id;
};

void to_json(ordered_json& out, StoreError const& error)
{
    out = ordered_json { { "code", error.code }, { "message", error.message } };
    if (error.operation_id)
        out["operationId"] = *error.operation_id;
}

struct OrderedRecord {
    int zeta;
    int alpha;
};

void to_json(ordered_json& out, OrderedRecord const& record) { out = ordered_json { { "zeta", record.zeta }, { "alpha", record.alpha } }; }

struct CounterState {
    std::atomic<int> calls { 0 };
};

bool dispatch_to(CommandTable const& table, FakeApp& app, std::string name, Payload payload, std::shared_ptr<Replies> const& replies)
{
    return dispatch(table, Call(app, std::move(name), std::move(payload), Replies::into(replies)));
}

TEST(Dispatcher, an_unknown_name_returns_false_and_leaves_the_call_unanswered)
{
    CommandTable table;
    table.add(in_place("ping", [] { return true; }));
    FakeApp app;
    auto replies = Replies::make();
    for (std::string name : { "Ping", "ping ", "pin", "pingg" }) {
        Call call(app, name, json::object(), Replies::into(replies));
        EXPECT_FALSE(dispatch(table, std::move(call))) << name;
        EXPECT_FALSE(call.answer.answered());
        EXPECT_EQ(call.name, name) << "the call stays with the shell";
        call.answer.reject(R"("not found")");
    }
    EXPECT_EQ(replies->all(), std::vector<Reply>(4, rejects("not found")));
}

TEST(Dispatcher, an_in_place_command_answers_on_the_calling_thread_before_returning)
{
    CommandTable table;
    std::thread::id ran_on;
    table.add(in_place("where", [&] { ran_on = std::this_thread::get_id(); }));
    FakeApp app;
    auto replies = Replies::make();
    EXPECT_TRUE(dispatch_to(table, app, "where", json::object(), replies));
    EXPECT_EQ(replies->all(), std::vector<Reply> { resolves(nullptr) });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Dispatcher, a_task_returns_at_once_and_answers_later_from_the_runtime)
{
    CommandTable table;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    std::promise<std::thread::id> ran_on;
    table.add(task("slow", args::text("name"), [&, released](std::string name) -> Task<ErrorOr<std::string>> {
        ran_on.set_value(std::this_thread::get_id());
        released.wait();
        co_return "hello " + name;
    }));
    FakeApp app;
    auto replies = Replies::make();
    EXPECT_TRUE(dispatch_to(table, app, "slow", json { { "name", "kestrin" } }, replies));
    EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
    EXPECT_TRUE(replies->all().empty());
    release->set_value();
    EXPECT_EQ(replies->wait(), resolves("hello kestrin"));
}

TEST(Dispatcher, a_task_rejects_bad_arguments_from_the_task_without_running_the_body)
{
    CommandTable table;
    std::atomic<int> runs = 0;
    table.add(task("scan", args::optional_u64("timeoutMs"), [&](std::optional<std::uint64_t>) -> Task<ErrorOr<void>> {
        ++runs;
        co_return ErrorOr<void> {};
    }));
    FakeApp app;
    for (auto timeout : { json(-1), json(1.5), json("5") }) {
        auto replies = Replies::make();
        EXPECT_TRUE(dispatch_to(table, app, "scan", json { { "timeoutMs", timeout } }, replies));
        auto reply = replies->wait();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->outcome, Outcome::Rejected);
        EXPECT_THAT(reply->json, ::testing::StartsWith(R"("Invalid argument `timeoutMs` for command `scan`: )"));
    }
    EXPECT_EQ(runs, 0);
}

TEST(Dispatcher, results_and_errors_are_answered_as_json)
{
    CommandTable table;
    table.add(in_place("ordered", [] { return OrderedRecord { 1, 2 }; }));
    table.add(in_place("plain_error", []() -> ErrorOr<int> { return Error::with_code("some_code", "Bluetooth is off."); }));
    table.add(in_place("string_error", []() -> ErrorOr<int, std::string> { return std::unexpected<std::string>("wifi_status_unconfirmed"); }));
    table.add(in_place("structured_error", []() -> ErrorOr<int, StoreError> { return StoreError { "application_occupied", "busy", "op-1" }; }));
    table.add(in_place("structured_error_without_id", []() -> ErrorOr<int, StoreError> { return StoreError { "invalid_request", "bad", {} }; }));
    table.add(in_place("absent", []() -> ErrorOr<std::optional<std::string>> { return std::optional<std::string> {}; }));
    table.add(in_place("nothing", []() -> ErrorOr<void> { return {}; }));
    table.add(task("task_error", []() -> Task<ErrorOr<json, StoreError>> { co_return StoreError { "c", "m", {} }; }));
    table.add(task("task_void", []() -> Task<void> { co_return; }));

    struct Expectation {
        std::string command;
        Reply reply;
    };
    for (auto const& [command, expected] : std::vector<Expectation> {
             { "ordered", { Outcome::Resolved, R"({"zeta":1,"alpha":2})" } },
             { "plain_error", rejects("Bluetooth is off.") },
             { "string_error", rejects("wifi_status_unconfirmed") },
             { "structured_error", { Outcome::Rejected, R"({"code":"application_occupied","message":"busy","operationId":"op-1"})" } },
             { "structured_error_without_id", { Outcome::Rejected, R"({"code":"invalid_request","message":"bad"})" } },
             { "absent", resolves(nullptr) },
             { "nothing", resolves(nullptr) },
             { "task_error", { Outcome::Rejected, R"({"code":"c","message":"m"})" } },
             { "task_void", resolves(nullptr) },
         }) {
        SCOPED_TRACE(command);
        FakeApp app;
        auto replies = Replies::make();
        EXPECT_TRUE(dispatch_to(table, app, command, json::object(), replies));
        EXPECT_EQ(replies->wait(), expected);
    }
}

TEST(Dispatcher, a_body_that_throws_is_rejected_once_with_an_internal_error)
{
    CommandTable table;
    table.add(in_place("boom", []() -> ErrorOr<int> { throw std::runtime_error("kaboom"); }));
    table.add(task("task_boom", []() -> Task<ErrorOr<int>> {
        throw std::runtime_error("kaboom");
        co_return 1;
    }));
    table.add(task("task_odd", []() -> Task<void> {
        throw 42;
        co_return;
    }));
    for (auto const& [command, text] : std::vector<std::pair<std::string, std::string>> {
             { "boom", "Internal error in boom: kaboom" },
             { "task_boom", "Internal error in task_boom: kaboom" },
             { "task_odd", "Internal error in task_odd: unknown exception" },
         }) {
        auto replies = Replies::make();
        {
            FakeApp app;
            EXPECT_TRUE(dispatch_to(table, app, command, json::object(), replies));
            EXPECT_EQ(replies->wait(), rejects(text));
        }
        // The app is gone with its runtime: nothing can answer any more.
        EXPECT_EQ(replies->all().size(), 1u) << command;
    }
}

TEST(Dispatcher, a_task_dropped_before_it_answers_is_rejected)
{
    CommandTable table;
    std::promise<void> started;
    table.add(task("forever", [&]() -> Task<ErrorOr<int>> {
        started.set_value();
        shared::async::Timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait();
        co_return 1;
    }));
    auto replies = Replies::make();
    {
        FakeApp app;
        EXPECT_TRUE(dispatch_to(table, app, "forever", json::object(), replies));
        started.get_future().wait();
    }
    EXPECT_EQ(replies->all(), std::vector<Reply> { rejects("Command forever ended without an answer") });
}

TEST(Dispatcher, every_answer_after_the_first_is_ignored)
{
    auto replies = Replies::make();
    Answer answer("twice", Replies::into(replies));
    EXPECT_TRUE(answer.resolve("1"));
    EXPECT_FALSE(answer.reject("2"));
    Answer moved = std::move(answer);
    EXPECT_FALSE(moved.resolve("3"));
    EXPECT_EQ(replies->all(), (std::vector<Reply> { { Outcome::Resolved, "1" } }));
}

// A check that is not also the taking lets two threads through only when both read before either writes, a window of
// a few instructions. So the two threads meet at every round, spinning until the other one is there too, and answer
// that round's call together, round after round.
TEST(Dispatcher, of_two_threads_that_answer_at_once_one_is_delivered)
{
#ifdef KESTRIN_THREAD_SANITIZER
    // A round costs hundreds of times as much under the thread sanitizer, which also reports two threads let
    // through, as both write the callback.
    constexpr std::size_t kRounds = 1000;
#else
    constexpr std::size_t kRounds = 20000;
#endif
    struct Round {
        std::shared_ptr<Replies> replies = Replies::make();
        Answer answer { "raced", Replies::into(replies) };
        std::atomic<int> taken { 0 };
    };
    std::vector<Round> rounds(kRounds);
    std::atomic<std::size_t> arrived[2] {};
    auto answer_every_round = [&](int self, std::string value) {
        for (std::size_t index = 0; index < kRounds; ++index) {
            arrived[self] = index + 1;
            while (arrived[1 - self].load() <= index) {
            }
            // A thread let through by mistake may find the callback taken by the other one.
            try {
                if (rounds[index].answer.resolve(value))
                    ++rounds[index].taken;
            } catch (std::exception const&) {
                ++rounds[index].taken;
            }
        }
    };
    std::thread first(answer_every_round, 0, "1");
    std::thread second(answer_every_round, 1, "2");
    first.join();
    second.join();
    for (std::size_t index = 0; index < kRounds; ++index) {
        auto const& round = rounds[index];
        ASSERT_EQ(round.taken.load(), 1) << "round " << index;
        ASSERT_EQ(round.replies->all().size(), 1u) << "round " << index;
    }
}

TEST(Dispatcher, bodies_receive_the_handle_and_the_managed_state)
{
    CommandTable table;
    table.add(in_place("count", inputs::app(), inputs::state<CounterState>("CounterState"), args::optional_text("note"),
        [](AppHandle& app, std::shared_ptr<CounterState> state, std::optional<std::string> note) {
            app.emit("counted", json(note.value_or("")));
            return ++state->calls;
        }));
    FakeApp app;
    ASSERT_TRUE(app.manage<CounterState>());
    for (int i = 0; i < 2; ++i) {
        auto replies = Replies::make();
        EXPECT_TRUE(dispatch_to(table, app, "count", json { { "note", "n" } }, replies));
        EXPECT_EQ(replies->all(), std::vector<Reply> { resolves(i + 1) });
    }
    EXPECT_EQ(app.try_state<CounterState>()->calls, 2);
    EXPECT_EQ(app.events_named("counted").size(), 2u);
}

TEST(Dispatcher, a_state_that_is_not_managed_fails_before_the_named_arguments)
{
    CommandTable table;
    bool ran = false;
    table.add(in_place("count", inputs::state<CounterState>("CounterState"), args::text("required"),
        [&](std::shared_ptr<CounterState>, std::string) { ran = true; }));
    FakeApp app;
    auto replies = Replies::make();
    EXPECT_TRUE(dispatch_to(table, app, "count", RawBytes {}, replies));
    EXPECT_EQ(replies->all(), std::vector<Reply> { rejects("State `CounterState` is not managed for command `count`") });
    EXPECT_FALSE(ran);
}

TEST(Dispatcher, the_first_failing_argument_in_reading_order_is_reported)
{
    CommandTable table;
    table.add(in_place("pair", args::text("first"), args::boolean("second"), [](std::string, bool) { }));
    FakeApp app;
    auto replies = Replies::make();
    EXPECT_TRUE(dispatch_to(table, app, "pair", json { { "second", "no" } }, replies));
    EXPECT_EQ(replies->all(),
        std::vector<Reply> { rejects("Invalid argument `first` for command `pair`: Missing required argument `first` for command `pair`") });
}

TEST(Dispatcher, tasks_of_one_command_run_side_by_side)
{
    CommandTable table;
    auto arrived = std::make_shared<std::latch>(2);
    table.add(task("meet", [arrived]() -> Task<bool> {
        // Each call waits a while for the other: only calls that run at the same time both see it.
        arrived->count_down();
        co_return kestrin::testing::eventually([&] { return arrived->try_wait(); });
    }));
    FakeApp app;
    auto first = Replies::make();
    auto second = Replies::make();
    EXPECT_TRUE(dispatch_to(table, app, "meet", json::object(), first));
    EXPECT_TRUE(dispatch_to(table, app, "meet", json::object(), second));
    EXPECT_EQ(first->wait(), resolves(true));
    EXPECT_EQ(second->wait(), resolves(true));
}

TEST(CommandTable, refuses_rows_registered_twice_or_with_inputs_out_of_order)
{
    CommandTable table;
    table.add(in_place("once", [] { }));
    EXPECT_THROW(table.add(in_place("once", [] { })), std::logic_error);
    EXPECT_THROW(table.add(in_place("late_state", args::text("key"), inputs::state<CounterState>("CounterState"),
                     [](std::string, std::shared_ptr<CounterState>) { })),
        std::logic_error);
    EXPECT_THROW(table.add(in_place("late_app", inputs::state<CounterState>("CounterState"), inputs::app(),
                     [](std::shared_ptr<CounterState>, AppHandle&) { })),
        std::logic_error);
    EXPECT_EQ(table.size(), 1u);
}

}
}
