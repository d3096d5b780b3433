#include "shared/blocking.h"

#include "support/test_support.h"

#include <boost/asio/use_future.hpp>
#include <stdexcept>

namespace kestrin::shared::async {
namespace {

template<typename T>
T run_to_end(Runtime& runtime, Task<T> task)
{
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

enum class Ending { Value, OwnError, StandardException, OtherException };

ErrorOr<int> job_ending(Ending ending)
{
    switch (ending) {
    case Ending::Value:
        return 7;
    case Ending::OwnError:
        return Error::from_message("the job's own error");
    case Ending::StandardException:
        throw std::runtime_error("disk gone");
    case Ending::OtherException:
        throw 42;
    }
    return 0;
}

// The result as one text, for a table: the value, or the error's code and message.
std::string outcome(ErrorOr<int> const& result)
{
    if (result)
        return std::to_string(*result);
    return result.error().code + "|" + result.error().message;
}

TEST(Blocking, a_job_that_throws_answers_with_the_callers_error_and_any_other_ending_passes_through)
{
    struct Case {
        Ending ending;
        char const* with_failure;
        char const* with_message;
        char const* with_message_and_own_unknown;
    };
    Case const cases[] = {
        { Ending::Value, "7", "7", "7" },
        { Ending::OwnError, "|the job's own error", "|the job's own error", "|the job's own error" },
        { Ending::StandardException, "task_failed|task_failed", "|Task failed: disk gone", "|Task failed: disk gone" },
        { Ending::OtherException, "task_failed|task_failed", "|Task failed: unknown failure", "|Task failed: unknown exception" },
    };
    Runtime runtime(2);
    for (auto const& test : cases) {
        auto job = [ending = test.ending] { return job_ending(ending); };
        EXPECT_EQ(outcome(run_to_end(runtime, spawn_blocking_or(job, code_error("task_failed")))), test.with_failure);
        EXPECT_EQ(outcome(run_to_end(runtime, spawn_blocking_or_message(job, "Task failed: "))), test.with_message);
        EXPECT_EQ(outcome(run_to_end(runtime, spawn_blocking_or_message(job, "Task failed: ", "unknown exception"))),
            test.with_message_and_own_unknown);
    }
}

TEST(Blocking, a_failure_of_another_type_than_error_becomes_the_result)
{
    Runtime runtime(2);
    EXPECT_FALSE(run_to_end(runtime, spawn_blocking_or([]() -> bool { throw std::runtime_error("no"); }, false)));
    EXPECT_TRUE(run_to_end(runtime, spawn_blocking_or([] { return true; }, false)));
}

}
}
