#include "modules/distribution/sidecar.h"

#include "desktop_region/desktop_region.h"
#include "modules/distribution/fake_sidecar.h"
#include "support/test_support.h"

namespace kestrin::modules::distribution {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::emit;
using kestrin::testing::error_line;
using kestrin::testing::ErrorIs;
using kestrin::testing::FakeSidecar;
using kestrin::testing::IsOk;
using kestrin::testing::progress_line;
using kestrin::testing::result_line;
using nlohmann::json;
using namespace std::chrono_literals;

std::string const kCommit = "0123456789abcdef0123456789abcdef01234567";

class Operations : public ::testing::Test {
protected:
    // A store tree holding an installed application as the sidecar would leave it.
    json installed(std::string const& id)
    {
        auto root = store / "apps" / id;
        kestrin::testing::write_file(root / "source" / "app.json", "{}");
        kestrin::testing::write_file(root / "source" / "app.py", "");
        kestrin::testing::write_file(root / ".venv" / "bin" / "python", "", 0755);
        return { { "id", id }, { "name", "App " + id }, { "version", "1.0" }, { "status", "installed" }, { "application_root", root.string() },
            { "application_directory", (root / "source").string() },
            { "launcher", { { "kind", "python" }, { "executable", (root / ".venv" / "bin" / "python").string() } } },
            { "space_id", "o/Lumivox-" + id }, { "commit", kCommit } };
    }

    DistributionSidecar handle(std::optional<std::chrono::nanoseconds> timeout = std::nullopt)
    {
        return MUST(DistributionSidecar::create(fake.path(), timeout));
    }

    void answer(std::string const& command, json data)
    {
        fake.play({ { command, { { "steps", json::array({ emit(result_line(std::move(data))) }) } } } });
    }

    FakeSidecar fake;
    fs::path store = fake.scratch() / "store";
};

TEST_F(Operations, list_returns_every_entry_in_order_broken_ones_included)
{
    auto broken = installed("zeta");
    broken["status"] = "broken";
    broken["name"] = "  ";
    answer("app list", { { "applications", json::array({ broken, installed("alpha") }) } });
    auto list = handle(kStoreTimeout).list(store);
    ASSERT_THAT(list, IsOk());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "zeta");
    EXPECT_EQ((*list)[1].id, "alpha");
    auto run = fake.invocations().at(0);
    EXPECT_EQ(run["argv"], json({ "app", "list", "--store-root", store.string(), "--jsonl" }));
    EXPECT_FALSE(run["env"].contains("PYTHONPYCACHEPREFIX"));
}

TEST_F(Operations, list_entries_must_agree_with_the_disk)
{
    struct Case {
        char const* name;
        std::function<void(json&)> change;
        bool valid;
    };
    std::vector<Case> cases {
        { "as written", [](json&) { }, true },
        { "dot component in interpreter", [](json& e) { e["launcher"]["executable"] = e["application_root"].get<std::string>() + "/.venv/./bin//python"; }, true },
        { "root through a link", [this](json& e) { fs::create_directory_symlink(store / "apps" / "app", fake.scratch() / "root-link");
                                      e["application_root"] = (fake.scratch() / "root-link").string();
                                      e["launcher"]["executable"] = (fake.scratch() / "root-link" / ".venv" / "bin" / "python").string(); }, true },
        { "interpreter through another name", [this](json& e) { fs::create_symlink(store / "apps" / "app" / ".venv" / "bin" / "python", store / "apps" / "app" / ".venv" / "bin" / "python3");
                                                  e["launcher"]["executable"] = (store / "apps" / "app" / ".venv" / "bin" / "python3").string(); }, false },
        { "blank name", [](json& e) { e["name"] = " "; }, false },
        { "upper-case commit", [](json& e) { e["commit"] = "A" + kCommit.substr(1); }, false },
        { "other status", [](json& e) { e["status"] = "pending"; }, false },
        { "other launcher", [](json& e) { e["launcher"]["kind"] = "node"; }, false },
        { "unsafe id", [](json& e) { e["id"] = "../app"; }, false },
        { "root elsewhere", [this](json& e) { e["application_root"] = store.string(); }, false },
        { "program missing", [this](json&) { fs::remove(store / "apps" / "app" / "source" / "app.py"); }, false },
        { "directory outside source", [this](json& e) { e["application_directory"] = (store / "apps" / "app").string(); }, false },
    };
    for (auto const& test : cases) {
        fs::remove_all(store);
        fs::remove_all(fake.scratch() / "root-link");
        auto entry = installed("app");
        test.change(entry);
        answer("app list", { { "applications", json::array({ entry }) } });
        auto list = handle().list(store);
        if (test.valid)
            EXPECT_THAT(list, IsOk()) << test.name;
        else
            EXPECT_EQ(list.error(), invalid_output()) << test.name;
    }

    auto entry = installed("app");
    auto twice = entry;
    twice["status"] = "broken";
    answer("app list", { { "applications", json::array({ entry, twice }) } });
    EXPECT_EQ(handle().list(store).error(), invalid_output());
}

