#include "modules/distribution/sidecar.h"

#include "modules/distribution/fake_sidecar.h"
#include "modules/distribution/resource_location.h"
#include "shared/log.h"
#include "shared/platform.h"
#include "support/test_support.h"

#include <cstdlib>
#include <future>

namespace kestrin::modules::distribution {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::ErrorIs;
using kestrin::testing::ErrorMessage;
using kestrin::testing::FakeSidecar;
using kestrin::testing::IsOk;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string const kResultData = R"({"type":"result","ok":true,"data":{"done":true}})";

DistributionSidecar handle(FakeSidecar const& fake, std::optional<std::chrono::nanoseconds> timeout = std::nullopt, CancelFlag cancel = nullptr)
{
    return MUST(DistributionSidecar::create(fake.path(), timeout, std::move(cancel)));
}

// Runs `body` with a watchdog: a run that hangs fails the test instead of eating the suite's time.
template<typename Body>
auto within_watchdog(Body body)
{
    auto future = std::async(std::launch::async, std::move(body));
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end";
        std::abort();
    }
    return future.get();
}

TEST(Sidecar, streams_progress_in_order_and_returns_the_terminal_line)
{
    FakeSidecar fake;
    fake.play({ { "app install",
        { { "steps",
            { kestrin::testing::emit(kestrin::testing::progress_line("download", { { "downloaded_bytes", 10 }, { "total_bytes", 20 } })),
                kestrin::testing::emit(kestrin::testing::progress_line("prepare")), kestrin::testing::raw(kResultData + "\n") } } } } });
    ::setenv("PYTHONPATH", "/should/not/pass", 1);
    std::vector<std::pair<std::uint64_t, std::string>> seen;
    ProgressSink sink = [&](std::uint64_t sequence, SdkApplicationInstallProgress const& progress) { seen.emplace_back(sequence, progress.stage); };
    auto output = handle(fake).run_sdk_store_command_with_progress({ "install", "--store-root", "/store", "--commit", "c" }, sink);
    ::unsetenv("PYTHONPATH");
    ASSERT_THAT(output, IsOk());
    EXPECT_EQ(output->terminal, kResultData + "\n");
    EXPECT_TRUE(output->exit_success);
    EXPECT_THAT(seen, ElementsAre(std::pair<std::uint64_t, std::string> { 1, "download" }, std::pair<std::uint64_t, std::string> { 2, "prepare" }));

    auto runs = fake.invocations();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], json({ "app", "install", "--store-root", "/store", "--commit", "c", "--jsonl" }));
    EXPECT_EQ(runs[0]["cwd"], fs::canonical(fake.directory()).string());
    EXPECT_EQ(runs[0]["pgid"], runs[0]["pid"]);
    auto const& env = runs[0]["env"];
    EXPECT_EQ(env["PYTHONPYCACHEPREFIX"], "/store/cache/python-bytecode");
    EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
    EXPECT_EQ(env["PYTHONUTF8"], "1");
    EXPECT_EQ(env["PYTHONDONTWRITEBYTECODE"], "1");
    EXPECT_EQ(env["HF_HUB_DISABLE_PROGRESS_BARS"], "1");
    EXPECT_EQ(env["HF_HUB_VERBOSITY"], "error");
    EXPECT_FALSE(env.contains("PYTHONPATH"));
}

TEST(Sidecar, firmware_marker_selects_the_firmware_group_and_no_store_root_means_no_cache_prefix)
{
    FakeSidecar fake;
    fake.play({ { "*", { { "steps", { kestrin::testing::raw(kResultData + "\n") } } } } });
    ASSERT_THAT(handle(fake).run_sdk_store_command_with_progress({ std::string(kFirmwareMarker), "capabilities" }, {}), IsOk());
    auto runs = fake.invocations();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], json({ "firmware", "capabilities", "--jsonl" }));
    EXPECT_FALSE(runs[0]["env"].contains("PYTHONPYCACHEPREFIX"));
}

struct ViolationCase {
    char const* name;
    json steps;
    int exit_code;
};

class StreamViolations : public ::testing::TestWithParam<ViolationCase> { };

TEST_P(StreamViolations, end_in_invalid_output)
{
    FakeSidecar fake;
    fake.play({ { "*", { { "steps", GetParam().steps }, { "exit", GetParam().exit_code } } } });
    auto output = within_watchdog([&] { return handle(fake).run_sdk_store_command_with_progress({ "install" }, {}); });
    EXPECT_THAT(output, ErrorIs("distribution_output_invalid", "Application distribution output is invalid"));
}

using kestrin::testing::raw;
std::string const kProgress = R"({"type":"progress","stage":"s","message":"m"})"
                              "\n";

