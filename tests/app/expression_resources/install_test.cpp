#include "app/expression_resources/install.h"

#include "release_fixture.h"
#include "shared/crypto.h"

namespace kestrin::app::expression_resources {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::TempDir;
using testing::PackBuilder;
using testing::Release;

PackBuilder desktop_pack(std::string const& version)
{
    PackBuilder pack(3, version);
    auto first = pack.add("e1", "previews/e1.webp", testing::bytes_of(300, 'a'));
    pack.add_action(first, "actions/e1.json", R"([1, 2, 3])");
    pack.add("e2", "previews/e2.webp", testing::bytes_of(200, 'b'));
    return pack;
}

PackBuilder mobile_pack(std::string const& version, std::vector<std::string> const& previews)
{
    PackBuilder pack(1, version);
    char seed = 'a';
    for (auto const& preview : previews) {
        pack.add(std::string(1, seed), preview, testing::gif_bytes(100, seed));
        ++seed;
    }
    return pack;
}

// Every release the tests install, each under its own version.
std::vector<Release> releases()
{
    std::vector<Release> all;
    all.push_back(testing::desktop_release("v2.0.1", desktop_pack("v2.0.1")));
    all.push_back(testing::desktop_release("v2.0.2", desktop_pack("v2.0.2")));
    all.back().manifest["desktop"]["archive"] = "lumivo-desktop-resources-v2.0.2.tar.gz";
    all.push_back(testing::desktop_release("v2.0.3", desktop_pack("v2.0.3")));
    all.back().manifest["desktop"]["archive"] = nullptr;
    all.push_back(testing::desktop_release("v2.0.4", desktop_pack("v2.0.4")));
    all.back().manifest.erase("desktop");
    all.push_back(testing::desktop_release("v2.0.5", desktop_pack("v2.0.5"), "lumivo-desktop-resources-v2.0.1.tar.gz"));
    all.push_back(testing::desktop_release("v2.0.6", desktop_pack("v1.0.0")));
    all.push_back(testing::desktop_release("v2.0.7", desktop_pack("v2.0.7"), "lumivo-desktop-previews-v2.0.7.tar.gz"));
    all.push_back(testing::desktop_release("v2.0.8", desktop_pack("v2.0.8")));
    all.back().manifest["version"] = "v2.0.9";

    all.push_back(testing::mobile_release("v3.0.1", mobile_pack("v3.0.1", { "gif/a.gif", "gif/b-1_x.gif" })));
    {
        auto pack = mobile_pack("v3.0.2", { "gif/a.gif" });
        pack.catalog()["schema_version"] = 2;
        pack.catalog()["format"] = "lumivo-desktop-expression-catalog";
        all.push_back(testing::mobile_release("v3.0.2", std::move(pack)));
    }
    all.push_back(testing::mobile_release("v3.0.3", mobile_pack("v3.0.3", { "gif/a.gif" })));
    all.back().manifest["mobile"]["assets"]["base_url"] = "https://dl.test/Lumivox/sd/v3.0.1/mobile/gif/";
    all.push_back(testing::mobile_release("v3.0.4", mobile_pack("v3.0.4", { "gif/a.gif", "gif/b.gif", "gif/c.gif", "gif/d.gif" })));
    all.back().manifest["mobile"]["assets"]["count"] = 3;
    all.push_back(testing::mobile_release("v3.0.5", mobile_pack("v3.0.5", { "gif/a.gif", "gif/ab c.gif" })));
    all.push_back(testing::mobile_release("v3.0.6", mobile_pack("v3.0.6", { "img/a.gif" })));
    all.push_back(testing::mobile_release("v3.0.7", mobile_pack("v3.0.7", { "gif/a.GIF" })));
    {
        PackBuilder pack(1, "v3.0.8");
        pack.add("w", "gif/w.gif", "RIFF\x10\0\0\0WEBPVP8 ");
        all.push_back(testing::mobile_release("v3.0.8", std::move(pack)));
    }
    {
        auto release = testing::mobile_release("v3.0.9", mobile_pack("v3.0.9", { "gif/a.gif" }));
        auto catalog = MUST(shared::json::parse(release.files["/mobile_catalog.json"]));
        catalog["expressions"][0].erase("preview_size");
        auto text = catalog.dump();
        release.files["/mobile_catalog.json"] = text;
        release.manifest["mobile"]["catalog"]["size"] = text.size();
        release.manifest["mobile"]["catalog"]["sha256"] = sha256_hex(text);
        all.push_back(std::move(release));
    }
    {
        // 60 MiB of GIFs, then one declared at 5 MiB where only 4 MiB are left.
        PackBuilder pack(1, "v3.1.0");
        for (int index = 0; index < 8; ++index) {
            auto length = index < 7 ? kMaxPreviewBytes : 4 * 1024 * 1024;
            pack.add("g" + std::to_string(index), "gif/g" + std::to_string(index) + ".gif", testing::gif_bytes(length, static_cast<char>('a' + index)));
        }
        pack.add("last", "gif/last.gif", testing::gif_bytes(5 * 1024 * 1024, 'z'));
        all.push_back(testing::mobile_release("v3.1.0", std::move(pack)));
    }
    return all;
}

class InstallRelease : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_files = std::make_unique<TempDir>();
        Json routes = Json::object();
        for (auto const& release : releases())
            testing::add_routes(routes, s_files->path(), release);
        s_server = testing::ReleaseServer::start(routes);
    }
    static void TearDownTestSuite()
    {
        s_server.reset();
        s_files.reset();
    }

    ErrorOr<DesktopExpressionResources> install(std::string const& version, std::optional<std::string> download_url = {},
        std::optional<std::string> fallback = {})
    {
        InstallRequest request { download_url.value_or("https://dl.test/Lumivox/sd/" + version + "/ota-manifest.json"), std::move(fallback), version };
        return install_release(s_server->settings(), root, request);
    }

    TempDir data;
    fs::path root = data / "desktop-expression-resources";
    static inline std::unique_ptr<TempDir> s_files;
    static inline std::unique_ptr<testing::ReleaseServer> s_server;
};

