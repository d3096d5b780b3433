#include "app/expression_resources/installation.h"

#include "app/expression_resources/installed.h"
#include "pack_builder.h"
#include "support/test_support.h"

namespace kestrin::app::expression_resources {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::read_file;
using kestrin::testing::TempDir;
using testing::names_in;
using testing::PackBuilder;

PackBuilder pack_of(std::string version, char seed)
{
    PackBuilder pack(3, std::move(version));
    auto first = pack.add("e1", "previews/e1.webp", testing::bytes_of(100, seed));
    pack.add_sound(first, "sounds/e1.pcm", testing::bytes_of(10, seed));
    pack.add("e2", "e2.webp", testing::bytes_of(20, seed));
    return pack;
}

ErrorOr<void> install(fs::path const& root, PackBuilder const& pack, InstallationFileOperations const& operations = InstallationFileOperations::system())
{
    return write_installation(root, pack.record(), pack.pack(), operations);
}

std::optional<std::string> installed_version(fs::path const& root)
{
    auto loaded = load_installed(root);
    if (!loaded)
        return "broken: " + loaded.error().message;
    return loaded->installed_version;
}

struct Fixture {
    TempDir temp;
    fs::path data = temp / "data";
    fs::path root = data / "desktop-expression-resources";
    fs::path staging = data / "desktop-expression-resources.staging";
    fs::path backup = data / "desktop-expression-resources.backup";
};

TEST(WriteInstallation, a_first_install_creates_the_root_and_leaves_nothing_beside_it)
{
    Fixture fixture;
    auto pack = pack_of("v1.0.0", 'a');
    ASSERT_THAT(install(fixture.root, pack), IsOk());
    EXPECT_THAT(names_in(fixture.data), ElementsAre("desktop-expression-resources"));
    EXPECT_EQ(read_file(fixture.root / "previews/e1.webp"), testing::bytes_of(100, 'a'));
    EXPECT_EQ(read_file(fixture.root / "sounds/e1.pcm"), testing::bytes_of(10, 'a'));
    EXPECT_EQ(installed_version(fixture.root), "v1.0.0");
}

TEST(WriteInstallation, the_written_catalogue_holds_only_record_keys)
{
    Fixture fixture;
    auto pack = pack_of("v1.0.0", 'a');
    pack.catalog()["publisher"] = "someone";
    pack.expression(0)["note"] = "dropped";
    ASSERT_THAT(install(fixture.root, pack), IsOk());
    auto text = read_file(fixture.root / "desktop_catalog.json");
    EXPECT_EQ(text, write_catalog(pack.record()));
    EXPECT_FALSE(text.ends_with('\n'));
    auto written = MUST(shared::json::parse(text));
    EXPECT_FALSE(written.contains("publisher"));
    EXPECT_FALSE(written["expressions"][0].contains("note"));
    EXPECT_EQ(written["expressions"][0]["creator"]["action"], nullptr);
    EXPECT_EQ(written["expressions"][1]["creator"], (Json { { "action", nullptr }, { "sound", nullptr } }));
}

TEST(WriteInstallation, a_second_install_replaces_the_first_and_a_leftover_staging_directory_goes)
{
    Fixture fixture;
    ASSERT_THAT(install(fixture.root, pack_of("v1.0.0", 'a')), IsOk());
    kestrin::testing::write_file(fixture.staging / "junk/old.webp", "old");
    // Removing the leftover never follows a link out of it.
    kestrin::testing::write_file(fixture.temp / "outside/keep.txt", "keep");
    fs::create_directory_symlink(fixture.temp / "outside", fixture.staging / "link");
    fs::create_directory_symlink(fixture.temp / "outside", fixture.backup);
    ASSERT_THAT(install(fixture.root, pack_of("v2.0.0", 'b')), IsOk());
    EXPECT_EQ(read_file(fixture.temp / "outside/keep.txt"), "keep");
    EXPECT_THAT(names_in(fixture.data), ElementsAre("desktop-expression-resources"));
    EXPECT_EQ(installed_version(fixture.root), "v2.0.0");
    EXPECT_EQ(read_file(fixture.root / "e2.webp"), testing::bytes_of(20, 'b'));
}

// Renames pass through, except the ones whose number (counted from 1) is in `failing`.
InstallationFileOperations failing_renames(std::vector<int> failing)
{
    auto count = std::make_shared<int>(0);
    auto system = InstallationFileOperations::system();
    return { .rename = [count, failing, system](fs::path const& from, fs::path const& to) {
        ++*count;
        if (std::find(failing.begin(), failing.end(), *count) != failing.end())
            return std::make_error_code(std::errc::device_or_resource_busy);
        return system.rename(from, to);
    } };
}

// Renames and flushes pass through and are recorded (paths relative to the data directory); the flush of
// `failing_flush`, when given, fails.
struct RecordedOperations {
    explicit RecordedOperations(fs::path data, std::optional<fs::path> failing_flush = std::nullopt)
        : data(std::move(data))
        , failing_flush(std::move(failing_flush))
    {
    }

