#include "modules/local_mcp/stdio/launch.h"

#include "modules/local_mcp/store/credentials.h"
#include "modules/local_mcp/store/stdio_launch.h"
#include "platform/keychain/fake_keychain.h"
#include "support/test_support.h"

#include <functional>

namespace kestrin::modules::local_mcp::stdio {

using store::Connection;
using store::Provider;
using store::kCredentialService;

namespace {

using kestrin::testing::ErrorIs;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using ::testing::_;

std::string repeat(std::string_view unit, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// What a call gave: the value's text, or the error code.
template<typename T>
std::string outcome(ErrorOr<T> const& result, std::function<std::string(T const&)> show)
{
    return result ? show(*result) : "error " + result.error().code;
}

std::string outcome(ErrorOr<void> const& result) { return result ? "ok" : "error " + result.error().code; }

TEST(StdioLaunch, command_is_trimmed_of_unicode_white_space_and_refuses_control_characters)
{
    struct Case {
        std::string command;
        std::string expected;
    };
    Case const cases[] = {
        { "  npx  ", "npx" },
        { "\u0085npx\u0085", "npx" },
        { "\u3000npx\u00a0", "npx" },
        { "np\u0085x", "error stdio_invalid_command" },
        { "np\x01x", "error stdio_invalid_command" },
        { "np\x7fx", "error stdio_invalid_command" },
        { "a\tb", "error stdio_invalid_command" },
        { " \t\n ", "error stdio_invalid_command" },
        { "", "error stdio_invalid_command" },
        { repeat("a", 512), repeat("a", 512) },
        { repeat("a", 513), "error stdio_invalid_command" },
        { repeat("é", 512), repeat("é", 512) },
        { repeat("é", 513), "error stdio_invalid_command" },
        { "  " + repeat("a", 512) + "  ", repeat("a", 512) },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.command.substr(0, 40));
        EXPECT_EQ(outcome<std::string>(validate_command(test.command), [](auto const& value) { return value; }), test.expected);
    }
}

TEST(StdioLaunch, arguments_are_counted_measured_in_characters_and_refuse_line_breaks_and_nul)
{
    struct Case {
        std::vector<std::string> args;
        char const* expected;
    };
    Case const cases[] = {
        { std::vector<std::string>(64, "x"), "ok" },
        { std::vector<std::string>(65, "x"), "error stdio_invalid_args" },
        { { repeat("a", 4096) }, "ok" },
        { { repeat("a", 4097) }, "error stdio_invalid_args" },
        { { repeat("中", 4096) }, "ok" },
        { { repeat("中", 4097) }, "error stdio_invalid_args" },
        { { "a\tb" }, "ok" },
        { { "" }, "ok" },
        { { "  spaced  " }, "ok" },
        { { "ok", "a\nb" }, "error stdio_invalid_args" },
        { { "a\rb" }, "error stdio_invalid_args" },
        { { std::string("a\0b", 3) }, "error stdio_invalid_args" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(::testing::PrintToString(test.args.size()) + " " + test.args.front().substr(0, 20));
        auto result = validate_args(test.args);
        EXPECT_EQ(outcome<std::vector<std::string>>(result, [](auto const&) { return std::string("ok"); }), test.expected);
        if (result)
            EXPECT_EQ(*result, test.args);
    }
}

TEST(StdioLaunch, variable_names_follow_the_syntax_and_the_deny_list_in_any_case)
{
    struct Case {
        std::string name;
        char const* expected;
    };
    Case const cases[] = {
        { "path", "error stdio_forbidden_env_key" },
        { "Path", "error stdio_forbidden_env_key" },
        { "PATH", "error stdio_forbidden_env_key" },
        { "LD_PRELOAD", "error stdio_forbidden_env_key" },
        { "ld_library_path", "error stdio_forbidden_env_key" },
        { "LD_", "error stdio_forbidden_env_key" },
        { "DYLD_INSERT_LIBRARIES", "error stdio_forbidden_env_key" },
        { "BASH_FUNC_X", "error stdio_forbidden_env_key" },
        { "bash_func_", "error stdio_forbidden_env_key" },
        { "node_options", "error stdio_forbidden_env_key" },
        { "NODE_REPL_EXTERNAL_MODULE", "error stdio_forbidden_env_key" },
        { "Git_Ssh_Command", "error stdio_forbidden_env_key" },
        { "ifs", "error stdio_forbidden_env_key" },
        { "LD", "ok" },
        { "LDX", "ok" },
        { "_X", "ok" },
        { "_", "ok" },
        { "PATHX", "ok" },
        { "MEMORY_FILE_PATH", "ok" },
        { "a1_B2", "ok" },
        { repeat("A", 64), "ok" },
        { repeat("A", 65), "error stdio_invalid_env_key" },
        { "", "error stdio_invalid_env_key" },
        { "1ABC", "error stdio_invalid_env_key" },
        { "A-B", "error stdio_invalid_env_key" },
        { "A B", "error stdio_invalid_env_key" },
        { "Ä", "error stdio_invalid_env_key" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(outcome(check_env_key(test.name)), test.expected);
    }
}

TEST(StdioLaunch, environment_errors_come_in_name_order_and_the_count_is_checked_first)
{
    auto many = [](std::size_t count, std::string const& prefix) {
        Environment env;
        for (std::size_t i = 0; i < count; ++i)
            env[prefix + std::to_string(100 + i)] = "v";
        return env;
    };
    struct Case {
        char const* label;
        Environment env;
        char const* expected;
    };
    Case const cases[] = {
        { "32 entries", many(32, "V"), "ok" },
        { "33 entries", many(33, "V"), "error stdio_env_too_large" },
        // Every name here is invalid, but the count is what is reported.
        { "33 bad names", many(33, "1"), "error stdio_env_too_large" },
        { "smaller name wins", { { "1BAD", "v" }, { "PATH", "v" } }, "error stdio_invalid_env_key" },
        { "smaller name wins, other way", { { "LD_X", "v" }, { "Z", std::string("\0", 1) } }, "error stdio_forbidden_env_key" },
        { "bad value before a later bad name", { { "A", std::string("x\0", 2) }, { "PATH", "v" } }, "error stdio_invalid_env_value" },
        { "name before value", { { "PATH", std::string("\0", 1) } }, "error stdio_forbidden_env_key" },
        { "1024-byte value", { { "A", repeat("x", 1024) } }, "ok" },
        { "1025-byte value", { { "A", repeat("x", 1025) } }, "error stdio_invalid_env_value" },
        { "512 two-byte characters", { { "A", repeat("é", 512) } }, "ok" },
        { "513 two-byte characters", { { "A", repeat("é", 513) } }, "error stdio_invalid_env_value" },
        { "empty value", { { "A", "" } }, "ok" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        EXPECT_EQ(outcome<std::vector<std::string>>(validate_env(test.env), [](auto const&) { return std::string("ok"); }), test.expected);
    }
    EXPECT_EQ(outcome(validate_env_keys(std::vector<std::string>(33, "1"))), "error stdio_env_too_large");
    EXPECT_EQ(outcome(validate_env_keys({ "A", "1B", "PATH" })), "error stdio_invalid_env_key");
    EXPECT_EQ(outcome(validate_env_keys({ "A", "path", "1B" })), "error stdio_forbidden_env_key");
}

// Stored hashes depend on these bytes: they never change.
TEST(StdioLaunch, command_hash_golden)
{
    auto canonical = canonical_launch_text("npx", { "-y", "pkg" }, { "MEMORY_FILE_PATH" });
    EXPECT_EQ(canonical, R"([1,"npx",["-y","pkg"],["MEMORY_FILE_PATH"]])");
    EXPECT_EQ(canonical.size(), 43u);
    EXPECT_EQ(kCommandHashTag.size(), 27u);
    EXPECT_EQ(compute_command_hash("npx", { "-y", "pkg" }, { "MEMORY_FILE_PATH" }),
        "b9222a8b98118f4eb13aa9439fb3a94a6b77b4d89c1ba13328140d2d8634564e");
    EXPECT_EQ(canonical_launch_text("a\"\\", { std::string("\b\f\n\r\t\x01\x7f", 7), "é" }, {}),
        "[1,\"a\\\"\\\\\",[\"\\b\\f\\n\\r\\t\\u0001\x7f\",\"é\"],[]]");
}

TEST(StdioLaunch, hashes_match_only_on_equal_bytes)
{
    auto hash = compute_command_hash("npx", {}, {});
    EXPECT_TRUE(hashes_match(hash, hash));
    EXPECT_FALSE(hashes_match(hash, hash.substr(1)));
    EXPECT_FALSE(hashes_match(hash, ""));
    auto changed = hash;
    changed.back() = changed.back() == '0' ? '1' : '0';
    EXPECT_FALSE(hashes_match(hash, changed));
}

TEST(StdioLaunch, preparing_needs_consent_and_a_matching_hash_and_keeps_the_secret_small)
{
    Environment env { { "MEMORY_FILE_PATH", "/tmp/memory.json" }, { "API_KEY", "k-123456" } };
    auto hash = compute_command_hash("npx", { "-y", "pkg" }, { "API_KEY", "MEMORY_FILE_PATH" });
    auto upper = hash;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_THAT(prepare_approved_spec(false, "", {}, std::nullopt, std::nullopt), ErrorIs("stdio_consent_required", _));
    EXPECT_THAT(prepare_approved_spec(true, " ", {}, std::nullopt, std::nullopt), ErrorIs("stdio_invalid_command", _));
    EXPECT_THAT(prepare_approved_spec(true, "npx", { "a\n" }, env, "bad"), ErrorIs("stdio_invalid_args", _));
    EXPECT_THAT(prepare_approved_spec(true, "npx", { "-y", "pkg" }, env, upper), ErrorIs("stdio_command_unapproved", _));
    EXPECT_THAT(prepare_approved_spec(true, "npx", { "-y", "pkg" }, env, hash.substr(1)), ErrorIs("stdio_command_unapproved", _));
    EXPECT_THAT(prepare_approved_spec(true, "npx", { "-y", "pkg" }, Environment { { "API_KEY", "x" } }, hash), ErrorIs("stdio_command_unapproved", _));

    auto spec = prepare_approved_spec(true, "  npx ", { "-y", "pkg" }, env, "  " + hash + "\n");
    ASSERT_THAT(spec, IsOk());
    EXPECT_EQ(spec->command, "npx");
    EXPECT_EQ(spec->env_keys, (std::vector<std::string> { "API_KEY", "MEMORY_FILE_PATH" }));
    EXPECT_EQ(spec->approved_command_hash, hash);
    ASSERT_TRUE(spec->credentials_json);
    EXPECT_EQ(*spec->credentials_json,
        R"({"version":1,"approved_command_hash":")" + hash + R"(","env":{"API_KEY":"k-123456","MEMORY_FILE_PATH":"/tmp/memory.json"}})");

    // Values never enter the hash.
    auto changed = prepare_approved_spec(true, "npx", { "-y", "pkg" }, Environment { { "API_KEY", "other" }, { "MEMORY_FILE_PATH", "" } }, hash);
    ASSERT_THAT(changed, IsOk());
    EXPECT_EQ(changed->approved_command_hash, hash);

    auto bare = prepare_approved_spec(true, "npx", {}, std::nullopt, std::nullopt);
    ASSERT_THAT(bare, IsOk());
    EXPECT_FALSE(bare->credentials_json);
    EXPECT_TRUE(bare->env.empty());

    // Each value passes its own check; together their secret is over 2048 bytes.
    Environment large { { "A", repeat("x", 1000) }, { "B", repeat("y", 1000) }, { "C", repeat("z", 1000) } };
    EXPECT_THAT(prepare_approved_spec(true, "npx", {}, large, std::nullopt), ErrorIs("stdio_env_too_large", _));
    Environment two { { "A", repeat("x", 900) }, { "B", repeat("y", 900) } };
    EXPECT_THAT(prepare_approved_spec(true, "npx", {}, two, std::nullopt), IsOk());
}

TEST(StdioLaunch, credentials_are_read_in_both_forms_and_refused_when_ambiguous_or_too_large)
{
    std::string const hash(64, 'a');
    auto padded = [&](std::size_t total) {
        std::string head = R"({"version":1,"approved_command_hash":")" + hash + R"(","env":{"A":")";
        std::string tail = R"("}})";
        return head + std::string(total - head.size() - tail.size(), 'v') + tail;
    };
    struct Case {
        char const* label;
        std::string secret;
        bool valid;
    };
    Case const cases[] = {
        { "written form", StdioCredentials { 1, hash, { { "A", "1" } } }.to_json(), true },
        { "camel-case alias", R"({"version":1,"approvedCommandHash":")" + hash + R"(","env":{"A":"1"}})", true },
        { "unknown member", R"({"extra":[1],"version":1,"approved_command_hash":")" + hash + R"(","env":{}})", true },
        { "array form", R"([1,")" + hash + R"(",{"A":"1"}])", true },
        { "array of two", R"([1,")" + hash + R"("])", false },
        { "array of four", R"([1,")" + hash + R"(",{},1])", false },
        { "repeated member", R"({"version":1,"version":1,"approved_command_hash":")" + hash + R"(","env":{}})", false },
        { "repeated variable", R"({"version":1,"approved_command_hash":")" + hash + R"(","env":{"A":"1","A":"2"}})", false },
        { "both hash names", R"({"version":1,"approved_command_hash":")" + hash + R"(","approvedCommandHash":")" + hash + R"(","env":{}})", false },
        { "no env", R"({"version":1,"approved_command_hash":")" + hash + R"("})", false },
        { "no version", R"({"approved_command_hash":")" + hash + R"(","env":{}})", false },
        { "version 256", R"({"version":256,"approved_command_hash":")" + hash + R"(","env":{}})", false },
        { "version -1", R"({"version":-1,"approved_command_hash":")" + hash + R"(","env":{}})", false },
        { "number value", R"({"version":1,"approved_command_hash":")" + hash + R"(","env":{"A":1}})", false },
        { "not JSON", "version=1", false },
        { "2048 bytes", padded(2048), true },
        { "2049 bytes", padded(2049), false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        EXPECT_EQ(StdioCredentials::parse(test.secret).has_value(), test.valid);
    }
    auto alias = StdioCredentials::parse(R"([2,"h",{"B":"2","A":"1"}])");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->version, 2);
    EXPECT_EQ(alias->approved_command_hash, "h");
    EXPECT_EQ(alias->env, (Environment { { "A", "1" }, { "B", "2" } }));
}

// A stored stdio connection read back through the hub's record and the fake keychain.
class StoredLaunch : public ::testing::Test {
public:
    void SetUp() override
    {
        Environment env { { "API_KEY", "k-123456" }, { "MEMORY_FILE_PATH", "/tmp/memory.json" } };
        auto spec = MUST(prepare_approved_spec(true, "npx", { "-y", "pkg" }, env, std::nullopt));
        record.id = "0b8a2f5e-3c1d-4e6f-9a7b-1c2d3e4f5a6b";
        record.provider = Provider::Stdio;
        record.stdio_command = spec.command;
        record.stdio_args = spec.args;
        record.stdio_env_keys = spec.env_keys;
        record.approved_command_hash = spec.approved_command_hash;
        record.has_token = true;
        keychain->put(kCredentialService, record.id, *spec.credentials_json);
    }

