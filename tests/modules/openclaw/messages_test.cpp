// Delete ids, file-name sanitising and the skill context block, without a gateway.

#include "modules/openclaw/history.h"
#include "modules/openclaw/send.h"

#include "shared/crypto.h"
#include "support_openclaw/openclaw_fixture.h"

namespace kestrin::modules::openclaw {
namespace {

using namespace kestrin::testing;

TEST(DeleteIds, each_rule_gives_its_id)
{
    struct Case {
        std::string name;
        Json message;
        std::string id;
    };
    std::string const long_id(350, 'x');
    std::vector<Case> cases {
        { "openclaw id", { { "__openclaw", { { "id", " a1 " } } } }, "openclaw:id:a1" },
        { "seq", { { "__openclaw", { { "seq", 7 } } } }, "openclaw:seq:7" },
        { "negative seq", { { "__openclaw", { { "seq", -3 } } } }, "openclaw:seq:-3" },
        { "seq as text", { { "__openclaw", { { "seq", " 9 " } } } }, "openclaw:seq:9" },
        { "fractional seq", { { "__openclaw", { { "seq", 1.5 } } }, { "id", "m9" } }, "message:id:m9" },
        { "seq past 64 bits", { { "__openclaw", { { "seq", 18446744073709551615ull } } }, { "id", "big" } }, "message:id:big" },
        { "existing id kept", { { "__kestrinDesktopDeleteId", " keep " }, { "id", "m1" } }, "keep" },
        { "long id", { { "id", long_id } }, "message:id:" + long_id.substr(0, 289) },
        { "fingerprint", { { "role", "user" }, { "timestamp", "2026-01-01" }, { "content", "hi" } }, "fallback:0:5d4eda6252b7e83798a111e3" },
        { "numeric id", { { "id", 5 }, { "role", "user" }, { "timestamp", "2026-01-01" }, { "content", "hi" } }, "fallback:0:5d4eda6252b7e83798a111e3" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(message_delete_id(test.message, 0), test.id);
    }
    // The fingerprint's text, checked with sha256sum outside the code: printf 'message|{"b":[1,2.5],"a":"\u00e9\n"}|' | sha256sum
    Json odd { { "timestamp", { { "b", Json::array({ 1, 2.5 }) }, { "a", "é\n" } } } };
    EXPECT_EQ(message_delete_id(odd, 3), "fallback:3:" + shared::crypto::sha256_hex("message|{\"a\":\"é\\n\",\"b\":[1,2.5]}|").substr(0, 24));
    EXPECT_EQ(normalize_message_id(std::string(350, 'y'))->size(), 300u);
    EXPECT_FALSE(normalize_message_id("  "));
}

TEST(Attachments, file_names_are_sanitised_and_kinds_read)
{
    struct Case {
        std::string name;
        std::string expected;
    };
    std::string chinese;
    for (int i = 0; i < 300; ++i)
        chinese += "文";
    std::vector<Case> names { { "../../etc/passwd", "passwd" }, { "C:\\Users\\me\\report.pdf", "report.pdf" }, { "..", "attachment" },
        { "   ", "attachment" }, { "a:b?.txt", "a-b-.txt" }, { "...hidden", "hidden" }, { "a\nb.txt", "a-b.txt" }, { "--.", "attachment" },
        { std::string(300, 'n'), std::string(160, 'n') },
        // 160 characters of three bytes each exceed a file name's 255 bytes; the cut keeps whole characters.
        { chinese, chinese.substr(0, 85 * 3) }, { "ab" + chinese, "ab" + chinese.substr(0, 84 * 3) },
        { std::string(100, 'e') + "\U0001F600\U0001F600" + chinese, std::string(100, 'e') + "\U0001F600\U0001F600" + chinese.substr(0, 49 * 3) },
        // A cut that ends on a space or a dot is trimmed like the whole name.
        { std::string(158, 'n') + " .tail", std::string(158, 'n') }, { chinese.substr(0, 84 * 3) + " -" + chinese, chinese.substr(0, 84 * 3) } };
    for (auto const& test : names) {
        EXPECT_EQ(sanitize_attachment_file_name(test.name), test.expected) << test.name;
        EXPECT_EQ(sanitize_attachment_file_name(test.expected), test.expected) << "sanitising again changes nothing";
    }
    EXPECT_EQ(attachment_kind("Skill.ZIP", std::nullopt), "zip");
    EXPECT_EQ(attachment_kind("pack.bin", "application/x-zip-compressed"), "zip");
    EXPECT_EQ(attachment_kind("x.TGZ", std::nullopt), "tar.gz");
    EXPECT_EQ(attachment_kind("x.tar.gz", std::nullopt), "tar.gz");
    EXPECT_EQ(attachment_kind("x.tar", std::nullopt), "tar");
    EXPECT_EQ(attachment_kind("x.gz", std::nullopt), "file");
}

TEST(Attachments, staging_decodes_checks_and_writes_private_files)
{
    OpenClawInstall install;
    auto host = install.host();
    auto staged = stage_attachment(host, "note.txt", std::string(" text/plain "), "data:text/plain;base64,aGVsbG8=");
    ASSERT_THAT(staged, IsOk());
    EXPECT_EQ(staged->file_name, "note.txt");
    EXPECT_EQ(staged->size_bytes, 5u);
    EXPECT_EQ(staged->kind, "file");
    EXPECT_EQ(staged->mime_type, "text/plain");
    EXPECT_EQ(staged->sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(staged->path, (install.gateway_home() / "kestrin-desktop/uploads" / staged->id / "note.txt").string());
    EXPECT_EQ(read_file(staged->path), "hello");
    EXPECT_EQ(std::filesystem::status(staged->path).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(install.gateway_home() / "kestrin-desktop/uploads").permissions(), std::filesystem::perms::owner_all);
    EXPECT_THAT(verify_staged_attachment(host, *staged), IsOk());

    struct Refusal {
        std::string data;
        std::string error;
    };
    for (auto const& test : { Refusal { "data:text/plain;base64,", "Attachment data cannot be empty." },
             Refusal { "aGVsbG8", "Failed to decode attachment data: invalid length: padding is missing" },
             Refusal { "aGVs\nbG8=", "Failed to decode attachment data: invalid byte 10 at offset 4" },
             Refusal { "aGVsbG9=", "Failed to decode attachment data: invalid last symbol: non-zero trailing bits" } })
        EXPECT_THAT(stage_attachment(host, "x", std::nullopt, test.data), ErrorMessage(test.error)) << test.data;

    std::string exact(kMaxAttachmentBytes, 'z');
    auto big = stage_attachment(host, "big.bin", std::nullopt, shared::crypto::base64_encode(exact));
    ASSERT_THAT(big, IsOk());
    EXPECT_EQ(big->size_bytes, kMaxAttachmentBytes);
    EXPECT_THAT(stage_attachment(host, "big.bin", std::nullopt, shared::crypto::base64_encode(exact + "z")),
        ErrorMessage("Attachment is too large. Maximum size is 50 MB."));
}

class ContextBlock : public ::testing::Test {
protected:
    OpenClawInstall install;
    std::filesystem::path skills = install.gateway_home() / "workspace" / "skills";

    std::string block(std::vector<OpenClawChatAttachment> const& attachments, bool skill_management)
    {
        return build_skill_management_context(install.host(), "kestrin", attachments, skill_management).value_or("<none>");
    }
};

TEST_F(ContextBlock, lists_skills_and_attachments_byte_for_byte)
{
    write_file(skills / "My_Cool  Skill" / "SKILL.md", "---\nname: x\ndescription: y\n---\n# Cool Skill\n\nDoes cool things.\n");
    write_file(skills / "lower" / "skill.md", "Just a description\n");
    write_file(skills / "foo-bar" / "SKILL.md", "plain\n");
    write_file(skills / "foo_bar" / "SKILL.md", "other\n");
    write_file(skills / ".cache" / "SKILL.md", "# Hidden\n");
    std::filesystem::create_directories(skills / "empty");
    OpenClawChatAttachment attachment { "id", "pack.zip", std::nullopt, 12, "/tmp/up/pack.zip", "abc", "zip" };
    auto workspace = (install.gateway_home() / "workspace").string();
    std::string expected = "\n\n---\n[Kestrin Desktop 自动附加的 skill/附件上下文]\n当前桌面会话 Agent: kestrin\nAgent workspace: " + workspace
        + "\nAgent skills directory: " + workspace + "/skills\n当前已安装 skills:\n"
        + "- Cool Skill (my-cool-skill) - Does cool things.; path=" + workspace + "/skills/My_Cool  Skill\n"
        + "- foo-bar (foo-bar) - plain; path=" + workspace + "/skills/foo-bar\n"
        + "- lower (lower) - Just a description; path=" + workspace + "/skills/lower\n"
        + "本轮上传附件:\n- pack.zip [zip; 12 bytes; sha256=abc] path=/tmp/up/pack.zip\n"
        + "处理规则:\n"
          "- 如果用户要求安装 skill，请由 OpenClaw 根据用户请求自行查找、下载、安装或使用本轮列出的附件/本地路径。\n"
          "- 如果附件是 skill 压缩包，请先检查压缩包内是否存在 SKILL.md 或 skill.md，再安全解压到 Agent skills directory 下的单独目录，必须防止路径穿越。\n"
          "- 如果用户要求删除/卸载 skill，只能删除 Agent skills directory 下与用户指定 id 或名称明确匹配的 skill 目录；不得删除 workspace 根目录或其它 Agent 的目录。\n"
          "- 如果目标 skill 或安装包不明确，请先询问用户确认。\n"
          "[/Kestrin Desktop 自动附加上下文]";
    EXPECT_EQ(block({ attachment }, true), expected);
}

TEST_F(ContextBlock, without_skills_the_general_rules_apply_and_bad_files_drop_the_block)
{
    auto workspace = (install.gateway_home() / "workspace").string();
    EXPECT_EQ(block({}, false),
        "\n\n---\n[Kestrin Desktop 自动附加的 skill/附件上下文]\n当前桌面会话 Agent: kestrin\nAgent workspace: " + workspace
            + "\nAgent skills directory: " + workspace
            + "/skills\n当前已安装 skills:\n- 当前 Agent 暂无已安装 skill。\n本轮上传附件:\n- 本轮没有上传附件。\n"
              "处理规则:\n"
              "- 根据用户当前任务，在当前已安装 skills 中自行判断是否需要使用 skill；桌面端不会为你指定具体 skill。\n"
              "- 如果刚安装、启用、禁用或更新了 skill，请按当前 skill 清单重新判断，旧会话不应依赖创建时的 skill 快照。\n"
              "[/Kestrin Desktop 自动附加上下文]");
    write_file(skills / "broken" / "SKILL.md", std::string("# T\n\xff\xfe"));
    EXPECT_EQ(block({}, false), "<none>");
    EXPECT_FALSE(build_skill_management_context(install.host(), "other", {}, false));
    EXPECT_TRUE(message_mentions_skill_management("Please UNINSTALL it"));
    EXPECT_TRUE(message_mentions_skill_management("帮我卸载"));
    EXPECT_FALSE(message_mentions_skill_management("hello there"));
}

}
}
