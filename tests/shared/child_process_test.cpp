#include "shared/child_process.h"

#include "shared/spawn.h"
#include "support/ignored_child_signals.h"
#include "support/test_command.h"
#include "support/test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <optional>
#include <poll.h>

namespace kestrin::shared::process {
namespace {

using namespace std::chrono_literals;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using ::testing::Field;

std::shared_ptr<ChildProcess> start(std::string script)
{
    auto started = start_async(kestrin::testing::test_command({ "/bin/sh", "-c", std::move(script) }));
    if (!started) {
        ADD_FAILURE() << started.error().message;
        return nullptr;
    }
    return started->process;
}

// Awaits the child's exit on a runtime for at most `limit`; whether the exit came first.
bool exited_within(ChildProcess& child, std::chrono::milliseconds limit)
{
    async::Runtime runtime(2);
    auto wait = [](ChildProcess& child, std::chrono::milliseconds limit) -> async::Task<bool> {
        using namespace async::asio::experimental::awaitable_operators;
        async::Timer timer(co_await async::asio::this_coro::executor, limit);
        auto first = co_await (child.exited() || timer.async_wait());
        co_return first.index() == 0;
    };
    return async::asio::co_spawn(async::serialised(runtime.executor()), wait(child, limit), async::asio::use_future).get();
}

TEST(ChildProcess, an_exit_awaited_under_a_time_limit_leaves_the_child_to_be_signalled_and_reaped)
{
    auto child = start("exec sleep 30");
    ASSERT_TRUE(child);
    int const flags = ::fcntl(child->exit_descriptor(), F_GETFL);
    EXPECT_FALSE(exited_within(*child, 50ms));
    EXPECT_EQ(::fcntl(child->exit_descriptor(), F_GETFL), flags);
    EXPECT_TRUE(child->signal_group(0));
    // The reap starts while the child still runs.
    auto reaped = std::async(std::launch::async, [&] { return child->reap(); });
    child->kill();
    auto status = reaped.get();
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(status->ending, Ending::Signaled);
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildProcess, a_pidfd_made_non_blocking_by_another_holder_still_waits_for_the_exit)
{
    // The child outlives the reap's first look at it.
    auto child = start("sleep 0.5; exit 4");
    ASSERT_TRUE(child);
    int const exit = child->exit_descriptor();
    ASSERT_EQ(::fcntl(exit, F_SETFL, ::fcntl(exit, F_GETFL) | O_NONBLOCK), 0);
    EXPECT_THAT(child->reap(), IsOkAndHolds(Field(&ExitStatus::exit_code, 4)));
}

TEST(ChildProcess, the_exit_of_a_reaped_or_lost_child_is_known_at_once)
{
    for (bool lost : { false, true }) {
        SCOPED_TRACE(lost ? "lost" : "reaped");
        std::optional<kestrin::testing::IgnoredChildSignals> ignored;
        if (lost)
            ignored.emplace();
        auto child = start("exit 3");
        ASSERT_TRUE(child);
        if (lost)
            ASSERT_TRUE(kestrin::testing::eventually([&] { return !child->has_exited().has_value(); }));
        else
            ASSERT_THAT(child->reap(), IsOkAndHolds(Field(&ExitStatus::exit_code, 3)));
        pollfd exit { child->exit_descriptor(), POLLIN, 0 };
        EXPECT_EQ(::poll(&exit, 1, 0), 1);
        EXPECT_TRUE(exited_within(*child, 10s));
    }
}

}
}