    ErrorOr<StdioLaunchSpec> verify(Connection const& connection) { return store::verify_connection_stdio_launch(keychain, connection); }
    void store_secret(std::string secret) { keychain->put(kCredentialService, record.id, std::move(secret)); }

    std::shared_ptr<platform::keychain::FakeKeychain> keychain = std::make_shared<platform::keychain::FakeKeychain>();
    Connection record;
};

TEST_F(StoredLaunch, an_intact_record_gives_the_secret_environment)
{
    auto spec = verify(record);
    ASSERT_THAT(spec, IsOk());
    EXPECT_EQ(spec->command, "npx");
    EXPECT_EQ(spec->args, (std::vector<std::string> { "-y", "pkg" }));
    EXPECT_EQ(spec->env, (Environment { { "API_KEY", "k-123456" }, { "MEMORY_FILE_PATH", "/tmp/memory.json" } }));
    EXPECT_EQ(spec->approved_command_hash, *record.approved_command_hash);
    EXPECT_FALSE(spec->credentials_json);

    // The older camel-case key in the secret still reads.
    store_secret(R"({"version":1,"approvedCommandHash":")" + *record.approved_command_hash
        + R"(","env":{"API_KEY":"other","MEMORY_FILE_PATH":"/x"}})");
    EXPECT_THAT(verify(record), IsOk());

    Connection bare;
    bare.id = "1b8a2f5e-3c1d-4e6f-9a7b-1c2d3e4f5a6b";
    bare.provider = Provider::Stdio;
    bare.stdio_command = "uvx";
    bare.approved_command_hash = compute_command_hash("uvx", {}, {});
    auto plain = verify(bare);
    ASSERT_THAT(plain, IsOk());
    EXPECT_TRUE(plain->env.empty());
}