    InstallationFileOperations operations()
    {
        auto system = InstallationFileOperations::system();
        return {
            .rename = [this, system](fs::path const& from, fs::path const& to) {
                events.push_back("rename " + from.lexically_relative(data).string() + " " + to.lexically_relative(data).string());
                return system.rename(from, to);
            },
            .flush = [this, system](fs::path const& path) {
                events.push_back("flush " + path.lexically_relative(data).string());
                if (path == data)
                    backup_at_parent_flush = fs::exists(data / "desktop-expression-resources.backup");
                if (failing_flush && path == *failing_flush)
                    return std::make_error_code(std::errc::io_error);
                return system.flush(path);
            },
        };
    }

    std::ptrdiff_t position(std::string const& event) const
    {
        auto found = std::find(events.begin(), events.end(), event);
        return found == events.end() ? -1 : found - events.begin();
    }

    fs::path data;
    std::optional<fs::path> failing_flush;
    std::vector<std::string> events;
    std::optional<bool> backup_at_parent_flush;
};

TEST(WriteInstallation, the_new_pack_is_on_disk_before_it_replaces_the_old_one)
{
    Fixture fixture;
    ASSERT_THAT(install(fixture.root, pack_of("v1.0.0", 'a')), IsOk());
    RecordedOperations recorded(fixture.data);
    ASSERT_THAT(install(fixture.root, pack_of("v2.0.0", 'b'), recorded.operations()), IsOk());

    auto const first_rename = recorded.position("rename desktop-expression-resources desktop-expression-resources.backup");
    ASSERT_GE(first_rename, 0);
    for (std::string flushed : { "previews/e1.webp", "sounds/e1.pcm", "e2.webp", "desktop_catalog.json", "previews", "sounds", "" }) {
        SCOPED_TRACE(flushed);
        auto const event = "flush " + (fs::path("desktop-expression-resources.staging") / flushed).string();
        auto const position = recorded.position(event.ends_with('/') ? event.substr(0, event.size() - 1) : event);
        EXPECT_GE(position, 0);
        EXPECT_LT(position, first_rename);
    }
    auto const enabled = recorded.position("rename desktop-expression-resources.staging desktop-expression-resources");
    auto const parent_flush = recorded.position("flush .");
    EXPECT_GT(enabled, first_rename);
    EXPECT_GT(parent_flush, enabled);
    EXPECT_EQ(recorded.backup_at_parent_flush, true) << "the backup goes only after the switch is on disk";
    EXPECT_FALSE(fs::exists(fixture.backup));
    EXPECT_EQ(installed_version(fixture.root), "v2.0.0");
}

TEST(WriteInstallation, a_failed_flush_keeps_what_is_installed)
{
    Fixture fixture;
    ASSERT_THAT(install(fixture.root, pack_of("v1.0.0", 'a')), IsOk());
    auto const io_error = std::make_error_code(std::errc::io_error).message();

    RecordedOperations file_fails(fixture.data, fixture.staging / "sounds/e1.pcm");
    EXPECT_THAT(install(fixture.root, pack_of("v2.0.0", 'b'), file_fails.operations()), ErrorMessage("无法写入桌面资源：" + io_error));
    RecordedOperations catalogue_fails(fixture.data, fixture.staging / "desktop_catalog.json");
    EXPECT_THAT(install(fixture.root, pack_of("v2.0.0", 'b'), catalogue_fails.operations()), ErrorMessage("无法保存资源目录：" + io_error));
    RecordedOperations directory_fails(fixture.data, fixture.staging);
    EXPECT_THAT(install(fixture.root, pack_of("v2.0.0", 'b'), directory_fails.operations()), ErrorMessage("无法写入桌面资源：" + io_error));
    for (auto const* recorded : { &file_fails, &catalogue_fails, &directory_fails })
        EXPECT_EQ(recorded->position("rename desktop-expression-resources desktop-expression-resources.backup"), -1);
    EXPECT_EQ(installed_version(fixture.root), "v1.0.0");

    // The switch is made but not known to be on disk: the new pack is in place and the old one is kept.
    RecordedOperations parent_fails(fixture.data, fixture.data);
    EXPECT_THAT(install(fixture.root, pack_of("v2.0.0", 'b'), parent_fails.operations()), IsOk());
    EXPECT_EQ(installed_version(fixture.root), "v2.0.0");
    EXPECT_EQ(installed_version(fixture.backup), "v1.0.0");
}

TEST(WriteInstallation, a_failed_switch_puts_the_previous_pack_back)
{
    Fixture fixture;
    ASSERT_THAT(install(fixture.root, pack_of("v1.0.0", 'a')), IsOk());
    auto busy = std::make_error_code(std::errc::device_or_resource_busy).message();
    // Rename 1 moves the root to the backup, rename 2 enables the new pack, rename 3 restores the backup.
    EXPECT_THAT(install(fixture.root, pack_of("v2.0.0", 'b'), failing_renames({ 2 })), ErrorMessage("无法启用新桌面资源：" + busy));
    EXPECT_EQ(installed_version(fixture.root), "v1.0.0");
    EXPECT_FALSE(fs::exists(fixture.backup));
    EXPECT_EQ(installed_version(fixture.staging), "v2.0.0");
}

TEST(WriteInstallation, a_failed_first_switch_leaves_nothing_installed)
{
    Fixture fixture;
    auto busy = std::make_error_code(std::errc::device_or_resource_busy).message();
    EXPECT_THAT(install(fixture.root, pack_of("v1.0.0", 'a'), failing_renames({ 1 })), ErrorMessage("无法启用新桌面资源：" + busy));
    EXPECT_FALSE(fs::exists(fixture.root));
    EXPECT_FALSE(fs::exists(fixture.backup));
    EXPECT_EQ(installed_version(fixture.staging), "v1.0.0");
}

TEST(WriteInstallation, a_failed_restore_names_the_kept_backup)
{
    Fixture fixture;
    ASSERT_THAT(install(fixture.root, pack_of("v1.0.0", 'a')), IsOk());
    auto busy = std::make_error_code(std::errc::device_or_resource_busy).message();
    EXPECT_THAT(install(fixture.root, pack_of("v2.0.0", 'b'), failing_renames({ 2, 3 })),
        ErrorMessage("无法启用新桌面资源：" + busy + "；自动恢复旧资源失败：" + busy + "；旧资源备份仍保留在 " + fixture.backup.string()));
    EXPECT_FALSE(fs::exists(fixture.root));
    EXPECT_EQ(installed_version(fixture.backup), "v1.0.0");
    EXPECT_EQ(installed_version(fixture.staging), "v2.0.0");
}

TEST(WriteInstallation, a_failed_backup_leaves_the_installed_pack)
{
    Fixture fixture;
    ASSERT_THAT(install(fixture.root, pack_of("v1.0.0", 'a')), IsOk());
    EXPECT_THAT(install(fixture.root, pack_of("v2.0.0", 'b'), failing_renames({ 1 })), ErrorMessage(StartsWith("无法备份旧桌面资源：")));
    EXPECT_EQ(installed_version(fixture.root), "v1.0.0");
}

TEST(WriteInstallation, paths_naming_one_file_under_two_keys_are_refused_before_staging)
{
    Fixture fixture;
    ASSERT_THAT(install(fixture.root, pack_of("v1.0.0", 'a')), IsOk());
    for (std::string twin : { "previews//e1.webp", "previews/./e1.webp" }) {
        SCOPED_TRACE(twin);
        auto pack = pack_of("v2.0.0", 'b');
        pack.add("e3", twin, "other bytes");
        ASSERT_THAT(validate_catalog(pack.record(), pack.pack()), IsOk()) << "two keys pass validation";
        EXPECT_THAT(install(fixture.root, pack), ErrorMessage("资源包过大或包含重复文件"));
        EXPECT_EQ(installed_version(fixture.root), "v1.0.0");
        EXPECT_FALSE(fs::exists(fixture.staging));
    }
}

TEST(WriteInstallation, backslashes_are_part_of_one_file_name)
{
    Fixture fixture;
    PackBuilder pack(2);
    pack.add("e1", "..\\..\\x.webp", "escape?");
    pack.add("e2", "gif\\a.webp", "inside");
    ASSERT_THAT(install(fixture.root, pack), IsOk());
    EXPECT_THAT(names_in(fixture.root), ElementsAre("..\\..\\x.webp", "desktop_catalog.json", "gif\\a.webp"));
    EXPECT_THAT(names_in(fixture.temp.path()), ElementsAre("data"));
    EXPECT_EQ(installed_version(fixture.root), "v1.2.3");
}

TEST(WriteInstallation, directory_failures_are_reported)
{
    TempDir temp;
    kestrin::testing::write_file(temp / "file", "x");
    EXPECT_THAT(install(temp / "file" / "desktop-expression-resources", pack_of("v1.0.0", 'a')),
        ErrorMessage(StartsWith("无法创建桌面资源目录：")));
    EXPECT_THAT(install("desktop-expression-resources", pack_of("v1.0.0", 'a')), ErrorMessage("桌面资源目录无效"));
}

}
}
