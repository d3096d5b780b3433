#include "app/expression_resources/catalog.h"

#include "app/expression_resources/texts.h"
#include "pack_builder.h"
#include "support/test_support.h"

#include <functional>

namespace kestrin::app::expression_resources {
namespace {

using ::testing::HasSubstr;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using testing::PackBuilder;

// A schema 3 pack: "e1" with an action and a sound, "e2" with its preview only.
PackBuilder full_pack(std::uint32_t schema_version = 3)
{
    PackBuilder pack(schema_version);
    auto const extension = schema_version == 1 ? ".gif" : ".webp";
    auto first = pack.add("e1", std::string("previews/e1") + extension, testing::bytes_of(100, 'a'));
    pack.add_action(first, "creator/e1.json", R"({"steps":[1,2]})");
    pack.add_sound(first, "creator/e1.pcm", testing::bytes_of(64, 's'));
    pack.add("e2", std::string("previews/e2") + extension, testing::bytes_of(50, 'b'));
    return pack;
}

struct ValidationCase {
    std::string name;
    std::function<void(PackBuilder&)> change;
    std::string expected; // empty: the pack is valid
    std::uint32_t schema_version { 3 };
};

void replace_file(PackBuilder& pack, std::size_t index, std::string const& field, std::string const& path, std::string const& bytes)
{
    auto& expression = pack.expression(index);
    if (field == "preview") {
        pack.files().erase(lookup_key(expression["preview"].get<std::string>()));
        expression["preview"] = path;
        expression["preview_sha256"] = sha256_hex(bytes);
    } else {
        auto& asset = expression["creator"][field];
        pack.files().erase(lookup_key(asset["path"].get<std::string>()));
        asset["path"] = path;
        asset["sha256"] = sha256_hex(bytes);
        asset["size"] = bytes.size();
    }
    pack.files()[lookup_key(path)] = bytes;
}

std::string json_text_of_length(std::size_t length) { return "\"" + std::string(length - 2, 'j') + "\""; }

std::vector<ValidationCase> const& validation_cases()
{
    static std::vector<ValidationCase> const cases = {
        { "valid_schema_3", [](PackBuilder&) {}, "" },
        { "valid_schema_2", [](PackBuilder&) {}, "", 2 },
        { "valid_schema_1_gif", [](PackBuilder&) {}, "", 1 },
        { "schema_2_with_the_schema_3_tag", [](PackBuilder& p) { p.catalog()["schema_version"] = 2; }, "桌面表情资源包格式不受支持" },
        { "schema_4", [](PackBuilder& p) { p.catalog()["schema_version"] = 4; }, "桌面表情资源包格式不受支持" },
        { "blank_version", [](PackBuilder& p) { p.catalog()["version"] = " \t "; }, "桌面表情资源包缺少版本或表情列表" },
        { "no_expressions", [](PackBuilder& p) { p.catalog()["expressions"] = Json::array(); p.files().clear(); }, "桌面表情资源包缺少版本或表情列表" },
        { "duplicate_id", [](PackBuilder& p) { p.expression(1)["id"] = "e1"; }, "桌面表情资源包包含无效或重复的表情标识" },
        { "blank_id", [](PackBuilder& p) { p.expression(1)["id"] = " "; }, "桌面表情资源包包含无效或重复的表情标识" },
        { "blank_image_name", [](PackBuilder& p) { p.expression(1)["device"]["image_name"] = ""; }, "桌面表情资源包包含无效或重复的表情标识" },
        { "ids_differing_by_a_trailing_space", [](PackBuilder& p) { p.expression(1)["id"] = "e1 "; }, "" },
        { "unsafe_preview_path", [](PackBuilder& p) { replace_file(p, 1, "preview", "../e2.webp", "x"); }, "资源包包含非法路径：../e2.webp" },
        { "gif_preview_in_schema_2", [](PackBuilder& p) { replace_file(p, 1, "preview", "previews/e2.gif", "x"); }, "表情 e2 的预览文件格式错误", 2 },
        { "upper_case_extension", [](PackBuilder& p) { replace_file(p, 1, "preview", "previews/e2.WEBP", "x"); }, "表情 e2 的预览文件格式错误" },
        { "preview_of_8_mib", [](PackBuilder& p) { replace_file(p, 1, "preview", "previews/e2.webp", std::string(kMaxPreviewBytes, 'p')); }, "" },
        { "preview_over_8_mib", [](PackBuilder& p) { replace_file(p, 1, "preview", "previews/e2.webp", std::string(kMaxPreviewBytes + 1, 'p')); }, "表情 e2 的预览文件校验失败" },
        { "empty_preview", [](PackBuilder& p) { replace_file(p, 1, "preview", "previews/e2.webp", ""); }, "" },
        { "upper_case_digest", [](PackBuilder& p) {
             auto digest = p.expression(1)["preview_sha256"].get<std::string>();
             std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
             p.expression(1)["preview_sha256"] = digest; }, "表情 e2 的预览文件校验失败" },
        { "missing_preview", [](PackBuilder& p) { p.files().erase("previews/e2.webp"); }, "缺少表情 e2 的预览文件" },
        { "action_of_512_kib", [](PackBuilder& p) { replace_file(p, 0, "action", "creator/e1.json", json_text_of_length(kMaxActionBytes)); }, "" },
        { "action_over_512_kib", [](PackBuilder& p) { replace_file(p, 0, "action", "creator/e1.json", json_text_of_length(kMaxActionBytes + 1)); }, "表情 e1 的动作文件校验失败" },
        { "action_size_differs", [](PackBuilder& p) { p.expression(0)["creator"]["action"]["size"] = 3; }, "表情 e1 的动作文件校验失败" },
        { "action_not_json", [](PackBuilder& p) { replace_file(p, 0, "action", "creator/e1.json", "{nope"); }, "表情 e1 的动作 JSON 格式错误：" },
        { "action_of_wrong_kind", [](PackBuilder& p) { p.expression(0)["creator"]["action"]["kind"] = "sfx"; }, "表情 e1 的动作格式无效" },
        { "sound_with_json_extension", [](PackBuilder& p) { replace_file(p, 0, "sound", "creator/e1.json2", "ab"); }, "表情 e1 的音效格式无效" },
        { "missing_sound_file", [](PackBuilder& p) { p.files().erase("creator/e1.pcm"); }, "缺少表情 e1 的音效文件" },
        { "sound_of_3_bytes", [](PackBuilder& p) { replace_file(p, 0, "sound", "creator/e1.pcm", "abc"); }, "表情 e1 的音效不是 16-bit PCM" },
        { "sound_without_device_key_in_schema_3", [](PackBuilder& p) { p.expression(0)["device"]["assets"].erase("sound"); }, "表情 e1 的创作素材与设备目录不一致" },
        { "sound_without_device_key_in_schema_2", [](PackBuilder& p) { p.expression(0)["device"]["assets"].erase("sound"); }, "", 2 },
        { "device_key_without_action_in_schema_3", [](PackBuilder& p) { p.expression(1)["device"]["assets"]["action"] = nullptr; }, "表情 e2 的创作素材与设备目录不一致" },
        { "unreferenced_file", [](PackBuilder& p) { p.files()["extra.txt"] = "x"; }, "桌面资源包包含目录未引用的文件" },
        { "backslash_path_finds_its_slash_key", [](PackBuilder& p) { replace_file(p, 1, "preview", "previews\\e2.webp", "z"); }, "" },
    };
    return cases;
}

class Validation : public ::testing::TestWithParam<ValidationCase> { };

TEST_P(Validation, gives_the_first_failing_rule)
{
    auto const& test = GetParam();
    auto pack = full_pack(test.schema_version);
    test.change(pack);
    auto result = validate_catalog(pack.record(), pack.pack());
    if (test.expected.empty())
        EXPECT_THAT(result, IsOk());
    else
        EXPECT_THAT(result, ErrorMessage(HasSubstr(test.expected)));
    if (!test.expected.empty() && !test.expected.ends_with("："))
        EXPECT_THAT(result, ErrorMessage(test.expected));
}

INSTANTIATE_TEST_SUITE_P(Catalog, Validation, ::testing::ValuesIn(validation_cases()),
    [](auto const& info) { return info.param.name; });

TEST(PackPath, valid_paths_are_relative_and_stay_inside)
{
    struct Case {
        std::string_view path;
        bool valid;
    };
    for (auto [path, valid] : std::initializer_list<Case> {
             { "gif/a.gif", true }, { "a//b.webp", true }, { "a/./b.webp", true }, { "a/", true },
             { "..\\..\\x", true }, { "a\\b", true }, { "./a.webp", false }, { "a/../b.webp", false },
             { "/a.webp", false }, { "", false }, { ".", false }, { "..", false }, { "a/..", false },
             { "//a", false }, { ".//a", false } }) {
        SCOPED_TRACE(std::string(path));
        auto result = safe_entry_path(path);
        EXPECT_EQ(result.has_value(), valid);
        if (!valid)
            EXPECT_THAT(result, ErrorMessage("资源包包含非法路径：" + std::string(path)));
    }
}

TEST(PackPath, extensions_come_from_the_last_component)
{
    EXPECT_EQ(extension_of("a.b/c.webp"), "webp");
    EXPECT_EQ(extension_of("a.b/c"), std::nullopt);
    EXPECT_EQ(extension_of("dir/.webp"), std::nullopt);
    EXPECT_EQ(extension_of("dir/x.tar.gz"), "gz");
}

TEST(CatalogRecord, creator_null_fails_while_a_null_action_means_none)
{
    auto pack = full_pack(2);
    pack.expression(1)["creator"] = nullptr;
    EXPECT_THAT(read_catalog(pack.catalog_text()), ErrorMessage(HasSubstr("invalid type: null")));

    pack.expression(1)["creator"] = { { "action", nullptr } };
    auto catalog = read_catalog(pack.catalog_text());
    ASSERT_THAT(catalog, IsOk());
    EXPECT_FALSE(catalog->expressions[1].creator.action);
    EXPECT_FALSE(catalog->expressions[1].creator.sound);
}

TEST(CatalogRecord, read_failures_give_the_line_and_column)
{
    std::string const expression_without_device = "{\n"
                                                  "  \"schema_version\": 2,\n"
                                                  "  \"format\": \"lumivo-desktop-expression-catalog\",\n"
                                                  "  \"version\": \"v1\",\n"
                                                  "  \"content_hash\": \"h\",\n"
                                                  "  \"expressions\": [\n"
                                                  "    {\"id\": \"e1\", \"display_name\": \"E\", \"preview\": \"a.webp\", \"preview_sha256\": \"x\"}\n"
                                                  "  ]\n"
                                                  "}";
    struct Case {
        std::string text;
        std::string message;
    };
    Case const cases[] = {
        { expression_without_device, "missing field `device` at /expressions/0, line 7 column 81" },
        { "{\n  \"schema_version\": \"2\"\n}", "invalid type: string \"2\", expected u32 at /schema_version, line 2 column 23" },
        { "{\"schema_version\": 2,\n \"format\": \"f\",\n \"version\": [1, 2]}", "invalid type: sequence, expected a string at /version, line 3 column 13" },
        { "{\"a\": 1,\n\n   \"a\": 2}", "duplicate key \"a\" at line 3 column 6" },
        { "{\"format\": null}", "missing field `schema_version` at the top level, line 1 column 16" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.text);
        auto read = read_catalog(test.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, test.message);
    }
}

TEST(CatalogRecord, read_failures_name_the_key)
{
    auto pack = full_pack(2);
    pack.expression(1).erase("device");
    EXPECT_THAT(read_catalog(pack.catalog_text()), ErrorMessage(HasSubstr("missing field `device`")));
    EXPECT_THAT(read_catalog(R"({"schema_version": 2, "schema_version": 3})"), ErrorMessage(HasSubstr("duplicate key \"schema_version\"")));
    EXPECT_THAT(read_catalog(R"({"schema_version": -1})"), ErrorMessage(HasSubstr("schema_version")));
    EXPECT_THAT(read_catalog("{\n  \"schema_version\": 2,\n  oops"), ErrorMessage(HasSubstr("line 3")));
    pack = full_pack(2);
    pack.expression(0)["order"] = 2147483648LL;
    EXPECT_THAT(read_catalog(pack.catalog_text()), ErrorMessage(HasSubstr("/expressions/0/order")));
}

TEST(CatalogRecord, writing_keeps_only_record_keys_in_order_with_nulls_and_no_final_newline)
{
    auto pack = full_pack(2);
    pack.catalog()["extra"] = true;
    pack.expression(1)["unknown"] = 1;
    pack.expression(1)["device"]["assets"] = { { "z", 1 }, { "a", { 1, 2 } } };
    auto text = write_catalog(pack.record());
    EXPECT_FALSE(text.ends_with('\n'));
    EXPECT_THAT(text, HasSubstr("\n  \"schema_version\": 2,\n  \"format\""));
    auto written = MUST(shared::json::parse_ordered(text));
    std::vector<std::string> keys;
    for (auto const& [key, value] : written.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "schema_version", "format", "version", "content_hash", "expressions" }));
    auto const& second = written["expressions"][1];
    keys.clear();
    for (auto const& [key, value] : second.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "id", "display_name", "preview", "preview_sha256", "order", "creator", "device" }));
    EXPECT_EQ(second["creator"], (OrderedJson { { "action", nullptr }, { "sound", nullptr } }));
    EXPECT_EQ(second["order"], 0);
    EXPECT_EQ(Json(second["device"]["assets"]), (Json { { "z", 1 }, { "a", { 1, 2 } } }));
    EXPECT_EQ(written["expressions"][0]["creator"]["sound"]["kind"], "sfx");
}

}
}