TEST_F(StoredLaunch, every_tampering_is_unapproved)
{
    auto const hash = *record.approved_command_hash;
    struct Case {
        char const* label;
        std::function<void(Connection&, StoredLaunch&)> tamper;
    };
    Case const cases[] = {
        { "edited command", [](Connection& c, StoredLaunch&) { c.stdio_command = "npm"; } },
        { "untrimmed command", [](Connection& c, StoredLaunch&) { c.stdio_command = " npx"; } },
        { "no command", [](Connection& c, StoredLaunch&) { c.stdio_command.reset(); } },
        { "edited arguments", [](Connection& c, StoredLaunch&) { c.stdio_args.push_back("--evil"); } },
        { "edited names", [](Connection& c, StoredLaunch&) { c.stdio_env_keys.back() = "OTHER"; } },
        { "unsorted names", [](Connection& c, StoredLaunch&) { std::swap(c.stdio_env_keys[0], c.stdio_env_keys[1]); } },
        { "repeated names", [](Connection& c, StoredLaunch&) { c.stdio_env_keys[1] = c.stdio_env_keys[0]; } },
        { "no hash", [](Connection& c, StoredLaunch&) { c.approved_command_hash.reset(); } },
        { "hash with a space", [](Connection& c, StoredLaunch&) { *c.approved_command_hash += " "; } },
        { "hasToken without names", [](Connection& c, StoredLaunch&) {
             c.stdio_env_keys.clear();
             c.approved_command_hash = compute_command_hash("npx", c.stdio_args, {});
         } },
        { "names without hasToken", [](Connection& c, StoredLaunch&) { c.has_token = false; } },
        { "secret deleted", [](Connection& c, StoredLaunch& t) { MUST(t.keychain->remove(kCredentialService, c.id)); } },
        { "secret of another hash", [&](Connection&, StoredLaunch& t) {
             t.store_secret(StdioCredentials { 1, compute_command_hash("npx", {}, { "API_KEY", "MEMORY_FILE_PATH" }), { { "API_KEY", "k-123456" }, { "MEMORY_FILE_PATH", "/x" } } }.to_json());
         } },
        { "secret version 2", [&](Connection&, StoredLaunch& t) {
             t.store_secret(StdioCredentials { 2, hash, { { "API_KEY", "k-123456" }, { "MEMORY_FILE_PATH", "/x" } } }.to_json());
         } },
        { "secret with other names", [&](Connection&, StoredLaunch& t) {
             t.store_secret(StdioCredentials { 1, hash, { { "API_KEY", "k-123456" } } }.to_json());
         } },
        { "secret not JSON", [](Connection&, StoredLaunch& t) { t.store_secret("k-123456"); } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        SetUp();
        Connection connection = record;
        test.tamper(connection, *this);
        EXPECT_THAT(verify(connection), ErrorIs("stdio_command_unapproved", _));
    }
}

TEST_F(StoredLaunch, validation_errors_and_keychain_failures_keep_their_codes)
{
    Connection connection = record;
    connection.stdio_args.push_back("a\nb");
    EXPECT_THAT(verify(connection), ErrorIs("stdio_invalid_args", _));
    connection = record;
    connection.stdio_env_keys = { "API_KEY", "PATH" };
    EXPECT_THAT(verify(connection), ErrorIs("stdio_forbidden_env_key", _));

    // A secret whose names match but whose value breaks the value rule.
    store_secret(StdioCredentials { 1, *record.approved_command_hash, { { "API_KEY", std::string("a\0", 2) }, { "MEMORY_FILE_PATH", "/x" } } }.to_json());
    EXPECT_THAT(verify(record), ErrorIs("stdio_invalid_env_value", _));

    keychain->fail_when([](auto const& call) { return call.operation == platform::keychain::FakeKeychain::Operation::Get; });
    EXPECT_THAT(verify(record), ErrorIs("desktop_mcp_unavailable", _));
    keychain->fail_when({});
    keychain->set_unavailable(true);
    EXPECT_THAT(verify(record), ErrorIs("desktop_mcp_unavailable", _));
    EXPECT_THAT(store::load_stdio_secret(keychain, record.id), ErrorIs("desktop_mcp_unavailable", _));
    keychain->set_unavailable(false);
    EXPECT_THAT(store::load_stdio_secret(keychain, "2b8a2f5e-3c1d-4e6f-9a7b-1c2d3e4f5a6b"), IsOkAndHolds(std::nullopt));

    connection = record;
    connection.provider = Provider::Http;
    EXPECT_THAT(verify(connection), ErrorIs("desktop_mcp_unavailable", _));
}

}
}