TEST_F(InstallRelease, requests_for_another_release_are_refused_before_any_download)
{
    auto const right = std::string("https://dl.test/Lumivox/sd/v2.0.1/ota-manifest.json");
    auto const requests_before = MUST(s_server->fixture().request_log()).size();
    EXPECT_THAT(install("v2.0.1", "https://dl.test/Lumivox/sd/v2.0.2/ota-manifest.json"), ErrorMessage("安装请求不属于当前发行区域或版本"));
    EXPECT_THAT(install("v2.0.1", right + "/"), ErrorMessage("安装请求不属于当前发行区域或版本"));
    EXPECT_THAT(install("v2.0.1", right, right), ErrorMessage("安装请求不属于当前发行区域或版本"));
    EXPECT_THAT(install("v2.0.1", right, ""), ErrorMessage("安装请求不属于当前发行区域或版本"));
    EXPECT_THAT(install("2.0.1", right), ErrorMessage("资源版本号无效"));
    EXPECT_EQ(MUST(s_server->fixture().request_log()).size(), requests_before);
    EXPECT_FALSE(fs::exists(data.path() / "desktop-expression-resources"));
}

TEST_F(InstallRelease, a_desktop_release_installs_and_answers_with_the_installed_pack)
{
    for (std::string version : { "v2.0.1", "v2.0.7" }) {
        auto installed = install(version);
        ASSERT_THAT(installed, IsOk());
        EXPECT_EQ(installed->installed_version, version);
        ASSERT_EQ(installed->expressions.size(), 2u);
        EXPECT_THAT(installed->expressions[0].image, StartsWith("data:image/webp;base64,"));
        ASSERT_EQ(installed->actions.size(), 1u);
        EXPECT_EQ(installed->actions[0].action_json, Json::array({ 1, 2, 3 }));
    }
    EXPECT_EQ(testing::names_in(data.path()), (std::vector<std::string> { "desktop-expression-resources" }));
}

TEST_F(InstallRelease, desktop_manifest_failures)
{
    struct Case {
        std::string version;
        std::string expected;
    };
    for (auto const& [version, expected] : std::vector<Case> {
             { "v2.0.2", "桌面资源缺少文件名" },
             { "v2.0.3", "桌面资源缺少文件名" },
             { "v2.0.4", "资源地址与发行区域或版本不匹配" },
             { "v2.0.5", "桌面资源文件名无效" },
             { "v2.0.6", "桌面包内版本不匹配" },
             { "v2.0.8", "版本清单不匹配" },
             { "v2.9.9", "HTTP status client error (404 Not Found) for url (https://dl.test/Lumivox/sd/v2.9.9/ota-manifest.json)" },
         }) {
        SCOPED_TRACE(version);
        EXPECT_THAT(install(version), ErrorMessage(expected));
    }
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(InstallRelease, a_mobile_release_installs_its_gifs)
{
    auto installed = install("v3.0.1");
    ASSERT_THAT(installed, IsOk());
    EXPECT_EQ(installed->installed_version, "v3.0.1");
    ASSERT_EQ(installed->expressions.size(), 2u);
    EXPECT_EQ(installed->expressions[1].image, "data:image/gif;base64," + shared::crypto::base64_encode(testing::gif_bytes(100, 'b')));
    EXPECT_TRUE(fs::exists(root / "gif/b-1_x.gif"));
}

TEST_F(InstallRelease, mobile_release_failures)
{
    struct Case {
        std::string version;
        std::string expected;
    };
    for (auto const& [version, expected] : std::vector<Case> {
             { "v3.0.2", "移动表情目录版本或格式无效" },
             { "v3.0.3", "GIF 下载目录或数量不符" },
             { "v3.0.4", "GIF 下载目录或数量不符" },
             { "v3.0.5", "无效 GIF 文件名" },
             { "v3.0.6", "无效 GIF 路径" },
             { "v3.0.7", "无效 GIF 文件名" },
             { "v3.0.8", "无效 GIF 文件" },
             { "v3.0.9", "资源大小无效" },
             { "v3.1.0", "资源大小无效" },
         }) {
        SCOPED_TRACE(version);
        EXPECT_THAT(install(version), ErrorMessage(expected));
    }
    // The last GIF was refused by its declared size, after the 60 MiB before it, without a request.
    auto log = MUST(s_server->fixture().request_log());
    EXPECT_THAT(log, ::testing::Contains("/Lumivox/sd/v3.1.0/mobile/gif/g7.gif"));
    EXPECT_THAT(log, ::testing::Not(::testing::Contains("/Lumivox/sd/v3.1.0/mobile/gif/last.gif")));
    EXPECT_FALSE(fs::exists(root));
}

TEST(IsResourceIdChar, letters_digits_and_three_marks)
{
    std::string accepted;
    for (int c = 0; c < 256; ++c) {
        if (is_resource_id_char(static_cast<unsigned char>(c)))
            accepted += static_cast<char>(c);
    }
    EXPECT_EQ(accepted, "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
}

}
}