TEST_F(Operations, install_runs_with_progress_and_checks_the_result_against_the_disk)
{
    auto space = std::string("o/Lumivox-app");
    auto result = json { { "id", "app" }, { "name", "App" }, { "version", "1.0" }, { "application_root", "{arg:--store-root}/apps/app" },
        { "source_url", desktop_region::space_source_url(space, kCommit) }, { "commit", "{arg:--commit}" }, { "runtime_id", "rt-1" },
        { "replaced_existing", false } };
    fake.play({ { "app install",
        { { "steps",
            json::array({ emit(progress_line("download", { { "downloaded_bytes", 1 } })), { { "mkdir", "{arg:--store-root}/apps/app" } },
                emit(result_line(result)) }) } } } });
    std::vector<std::uint64_t> sequences;
    ProgressSink sink = [&](std::uint64_t sequence, SdkApplicationInstallProgress const&) { sequences.push_back(sequence); };
    auto installation = handle(kStoreTimeout).install_with_progress(space, kCommit, store, fake.scratch() / "runtime", sink);
    ASSERT_THAT(installation, IsOk());
    EXPECT_EQ(installation->runtime_id, "rt-1");
    EXPECT_EQ(sequences, std::vector<std::uint64_t> { 1 });
    auto run = fake.invocations().at(0);
    EXPECT_EQ(run["argv"], json({ "app", "install", "--provider", desktop_region::provider(), "--repo-id", space, "--commit", kCommit, "--store-root",
                               store.string(), "--runtime-root", (fake.scratch() / "runtime").string(), "--jsonl" }));
    EXPECT_EQ(run["env"]["PYTHONPYCACHEPREFIX"], (store / "cache" / "python-bytecode").string());

    // The same answer for a commit the page did not ask for is not trusted.
    auto other = std::string("f") + kCommit.substr(1);
    result["commit"] = kCommit;
    fake.play({ { "app install", { { "steps", json::array({ emit(result_line(result)) }) } } } });
    EXPECT_EQ(handle().install_with_progress(space, other, store, fake.scratch() / "runtime", {}).error(), invalid_output());

    fake.play({ { "app install", { { "steps", json::array({ emit(error_line("download_failed", "The download failed")) }) }, { "exit", 1 } } } });
    EXPECT_THAT(handle().install_with_progress(space, kCommit, store, fake.scratch() / "runtime", {}), ErrorIs("download_failed", "The download failed"));
}

TEST_F(Operations, uninstall_succeeds_only_when_the_application_left_the_store)
{
    installed("app");
    fs::create_directories(store / "trash");
    auto removal = json { { "id", "app" }, { "trash_root", "{arg:--store-root}/trash/app-1" } };
    auto play = [&](json steps) { fake.play({ { "app uninstall", { { "steps", std::move(steps) } } } }); };

    play(json::array({ { { "mkdir", "{arg:--store-root}/trash/app-1" } }, emit(result_line(removal)) }));
    EXPECT_EQ(handle().uninstall_with_progress(store, "app", {}).error(), invalid_output()) << "the application is still in apps/";

    play(json::array({ { { "remove", "{arg:--store-root}/apps/app" } }, emit(result_line(removal)) }));
    EXPECT_EQ(handle().uninstall_with_progress(store, "app", {}).error(), invalid_output()) << "the trash root is still there";

    fs::remove_all(store / "trash" / "app-1");
    EXPECT_THAT(handle().uninstall_with_progress(store, "app", {}), IsOk());
    EXPECT_EQ(fake.invocations().back()["argv"], json({ "app", "uninstall", "--store-root", store.string(), "--app-id", "app", "--jsonl" }));

    removal["id"] = "other";
    play(json::array({ emit(result_line(removal)) }));
    EXPECT_EQ(handle().uninstall_with_progress(store, "app", {}).error(), invalid_output());
    removal["id"] = "app";
    removal["trash_root"] = (fake.scratch() / "elsewhere" / "app").string();
    fs::create_directories(fake.scratch() / "elsewhere");
    play(json::array({ emit(result_line(removal)) }));
    EXPECT_EQ(handle().uninstall_with_progress(store, "app", {}).error(), invalid_output());
}

