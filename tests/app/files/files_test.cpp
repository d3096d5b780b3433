#include "app/files/files.h"

#include "platform/dialogs/fake_dialogs.h"
#include "support/test_support.h"

#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::app::files {
namespace {

using platform::dialogs::FakeDialogs;
using platform::dialogs::FileDialog;
using platform::dialogs::FileFilter;
using testing::ErrorMessage;
using testing::IsOkAndHolds;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
namespace fs = std::filesystem;

template<typename T>
T run(Task<T> task)
{
    static shared::async::Runtime runtime(2);
    return boost::asio::co_spawn(shared::async::serialised(runtime.executor()), std::move(task), boost::asio::use_future).get();
}

mode_t permissions_of(fs::path const& path)
{
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

std::vector<fs::path> entries_of(fs::path const& directory)
{
    std::vector<fs::path> entries;
    for (auto const& entry : fs::directory_iterator(directory))
        entries.push_back(entry.path().filename());
    std::ranges::sort(entries);
    return entries;
}

TEST(SaveTextFile, offers_the_trimmed_name_as_json_and_writes_the_contents_unchanged)
{
    TempDir directory;
    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->answer(directory / "chosen.json");

    auto result = run(save_text_file(dialogs, " \u3000settings.json\t", "{\"名字\": 1}"));

    EXPECT_THAT(result, IsOkAndHolds(true));
    EXPECT_EQ(testing::read_file(directory / "chosen.json"), "{\"名字\": 1}");
    auto calls = dialogs->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, FakeDialogs::Kind::Save);
    EXPECT_EQ(calls[0].dialog, (FileDialog { .suggested_name = "settings.json", .filters = { FileFilter { "JSON", { "json" } } } }));
}

TEST(SaveTextFile, empty_contents_make_an_empty_file)
{
    TempDir directory;
    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->answer(directory / "empty.json");

    EXPECT_THAT(run(save_text_file(dialogs, "empty.json", "")), IsOkAndHolds(true));
    EXPECT_TRUE(fs::is_regular_file(directory / "empty.json"));
    EXPECT_EQ(fs::file_size(directory / "empty.json"), 0u);
}

TEST(SaveTextFile, a_blank_name_fails_without_a_dialog)
{
    auto dialogs = std::make_shared<FakeDialogs>();
    EXPECT_THAT(run(save_text_file(dialogs, " \u00a0 ", "x")), ErrorMessage("File name cannot be empty."));
    EXPECT_THAT(dialogs->calls(), IsEmpty());
}

TEST(SaveTextFile, cancelling_answers_false_and_writes_nothing)
{
    TempDir directory;
    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->answer(std::nullopt);

    EXPECT_THAT(run(save_text_file(dialogs, "a.json", "x")), IsOkAndHolds(false));
    EXPECT_THAT(entries_of(directory.path()), IsEmpty());
}

TEST(SaveTextFile, a_dialog_that_cannot_be_shown_fails_the_call)
{
    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->answer(Error::from_message("no display"));
    dialogs->answer_with([]() -> platform::dialogs::Choice { throw std::runtime_error("dialog thread died"); });

    EXPECT_THAT(run(save_text_file(dialogs, "a.json", "x")), ErrorMessage("Failed to open save dialog: no display"));
    EXPECT_THAT(run(save_text_file(dialogs, "a.json", "x")), ErrorMessage("Failed to open save dialog: dialog thread died"));
}

TEST(SaveTextFile, a_destination_that_cannot_be_written_names_the_path)
{
    TempDir directory;
    testing::write_file(directory / "plain", "");
    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->answer(directory / "plain" / "a.json");

    EXPECT_THAT(run(save_text_file(dialogs, "a.json", "x")),
        ErrorMessage(fmt::format("Failed to write file ({}/plain/a.json): Not a directory", directory.path().string())));
}

// A write that fails part-way (here: the file size limit) must not cost the user the file being replaced.
TEST(SaveTextFile, a_failed_write_leaves_the_replaced_file_whole)
{
    TempDir directory;
    testing::write_file(directory / "keep.json", "old contents");
    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->answer(directory / "keep.json");

    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous_limit {};
    ::getrlimit(RLIMIT_FSIZE, &previous_limit);
    rlimit small_limit = previous_limit;
    small_limit.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small_limit);
    auto result = run(save_text_file(dialogs, "keep.json", std::string(4096, 'n')));
    ::setrlimit(RLIMIT_FSIZE, &previous_limit);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_THAT(result, ErrorMessage(::testing::StartsWith(fmt::format("Failed to write file ({}): ", (directory / "keep.json").string()))));
    EXPECT_EQ(testing::read_file(directory / "keep.json"), "old contents");
    EXPECT_THAT(entries_of(directory.path()), ElementsAre("keep.json"));
}