INSTANTIATE_TEST_SUITE_P(Sidecar, StreamViolations,
    ::testing::Values(ViolationCase { "malformed_progress", json::array({ raw(R"({"type":"progress","stage":""})" "\n"), raw(kResultData + "\n") }), 0 },
        ViolationCase { "progress_after_result", json::array({ raw(kResultData + "\n"), raw(kProgress) }), 0 },
        ViolationCase { "last_line_without_line_feed", json::array({ raw(kProgress), raw(kResultData) }), 0 },
        ViolationCase { "line_over_four_mebibytes", json::array({ raw(std::string(4 * 1024 * 1024 + 1, 'x') + "\n") }), 0 }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Sidecar, terminal_lines_are_judged_after_the_run)
{
    // The runner keeps these; interpreting them finds the fault.
    FakeSidecar fake;
    fake.play({ { "*", { { "steps", json::array({ raw(kResultData + "\n"), raw(kResultData + "\n") }) } } } });
    auto output = handle(fake).run_sdk_store_command_with_progress({ "install" }, {});
    ASSERT_THAT(output, IsOk());
    EXPECT_THAT(parse_jsonl_data(output->terminal, output->exit_success), ErrorIs("distribution_output_invalid", ::testing::_));

    // A blank line ends the reading: the result after it is never seen.
    fake.play({ { "*", { { "steps", json::array({ raw("\n"), raw(kResultData + "\n") }) } } } });
    output = handle(fake).run_sdk_store_command_with_progress({ "install" }, {});
    ASSERT_THAT(output, IsOk());
    EXPECT_EQ(output->terminal, "");
    EXPECT_THAT(parse_jsonl_data(output->terminal, output->exit_success), ErrorIs("distribution_output_invalid", ::testing::_));
}

TEST(Sidecar, logs_how_the_stream_finished)
{
    std::vector<std::string> logged;
    std::mutex mutex;
    shared::log::CaptureForTesting capture([&](shared::log::Level, std::string_view line) {
        std::lock_guard lock(mutex);
        logged.emplace_back(line);
    });
    FakeSidecar fake;
    fake.play({ { "*", { { "steps", json::array({ raw(kProgress), raw(kResultData + "\n") }) }, { "exit", 3 } } } });
    auto output = handle(fake).run_sdk_store_command_with_progress({ "install" }, {});
    ASSERT_THAT(output, IsOk());
    EXPECT_FALSE(output->exit_success);
    EXPECT_THAT(logged, ::testing::Contains(std::string("[application-store] stream_finished success=false sequence=2 terminal_bytes=")
                            + std::to_string(kResultData.size() + 1)));
}

TEST(Sidecar, time_out_kills_the_whole_group)
{
    FakeSidecar fake;
    fake.play({ { "*", { { "steps", json::array({ { { "grandchild", 120 } }, raw(kProgress), { { "sleep", 120 } } }) } } } });
    auto output = within_watchdog([&] { return handle(fake, 3s).run_sdk_store_command_with_progress({ "install" }, {}); });
    EXPECT_THAT(output, ErrorIs("distribution_timed_out", "Application distribution command timed out"));
    ASSERT_TRUE(fake.grandchild_pid());
    EXPECT_TRUE(kestrin::testing::process_gone(*fake.grandchild_pid()));
    EXPECT_TRUE(kestrin::testing::process_gone(fake.invocations().at(0)["pid"].get<pid_t>()));
}

TEST(Sidecar, time_out_kills_a_sidecar_that_left_its_group)
{
    FakeSidecar fake;
    fake.play({ { "*", { { "steps", json::array({ { { "leave_group", true } }, raw(kProgress), { { "sleep", 120 } } }) } } } });
    auto output = within_watchdog([&] { return handle(fake, 3s).run_sdk_store_command_with_progress({ "install" }, {}); });
    EXPECT_THAT(output, ErrorIs("distribution_timed_out", "Application distribution command timed out"));
    EXPECT_TRUE(kestrin::testing::process_gone(fake.invocations().at(0)["pid"].get<pid_t>()));
}

TEST(Sidecar, cancel_wins_over_a_result_and_kills_the_whole_group)
{
    FakeSidecar fake;
    fake.play({ { "*", { { "steps", json::array({ { { "grandchild", 120 } }, raw(kProgress), { { "sleep", 120 } }, raw(kResultData + "\n") }) } } } });
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The page's cancel arrives while the sidecar is busy: here, as soon as its first progress line is seen.
    ProgressSink sink = [&](std::uint64_t, SdkApplicationInstallProgress const&) { cancel->store(true); };
    auto output = within_watchdog([&] { return handle(fake, std::nullopt, cancel).run_sdk_store_command_with_progress({ "install" }, sink); });
    EXPECT_THAT(output, ErrorIs("operation_cancelled", "Application download was cancelled"));
    ASSERT_TRUE(fake.grandchild_pid());
    EXPECT_TRUE(kestrin::testing::process_gone(*fake.grandchild_pid()));
}

TEST(Sidecar, a_process_left_behind_holding_the_pipes_does_not_hang_the_run)
{
    for (bool left_the_group : { false, true }) {
        SCOPED_TRACE(left_the_group ? "left the group" : "in the group");
        FakeSidecar fake;
        fake.play({ { "*", { { "steps", json::array({ { { "grandchild", 120 }, { "setsid", left_the_group } }, raw(kResultData + "\n") }) } } } });
        auto output = within_watchdog([&] { return handle(fake).run_sdk_store_command_with_progress({ "install" }, {}); });
        ASSERT_THAT(output, IsOk());
        EXPECT_EQ(output->terminal, kResultData + "\n");
        ASSERT_TRUE(fake.grandchild_pid());
        if (!left_the_group)
            EXPECT_TRUE(kestrin::testing::process_gone(*fake.grandchild_pid()));
    }
}

TEST(Sidecar, much_standard_error_never_blocks_the_child)
{
    FakeSidecar fake;
    fake.play({ { "*", { { "steps", json::array({ { { "stderr_bytes", 4 * 1024 * 1024 } }, raw(kResultData + "\n") }) } } } });
    auto output = within_watchdog([&] { return handle(fake).run_sdk_store_command_with_progress({ "install" }, {}); });
    ASSERT_THAT(output, IsOk());
    EXPECT_TRUE(output->exit_success);
}

TEST(Sidecar, collecting_runner_keeps_one_mebibyte_per_pipe)
{
    FakeSidecar fake;
    auto run = [&](std::string const& stream, std::size_t bytes) {
        fake.play({ { "*", { { "steps", json::array({ { { stream, bytes } } }) } } } });
        CommandSpec spec { fake.path(), { "app", "list" }, fake.directory(), {}, {} };
        return within_watchdog([&] { return run_command(spec, std::nullopt, std::make_shared<std::atomic<bool>>(false)); });
    };
    auto exact = run("stdout_bytes", kCollectedPipeLimit);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->stdout_bytes.size(), kCollectedPipeLimit);
    EXPECT_EQ(run("stdout_bytes", kCollectedPipeLimit + 1).error(), RunFailure::OutputOverLimit);
    EXPECT_EQ(run("stderr_bytes", kCollectedPipeLimit + 1).error(), RunFailure::OutputOverLimit);
    EXPECT_EQ(process_error(RunFailure::OutputOverLimit).message, "Application distribution output exceeds the supported limit");
}