TEST_F(Operations, marketplace_reads_the_catalogue_and_the_status_of_its_failures)
{
    answer("app marketplace", { { "catalog_commit", kCommit }, { "applications", json::array() } });
    auto snapshot = handle(kMarketplaceTimeout).marketplace();
    ASSERT_THAT(snapshot, IsOk());
    EXPECT_EQ(snapshot->catalog_commit, kCommit);
    EXPECT_EQ(fake.invocations().at(0)["argv"], json({ "app", "marketplace", "--provider", desktop_region::provider(), "--jsonl" }));

    auto limited = error_line("rate_limited", "slow down");
    limited["details"] = { { "http_status", 429 } };
    fake.play({ { "app marketplace", { { "steps", json::array({ emit(limited) }) }, { "exit", 1 } } } });
    EXPECT_EQ(handle().marketplace().error(), (DistributionError { "rate_limited", "slow down", 429 }));

    answer("app marketplace", { { "catalog_commit", "nothex" }, { "applications", json::array() } });
    EXPECT_EQ(handle().marketplace().error(), invalid_output());

    fake.play({ { "app marketplace", { { "steps", json::array({ { { "sleep", 120 } } }) } } } });
    EXPECT_THAT(handle(500ms).marketplace(), ErrorIs("distribution_timed_out", "Application distribution command timed out"));
}

TEST_F(Operations, firmware_inspection_needs_the_sidecar_capability_first)
{
    auto capabilities = [&](json list) {
        fake.play({ { "firmware capabilities", { { "steps", json::array({ emit(result_line({ { "capabilities", std::move(list) } })) }) } } },
            { "firmware execute",
                { { "steps", json::array({ emit(progress_line("flash")), emit(result_line({ { "ok", "{arg:--action}" } })) }) } } } });
    };
    capabilities(json::array({ "Firmware_Preparation_V3" }));
    EXPECT_THAT(handle(kFirmwareTimeout).firmware_operation("inspect", { { "b", 1 }, { "a", "x y" } }, fake.scratch() / "cache", store, {}),
        ErrorIs("sdk_upgrade_required",
            "SDK upgrade required: this Desktop operation needs firmware_preparation_v3. Update Desktop with its coordinated SDK runtime."));
    EXPECT_EQ(fake.invocations().size(), 1u) << "the action must not start";

    capabilities(json::array({ "firmware_preparation_v3" }));
    std::vector<std::uint64_t> sequences;
    ProgressSink sink = [&](std::uint64_t sequence, SdkApplicationInstallProgress const&) { sequences.push_back(sequence); };
    auto done = handle().firmware_operation("inspect", { { "b", 1 }, { "a", "x y" } }, fake.scratch() / "cache", store, sink);
    ASSERT_THAT(done, IsOk());
    EXPECT_EQ(*done, json({ { "ok", "inspect" } }));
    EXPECT_EQ(sequences, std::vector<std::uint64_t> { 1 });
    auto runs = fake.invocations();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2]["argv"], json({ "firmware", "execute", "--action", "inspect", "--provider", desktop_region::provider(), "--request-json",
                                   R"({"a":"x y","b":1})", "--cache-root", (fake.scratch() / "cache").string(), "--store-root", store.string(), "--jsonl" }));

    // Other actions go straight to the sidecar.
    EXPECT_THAT(handle().firmware_operation("flash", json::object(), fake.scratch() / "cache", store, {}), IsOk());
    EXPECT_EQ(fake.invocations().size(), 4u);
}

TEST_F(Operations, a_firmware_answer_nested_past_the_limit_is_invalid_output)
{
    // 600 KB, under the line cap: refused before its data could be copied on its way to the page.
    std::string const nested = std::string(300'000, '[') + std::string(300'000, ']');
    fake.play({ { "firmware execute", { { "steps", json::array({ kestrin::testing::raw(R"({"type":"result","ok":true,"data":)" + nested + "}\n") }) } } } });
    EXPECT_THAT(handle().firmware_operation("flash", json::object(), fake.scratch() / "cache", store, {}),
        ErrorIs("distribution_output_invalid", "Application distribution output is invalid"));
}

}
}