TEST(SaveTextFile, replacing_keeps_a_linked_target_and_its_permissions)
{
    TempDir directory;
    testing::write_file(directory / "real" / "data.json", "old", 0600);
    fs::create_directory_symlink(directory / "real", directory / "shortcut-dir");
    fs::create_symlink(directory / "real" / "data.json", directory / "link.json");
    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->answer(directory / "link.json");

    EXPECT_THAT(run(save_text_file(dialogs, "data.json", "new")), IsOkAndHolds(true));
    EXPECT_TRUE(fs::is_symlink(directory / "link.json"));
    EXPECT_EQ(testing::read_file(directory / "real" / "data.json"), "new");
    EXPECT_EQ(permissions_of(directory / "real" / "data.json"), 0600u);
    EXPECT_THAT(entries_of(directory / "real"), ElementsAre("data.json"));
}

// Runs the test's body as a user who may write only what every user may: as root (CI), every thread of the
// process takes the effective ids of "nobody" until the guard goes; otherwise the test's own user already lacks
// the right to write a file of mode 0444.
class WithoutOwnerRights {
public:
    WithoutOwnerRights()
    {
        if (::geteuid() != 0)
            return;
        m_switched = ::setegid(kNobody) == 0 && ::seteuid(kNobody) == 0;
        EXPECT_TRUE(m_switched) << std::strerror(errno);
    }
    ~WithoutOwnerRights()
    {
        if (m_switched) {
            EXPECT_EQ(::seteuid(0), 0);
            EXPECT_EQ(::setegid(0), 0);
        }
    }
    WithoutOwnerRights(WithoutOwnerRights const&) = delete;
    WithoutOwnerRights& operator=(WithoutOwnerRights const&) = delete;

private:
    static constexpr uid_t kNobody = 65534;
    bool m_switched { false };
};

// Renaming over a file needs only the directory's right; the file the user may not write must stay.
TEST(SaveTextFile, a_file_the_user_may_not_write_is_refused_as_a_direct_write_would_be)
{
    TempDir directory;
    fs::permissions(directory.path(), fs::perms::all, fs::perm_options::replace);
    auto locked = testing::write_file(directory / "locked.json", "old contents", 0444);
    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->answer(directory / "fresh.json");
    dialogs->answer(locked);

    ErrorOr<bool> fresh = false;
    ErrorOr<bool> replaced = false;
    {
        WithoutOwnerRights guard;
        fresh = run(save_text_file(dialogs, "fresh.json", "new"));
        replaced = run(save_text_file(dialogs, "locked.json", "new"));
    }

    EXPECT_THAT(fresh, IsOkAndHolds(true));
    EXPECT_THAT(replaced, ErrorMessage(fmt::format("Failed to write file ({}): Permission denied", locked.string())));
    EXPECT_EQ(testing::read_file(locked), "old contents");
    EXPECT_THAT(entries_of(directory.path()), ElementsAre("fresh.json", "locked.json"));
}

TEST(WorkPackageCache, lies_in_tmpdir_or_else_in_tmp)
{
    using shared::env::MapEnvironment;
    EXPECT_EQ(work_package_cache_dir(MapEnvironment { { "TMPDIR", "/var/scratch" } }), "/var/scratch/lumivox-work-packages");
    EXPECT_EQ(work_package_cache_dir(MapEnvironment { { "TMPDIR", "" } }), "/tmp/lumivox-work-packages");
    EXPECT_EQ(work_package_cache_dir(MapEnvironment {}), "/tmp/lumivox-work-packages");
}

// A temporary directory with the daemon's cache in it, as the daemon leaves it.
class SaveWorkPackage : public ::testing::Test {
protected:
    SaveWorkPackage()
    {
        fs::create_directory(cache());
        fs::permissions(cache(), fs::perms::owner_all, fs::perm_options::replace);
    }

    fs::path cache() const { return m_temporary / "lumivox-work-packages"; }
    fs::path root() const { return m_temporary.path(); }

    ErrorOr<bool> save(std::string const& source, std::string const& name)
    {
        return run(save_work_package(m_dialogs, cache(), source, name));
    }

    TempDir m_temporary;
    std::shared_ptr<FakeDialogs> m_dialogs { std::make_shared<FakeDialogs>() };
};

