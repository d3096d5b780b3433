#include "app/expression_resources/installed.h"

#include "app/expression_resources/installation.h"
#include "pack_builder.h"
#include "shared/crypto.h"
#include "support/test_support.h"

namespace kestrin::app::expression_resources {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::TempDir;
using testing::PackBuilder;

struct Installed {
    TempDir temp;
    fs::path root = temp / "desktop-expression-resources";
};

void install(fs::path const& root, PackBuilder const& pack)
{
    ASSERT_THAT(write_installation(root, pack.record(), pack.pack()), IsOk());
}

TEST(LoadInstalled, no_root_means_nothing_installed)
{
    Installed installed;
    auto loaded = load_installed(installed.root);
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ(OrderedJson(*loaded).dump(),
        R"({"installedVersion":null,"contentHash":null,"expressions":[],"actions":[],"sounds":[]})");
}

TEST(LoadInstalled, a_root_without_catalogue_is_a_failure)
{
    Installed installed;
    fs::create_directories(installed.root);
    EXPECT_THAT(load_installed(installed.root), ErrorMessage(StartsWith("无法读取已安装的桌面资源目录：")));
    kestrin::testing::write_file(installed.root / "desktop_catalog.json", "{");
    EXPECT_THAT(load_installed(installed.root), ErrorMessage(StartsWith("已安装的桌面资源目录已损坏：")));
}

TEST(LoadInstalled, a_desktop_pack_comes_with_data_urls_sorted_by_order)
{
    Installed installed;
    PackBuilder pack(2, "v3.0.0");
    auto first = pack.add("first", "p/first.webp", "W1");
    pack.expression(first)["order"] = 5;
    pack.add_action(first, "a/first.json", R"({"move": [1, 2]})");
    pack.add_sound(first, "s/first.pcm", "\x01\x02\x03\x04");
    auto second = pack.add("second", "p/second.webp", "W2");
    pack.expression(second)["order"] = -1;
    auto third = pack.add("third", "p/third.webp", "W3");
    pack.expression(third)["order"] = 5;
    // Schema 2: the device may announce a sound the pack does not carry.
    pack.expression(third)["device"]["assets"] = { { "sound", "x" } };
    pack.catalog()["content_hash"] = "abc";
    install(installed.root, pack);
    kestrin::testing::write_file(installed.root / "extra.bin", "not read");

    auto loaded = load_installed(installed.root);
    ASSERT_THAT(loaded, IsOk());
    auto json = OrderedJson(*loaded);
    EXPECT_EQ(json["installedVersion"], "v3.0.0");
    EXPECT_EQ(json["contentHash"], "abc");
    ASSERT_EQ(json["expressions"].size(), 3u);
    EXPECT_EQ(json["expressions"][0]["id"], "second");
    EXPECT_EQ(json["expressions"][1]["id"], "first");
    EXPECT_EQ(json["expressions"][2]["id"], "third");
    EXPECT_EQ(json["expressions"][1].dump(),
        R"({"id":"first","label":"Name first","image":"data:image/webp;base64,)" + shared::crypto::base64_encode("W1")
            + R"(","order":5,"imageName":"img_first","hasAction":true,"hasSound":true})");
    EXPECT_EQ(json["expressions"][2]["hasSound"], true);
    EXPECT_EQ(json["expressions"][2]["hasAction"], false);
    EXPECT_EQ(json["actions"].dump(), R"([{"id":"first","label":"Name first","actionJson":{"move":[1,2]}}])");
    EXPECT_EQ(json["sounds"].dump(), R"([{"id":"first","label":"Name first","soundDataUrl":"data:application/octet-stream;base64,AQIDBA==","format":"pcm-s16le-24khz-mono"}])");
}

TEST(LoadInstalled, a_mobile_pack_shows_gif_images)
{
    Installed installed;
    PackBuilder pack(1);
    pack.add("a", "gif/a.gif", "GIF89a...");
    install(installed.root, pack);
    auto loaded = load_installed(installed.root);
    ASSERT_THAT(loaded, IsOk());
    EXPECT_THAT(loaded->expressions.at(0).image, StartsWith("data:image/gif;base64,R0lGODlh"));
}

TEST(LoadInstalled, a_changed_or_deleted_preview_is_reported)
{
    Installed installed;
    PackBuilder pack(2);
    pack.add("a", "p/a.webp", "A");
    pack.add("b", "p/b.webp", "B");
    install(installed.root, pack);
    kestrin::testing::write_file(installed.root / "p/a.webp", "changed");
    EXPECT_THAT(load_installed(installed.root), ErrorMessage("表情 a 的预览文件校验失败"));
    fs::remove(installed.root / "p/a.webp");
    EXPECT_THAT(load_installed(installed.root), ErrorMessage(StartsWith("无法读取资源 a：")));
}

}
}