TEST(Sidecar, construction_refuses_links_and_missing_files)
{
    FakeSidecar fake;
    auto link = fake.scratch() / "link";
    fs::create_symlink(fake.path(), link);
    EXPECT_THAT(DistributionSidecar::create(link, std::nullopt), ErrorMessage("distribution sidecar must be a regular file"));
    EXPECT_THAT(DistributionSidecar::create(fake.scratch() / "missing", std::nullopt), ErrorMessage(HasSubstr("cannot inspect distribution sidecar: ")));
    EXPECT_THAT(DistributionSidecar::create(fake.directory(), std::nullopt), ErrorMessage("distribution sidecar must be a regular file"));
    auto made = DistributionSidecar::create(fake.directory() / "." / "kestrin-distribution", std::nullopt);
    ASSERT_THAT(made, IsOk());
    EXPECT_EQ(made->working_directory(), fs::canonical(fake.directory()));
}

TEST(Sidecar, locators_take_the_first_candidate_that_holds_the_files)
{
    kestrin::testing::TempDir dir;
    auto const platform = fs::path("server") / shared::platform::kRuntimeDirectory;
    auto resources = dir / "resources";
    auto app_root = dir / "app";
    EXPECT_THAT(candidate_roots(app_root, std::nullopt),
        ElementsAre(app_root / "src-desktop" / "resources" / platform, app_root / "resources" / platform));
    // A resource directory that is the application root's "resources" adds its candidate only once.
    EXPECT_EQ(candidate_roots(app_root, app_root).size(), 3u);

    kestrin::testing::write_file(resources / "resources" / platform / "kestrin-distribution", "");
    kestrin::testing::write_file(app_root / "resources" / platform / "kestrin-distribution", "");
    kestrin::testing::write_file(app_root / "resources" / platform / "app-runtime" / "runtime.json", "{}");
    EXPECT_THAT(locate_application_distribution(app_root, resources),
        ::testing::Optional(resources / "resources" / platform / "kestrin-distribution"));
    auto store = locate_application_store_resources(app_root, resources);
    ASSERT_THAT(store, IsOk());
    EXPECT_EQ(store->runtime_root, app_root / "resources" / platform / "app-runtime");
    EXPECT_THAT(locate_application_distribution(dir / "elsewhere", std::nullopt), ErrorMessage("Application distribution sidecar is unavailable"));
    EXPECT_THAT(locate_application_store_resources(dir / "elsewhere", resources),
        ErrorMessage("packaged Application Runtime and distribution sidecar are unavailable"));
}

}
}