TEST_F(SaveWorkPackage, copies_a_cached_zip_with_its_permission_bits)
{
    auto source = testing::write_file(cache() / "job-1" / "pack.zip", "PK\x03\x04 zip bytes", 0640);
    m_dialogs->answer(root() / "export.zip");

    EXPECT_THAT(save(source.string(), "  我的作品.zip "), IsOkAndHolds(true));
    EXPECT_EQ(testing::read_file(root() / "export.zip"), "PK\x03\x04 zip bytes");
    EXPECT_EQ(permissions_of(root() / "export.zip"), 0640u);
    auto calls = m_dialogs->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, FakeDialogs::Kind::Save);
    EXPECT_EQ(calls[0].dialog, (FileDialog { .title = "导出 Lumivox 作品包", .suggested_name = "我的作品.zip", .filters = { FileFilter { "Lumivox 作品 ZIP", { "zip" } } } }));
}

TEST_F(SaveWorkPackage, cancelling_answers_false)
{
    auto source = testing::write_file(cache() / "pack.zip", "zip");
    m_dialogs->answer(std::nullopt);
    EXPECT_THAT(save(source.string(), "pack.zip"), IsOkAndHolds(false));
}

struct RefusedExport {
    char const* name;
    std::function<void(fs::path const& root, fs::path const& cache)> prepare;
    std::string source; // below the temporary directory
    std::string file_name;
    std::string message;
};

