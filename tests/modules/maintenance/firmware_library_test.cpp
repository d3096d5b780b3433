#include "modules/maintenance/firmware_library.h"

#include "support/test_support.h"

namespace kestrin::modules::maintenance::firmware_library {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::TempDir;
using kestrin::testing::write_file;
using nlohmann::json;

std::string const kHash(64, 'a');
std::string const kOtherHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Library {
    TempDir scratch;
    fs::path root = scratch.path() / "cn" / "firmware";

    void package(std::string const& name) { write_file(root / "packages" / name, "zip"); }
    void job(std::string const& file, json record) { write_file(root / "jobs" / file, record.dump()); }
    json run(std::string_view action, json request = json::object()) { return MUST(execute(root, action, request)); }
};

TEST(FirmwareLibrary, a_missing_library_is_empty)
{
    Library library;
    EXPECT_EQ(library.run("local_packages"), json({ { "hashes", json::array() }, { "jobs", json::array() } }));
    EXPECT_EQ(library.run("clear_history"), json({ { "cleared", 0 } }));
    EXPECT_THAT(execute(library.root, "remove_download", { { "sha256", kHash } }), ErrorMessage("Local package not found"));
}

TEST(FirmwareLibrary, only_regular_files_named_by_a_lower_case_hash_are_packages)
{
    Library library;
    library.package(kOtherHash + ".zip");
    library.package(kHash + ".zip");
    library.package(std::string(64, 'A') + ".zip");
    library.package(std::string(63, 'a') + ".zip");
    library.package(std::string(65, 'a') + ".zip");
    library.package(std::string(64, 'b') + ".ZIP");
    library.package(std::string(63, 'a') + "g.zip");
    fs::create_directories(library.root / "packages" / (std::string(64, 'c') + ".zip"));
    fs::create_symlink(library.root / "packages" / (kHash + ".zip"), library.root / "packages" / (std::string(64, 'd') + ".zip"));
    EXPECT_EQ(library.run("local_packages")["hashes"], json({ kOtherHash, kHash }));

    EXPECT_THAT(execute(library.root, "remove_download", { { "sha256", std::string(64, 'A') } }), ErrorMessage("Local package not found"))
        << "upper-case digits never match";
    EXPECT_THAT(execute(library.root, "remove_download", { { "sha256", std::string(64, 'd') } }), ErrorMessage("Local package not found"))
        << "a link is no package";
    EXPECT_THAT(execute(library.root, "remove_download", json::object()), ErrorMessage("Local package not found"));
    EXPECT_THAT(execute(library.root, "remove_download", { { "sha256", 7 } }), ErrorMessage("Local package not found"));
    EXPECT_TRUE(fs::exists(library.root / "packages" / (std::string(64, 'A') + ".zip")));

    EXPECT_EQ(library.run("remove_download", { { "sha256", kHash } }), json({ { "removed", true } }));
    EXPECT_FALSE(fs::exists(library.root / "packages" / (kHash + ".zip")));
    EXPECT_EQ(library.run("local_packages")["hashes"], json({ kOtherHash }));
}

TEST(FirmwareLibrary, the_history_keeps_the_20_newest_finished_jobs_by_their_time)
{
    Library library;
    // 22 jobs with updated_at_ms 1000..22000 (their id from the record), then the fallbacks.
    for (int index = 1; index <= 22; ++index)
        library.job(fmt::format("job-{:02}.json", index), { { "id", fmt::format("j{}", index) }, { "status", index % 2 ? "succeeded" : "failed" },
                                                              { "updated_at_ms", index * 1000 }, { "created_at_ms", 99'000'000 } });
    library.job("created.json", { { "id", "created" }, { "status", "interrupted" }, { "created_at_ms", 21'500 }, { "release", { { "version", "1.2" } } } });
    library.job("negative.json", { { "id", "negative" }, { "status", "failed" }, { "updated_at_ms", -5 }, { "created_at_ms", 20'500 } });
    library.job("untimed.json", { { "id", "untimed" }, { "status", "failed" }, { "updated_at_ms", "soon" } });
    library.job("queued.json", { { "id", "queued" }, { "status", "queued" }, { "updated_at_ms", 50'000 } });
    library.job("cancelled.json", { { "id", "cancelled" }, { "status", "cancelled" }, { "updated_at_ms", 50'000 } });
    write_file(library.root / "jobs" / "broken.json", "{\"status\": \"failed\"");
    write_file(library.root / "jobs" / "array.json", "[1]");
    write_file(library.root / "jobs" / "twice.json", R"({"status": "failed", "status": "succeeded"})");
    write_file(library.root / "jobs" / "notes.JSON", R"({"status": "failed", "updated_at_ms": 90000})");

    auto jobs = library.run("local_packages")["jobs"];
    ASSERT_EQ(jobs.size(), 20u);
    std::vector<std::string> ids;
    for (auto const& job : jobs)
        ids.push_back(job["id"]);
    EXPECT_EQ(ids, (std::vector<std::string> { "j22", "created", "j21", "negative", "j20", "j19", "j18", "j17", "j16", "j15", "j14", "j13", "j12",
                       "j11", "j10", "j9", "j8", "j7", "j6", "j5" }));
    EXPECT_EQ(jobs[1], json({ { "id", "created" }, { "status", "interrupted" }, { "updated_at_ms", 21'500 }, { "release", { { "version", "1.2" } } } }));
    EXPECT_EQ(jobs[0]["release"], nullptr);

    // With fewer jobs, the one without a usable time is last with time 0.
    for (int index = 1; index <= 10; ++index)
        fs::remove(library.root / "jobs" / fmt::format("job-{:02}.json", index));
    jobs = library.run("local_packages")["jobs"];
    ASSERT_EQ(jobs.size(), 15u);
    EXPECT_EQ(jobs.back(), json({ { "id", "untimed" }, { "status", "failed" }, { "updated_at_ms", 0 }, { "release", nullptr } }));
}

TEST(FirmwareLibrary, a_job_without_a_usable_id_is_listed_under_its_file_name)
{
    Library library;
    library.job("a1b2.json", { { "id", "" }, { "status", "failed" } });
    library.job("c3d4.json", { { "id", 5 }, { "status", "failed" } });
    library.job("e5f6.json", { { "status", "failed" } });
    std::set<std::string> ids;
    for (auto const& job : library.run("local_packages")["jobs"])
        ids.insert(job["id"]);
    EXPECT_EQ(ids, (std::set<std::string> { "a1b2", "c3d4", "e5f6" }));
}

TEST(FirmwareLibrary, clear_history_deletes_every_job_file_but_the_active_ones_and_leaves_packages_alone)
{
    Library library;
    library.package(kHash + ".zip");
    library.job("queued.json", { { "status", "queued" } });
    library.job("running.json", { { "status", "running" } });
    library.job("done.json", { { "status", "succeeded" } });
    library.job("cancelled.json", { { "status", "cancelled" } });
    write_file(library.root / "jobs" / "broken.json", "not json");
    write_file(library.root / "jobs" / "keep.txt", "not a job");
    fs::create_directories(library.root / "jobs" / "dir.json");

    EXPECT_EQ(library.run("clear_history"), json({ { "cleared", 3 } }));
    std::set<std::string> left;
    for (auto const& entry : fs::directory_iterator(library.root / "jobs"))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string> { "queued.json", "running.json", "keep.txt", "dir.json" }));
    EXPECT_TRUE(fs::exists(library.root / "packages" / (kHash + ".zip")));
    EXPECT_EQ(library.run("clear_history"), json({ { "cleared", 0 } }));
}

TEST(FirmwareLibrary, a_library_directory_that_is_not_a_real_directory_is_refused)
{
    Library library;
    write_file(library.root / "jobs", "a file");
    for (auto action : { "local_packages", "clear_history" })
        EXPECT_THAT(execute(library.root, action, json::object()), ErrorMessage("Invalid firmware directory")) << action;
    EXPECT_THAT(execute(library.root, "remove_download", { { "sha256", kHash } }), ErrorMessage("Local package not found"))
        << "jobs/ is never looked at by remove_download";

    Library linked;
    fs::create_directories(linked.scratch.path() / "elsewhere" / "packages");
    fs::create_directories(linked.root.parent_path());
    fs::create_directory_symlink(linked.scratch.path() / "elsewhere", linked.root);
    EXPECT_THAT(execute(linked.root, "local_packages", json::object()), ErrorMessage("Invalid firmware directory"));

    Library file_root;
    write_file(file_root.root, "a file");
    EXPECT_THAT(execute(file_root.root, "clear_history", json::object()), ErrorMessage("Invalid firmware directory"));
    EXPECT_THAT(list_directory(file_root.root), ErrorMessage("Invalid firmware directory"));
    EXPECT_THAT(list_directory(file_root.root / "below"), ErrorMessage("Not a directory"));
}

TEST(FirmwareLibrary, a_job_file_gone_between_listing_and_reading_is_skipped_while_other_read_failures_end_the_listing)
{
    Library library;
    library.job("stays.json", { { "status", "failed" } });
    library.job("goes.json", { { "status", "failed" } });
    auto files = MUST(list_directory(library.root / "jobs"));
    ASSERT_EQ(files.size(), 2u);
    fs::remove(library.root / "jobs" / "goes.json");
    auto jobs = job_history(files);
    ASSERT_THAT(jobs, IsOk());
    EXPECT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0]["id"], "stays");

    write_file(library.scratch.path() / "plain", "x");
    files.push_back(library.scratch.path() / "plain" / "job.json");
    EXPECT_THAT(job_history(files), ErrorMessage("Not a directory"));
}

}
}
