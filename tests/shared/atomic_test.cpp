#include "shared/atomic.h"

#include "shared/guarded.h"
#include "support/test_support.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrin::shared {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::read_file;
using kestrin::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> entries(std::filesystem::path const& directory)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicWrite, creates_missing_directories_and_leaves_only_the_target)
{
    TempDir dir;
    auto target = dir / "a" / "b" / "record.json";
    json::OrderedJson record = { { "schema_version", 1 }, { "id", "app" } };
    ASSERT_THAT(atomic::write_json_atomic(target, record), IsOk());
    EXPECT_EQ(read_file(target), "{\n  \"schema_version\": 1,\n  \"id\": \"app\"\n}\n");
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string> { "record.json" });
}

TEST(AtomicWrite, an_interrupted_write_keeps_the_old_file_and_no_temporary)
{
    TempDir dir;
    auto target = dir / "record.json";
    ASSERT_THAT(atomic::write_json_atomic(target, json::Json { { "old", true } }), IsOk());
    auto old_contents = read_file(target);

    // A file-size limit makes the write fail part-way, as a full disk would.
    pid_t child = fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit { 16, 16 };
        setrlimit(RLIMIT_FSIZE, &limit);
        auto result = atomic::write_json_atomic(target, json::Json { { "new", std::string(4096, 'x') } });
        _exit(!result.has_value() && result.error().message.starts_with("cannot write temporary record: ") ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(target), old_contents);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "record.json" });
}

TEST(AtomicWrite, failures_name_their_step)
{
    TempDir dir;
    kestrin::testing::write_file(dir / "file", "x");
    EXPECT_THAT(atomic::write_json_atomic(dir / "file" / "record.json", json::Json {}),
        ErrorMessage(StartsWith("cannot create record directory: ")));
    EXPECT_THAT(atomic::write_json_atomic("/", json::Json {}), ErrorMessage("record path has no parent directory"));
    EXPECT_THAT(atomic::write_json_atomic(dir / "bad\xff.json", json::Json {}), ErrorMessage("record filename is invalid"));
    std::filesystem::create_directories(dir / "occupied" / "inner");
    EXPECT_THAT(atomic::write_json_atomic(dir / "occupied", json::Json {}),
        ErrorMessage(StartsWith("cannot atomically replace record: ")));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string> { "file", "occupied" }));
}

TEST(AtomicWrite, no_clobber_form_publishes_only_a_new_file)
{
    TempDir dir;
    auto target = dir / "job.json";
    ASSERT_THAT(atomic::write_json_atomic(target, json::Json { { "n", 1 } }, atomic::Clobber::Refuse), IsOk());
    EXPECT_THAT(atomic::write_json_atomic(target, json::Json { { "n", 2 } }, atomic::Clobber::Refuse),
        ErrorMessage(HasSubstr("File exists")));
    EXPECT_EQ(read_file(target), "{\n  \"n\": 1\n}\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "job.json" });
}

TEST(Guarded, a_holder_leaving_by_exception_poisons_the_lock)
{
    Guarded<int> value(1);
    try {
        auto locked = MUST(value.lock());
        *locked = 2;
        throw std::runtime_error("boom");
    } catch (std::runtime_error const&) {
    }
    EXPECT_THAT(value.lock("firmware"), ErrorMessage("firmware lock poisoned"));
}

}
}