TEST(WorkPackageExport, refuses_before_any_dialog)
{
    std::string const foreign = "拒绝导出不属于 Daemon 作品缓存的文件。";
    std::string const bad_name = "作品包文件名无效。";
    std::string const missing_source = "无法读取待导出的作品包：No such file or directory";
    auto zip_in_cache = [](fs::path const&, fs::path const& cache) { testing::write_file(cache / "pack.zip", "zip"); };
    RefusedExport const cases[] = {
        { "upper-case extension", [](auto&, auto& cache) { testing::write_file(cache / "PACK.ZIP", "zip"); },
            "lumivox-work-packages/PACK.ZIP", "a.zip", foreign },
        { "sibling folder with the same beginning",
            [](auto& root, auto&) { testing::write_file(root / "lumivox-work-packages-old" / "pack.zip", "zip"); },
            "lumivox-work-packages-old/pack.zip", "a.zip", foreign },
        { "link in the cache to a zip outside",
            [](auto& root, auto& cache) {
                testing::write_file(root / "outside.zip", "zip");
                fs::create_symlink(root / "outside.zip", cache / "link.zip");
            },
            "lumivox-work-packages/link.zip", "a.zip", foreign },
        { "dot file without extension", [](auto&, auto& cache) { testing::write_file(cache / ".zip", "zip"); },
            "lumivox-work-packages/.zip", "a.zip", foreign },
        { "cache open to other users",
            [](auto&, auto& cache) {
                testing::write_file(cache / "pack.zip", "zip");
                fs::permissions(cache, fs::perms::all, fs::perm_options::replace);
            },
            "lumivox-work-packages/pack.zip", "a.zip", foreign },
        { "cache open to its group",
            [](auto&, auto& cache) {
                testing::write_file(cache / "pack.zip", "zip");
                fs::permissions(cache, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
            },
            "lumivox-work-packages/pack.zip", "a.zip", foreign },
        { "cache missing", [](auto& root, auto& cache) {
             fs::remove(cache);
             testing::write_file(root / "elsewhere" / "pack.zip", "zip");
         },
            "elsewhere/pack.zip", "a.zip", "作品包缓存目录不可用：No such file or directory" },
        { "source missing, name bad too", [](auto&, auto&) {}, "lumivox-work-packages/gone.zip", "a/b.zip", missing_source },
        { "source not a plain file", [](auto&, auto& cache) { fs::create_directory(cache / "folder.zip"); },
            "lumivox-work-packages/folder.zip", "a.zip", "无法读取待导出的作品包：not a regular file" },
        { "name with a slash", zip_in_cache, "lumivox-work-packages/pack.zip", "dir/x.zip", bad_name },
        { "name with a backslash", zip_in_cache, "lumivox-work-packages/pack.zip", "dir\\x.zip", bad_name },
        { "blank name", zip_in_cache, "lumivox-work-packages/pack.zip", " \u3000 ", bad_name },
    };
    for (auto const& refused : cases) {
        SCOPED_TRACE(refused.name);
        TempDir temporary;
        auto cache = temporary / "lumivox-work-packages";
        fs::create_directory(cache);
        fs::permissions(cache, fs::perms::owner_all, fs::perm_options::replace);
        refused.prepare(temporary.path(), cache);
        auto dialogs = std::make_shared<FakeDialogs>();

        auto result = run(save_work_package(dialogs, cache, (temporary / refused.source).string(), refused.file_name));

        EXPECT_THAT(result, ErrorMessage(refused.message));
        EXPECT_THAT(dialogs->calls(), IsEmpty());
    }
}

TEST_F(SaveWorkPackage, exports_the_checked_file_even_if_it_is_swapped_for_a_link_meanwhile)
{
    auto source = testing::write_file(cache() / "pack.zip", "checked package");
    testing::write_file(root() / "secret.zip", "someone else's file");
    m_dialogs->answer_with([&]() -> platform::dialogs::Choice {
        fs::remove(source);
        fs::create_symlink(root() / "secret.zip", source);
        return root() / "export.zip";
    });

    EXPECT_THAT(save(source.string(), "pack.zip"), IsOkAndHolds(true));
    EXPECT_EQ(testing::read_file(root() / "export.zip"), "checked package");
}

TEST_F(SaveWorkPackage, copy_and_dialog_failures_have_their_texts)
{
    auto source = testing::write_file(cache() / "pack.zip", "zip");
    testing::write_file(root() / "plain", "");
    m_dialogs->answer(root() / "plain" / "x.zip");
    m_dialogs->answer(Error::from_message("no display"));

    EXPECT_THAT(save(source.string(), "pack.zip"),
        ErrorMessage(fmt::format("无法保存作品包（{}）：Not a directory", (root() / "plain" / "x.zip").string())));
    EXPECT_THAT(save(source.string(), "pack.zip"), ErrorMessage("无法打开作品包保存窗口：no display"));
}

TEST(PickMaintenancePackage, offers_the_filter_of_each_kind)
{
    struct Kind {
        std::string kind;
        FileFilter filter;
    };
    Kind const kinds[] = {
        { "work", { "Lumivox work ZIP", { "zip" } } },
        { "firmware", { "ESP32 firmware ZIP", { "zip" } } },
        { "himax_model", { "Himax WE2 TFLite model", { "tflite" } } },
        { "himax_firmware", { "Himax PTL firmware ZIP / IMG", { "zip", "img" } } },
        { "sd_resources", { "SD resources tar.gz", { "tar.gz", "tgz", "gz" } } },
        { "desktop_resources", { "SD resources tar.gz", { "tar.gz", "tgz", "gz" } } },
    };
    for (auto const& kind : kinds) {
        SCOPED_TRACE(kind.kind);
        auto dialogs = std::make_shared<FakeDialogs>();
        dialogs->answer(fs::path("/media/usb/package.bin"));

        EXPECT_THAT(run(pick_maintenance_package(dialogs, kind.kind)), IsOkAndHolds(Optional(std::string("/media/usb/package.bin"))));
        auto calls = dialogs->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, FakeDialogs::Kind::Open);
        EXPECT_EQ(calls[0].dialog, (FileDialog { .title = "选择固件或资源包", .filters = { kind.filter } }));
    }
}

TEST(PickMaintenancePackage, refuses_other_kinds_without_a_dialog)
{
    for (std::string kind : { "Firmware", " firmware", "firmware ", "stm32_firmware", "" }) {
        SCOPED_TRACE(kind);
        auto dialogs = std::make_shared<FakeDialogs>();
        EXPECT_THAT(run(pick_maintenance_package(dialogs, kind)), ErrorMessage("Unsupported maintenance package kind."));
        EXPECT_THAT(dialogs->calls(), IsEmpty());
    }
}

TEST(PickMaintenancePackage, answers_cancel_invalid_bytes_and_dialog_failures)
{
    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->answer(std::nullopt);
    dialogs->answer(fs::path("/media/a\xff" "b.img"));
    dialogs->answer(Error::from_message("no display"));

    EXPECT_THAT(run(pick_maintenance_package(dialogs, "himax_firmware")), IsOkAndHolds(std::optional<std::string>()));
    EXPECT_THAT(run(pick_maintenance_package(dialogs, "himax_firmware")), IsOkAndHolds(Optional(std::string("/media/a\uFFFDb.img"))));
    EXPECT_THAT(run(pick_maintenance_package(dialogs, "himax_firmware")), ErrorMessage("Failed to open package dialog: no display"));
}

}
}
