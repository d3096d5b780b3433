#include "shell/arguments.h"

#include "replies.h"
#include "shell/command_table.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <fmt/format.h>

namespace kestrin::shell {
namespace {

using nlohmann::json;

struct InstallRequest {
    std::string space_id;
    std::string commit;
};

struct ConnectRequest {
    std::string device_id;
    std::optional<std::uint64_t> scan_timeout_ms;
};

struct Attachment {
    std::string id;
};

enum class Capability { Mail, Tasks };

auto capability_reader()
{
    return readers::enumeration<Capability>("Capability", { { "mail", Capability::Mail }, { "tasks", Capability::Tasks } });
}

std::string capability_name(Capability capability) { return capability == Capability::Mail ? "mail" : "tasks"; }

// One in-place command per argument type; each answers with what it decoded from the key "value".
CommandTable const& echo_table()
{
    static CommandTable const table = [] {
        CommandTable table;
        auto echo = [](auto value) { return value; };
        table.add(in_place("text", args::text("value"), echo));
        table.add(in_place("optional_text", args::optional_text("value"), echo));
        table.add(in_place("bool", args::boolean("value"), echo));
        table.add(in_place("optional_bool", args::optional_boolean("value"), echo));
        table.add(in_place("optional_u64", args::optional_u64("value"), echo));
        table.add(in_place("path", args::path("value"), [](std::filesystem::path value) { return value.string(); }));
        table.add(in_place("uuid", args::uuid("value"), echo));
        table.add(in_place("optional_uuid", args::optional_uuid("value"), echo));
        table.add(in_place("texts", args::texts("value"), echo));
        table.add(in_place("optional_texts", args::optional_texts("value"), echo));
        table.add(in_place("optional_env", args::optional_env("value"), echo));
        table.add(in_place("json", args::json("value"), echo));
        table.add(in_place("strict_request",
            args::named("value",
                readers::request<InstallRequest>("InstallRequest", UnknownKeys::Refuse,
                    readers::field("spaceId", &InstallRequest::space_id, readers::text()),
                    readers::field("commit", &InstallRequest::commit, readers::text()))),
            [](InstallRequest request) { return json { { "spaceId", request.space_id }, { "commit", request.commit } }; }));
        table.add(in_place("lenient_request",
            args::named("value",
                readers::request<ConnectRequest>("ConnectRequest", UnknownKeys::Ignore,
                    readers::field("deviceId", &ConnectRequest::device_id, readers::text()),
                    readers::field("scanTimeoutMs", &ConnectRequest::scan_timeout_ms, readers::optional(readers::u64())))),
            [](ConnectRequest request) {
                return json { { "deviceId", request.device_id }, { "scanTimeoutMs", request.scan_timeout_ms ? json(*request.scan_timeout_ms) : json() } };
            }));
        table.add(in_place("enumeration", args::named("value", capability_reader()), capability_name));
        table.add(in_place("optional_enumeration", args::named("value", readers::optional(capability_reader())),
            [](std::optional<Capability> value) { return value ? json(capability_name(*value)) : json(); }));
        table.add(in_place("attachments",
            args::named("value",
                readers::optional(readers::list(readers::request<Attachment>("Attachment", UnknownKeys::Ignore,
                    readers::field("id", &Attachment::id, readers::text()))))),
            [](std::optional<std::vector<Attachment>> list) {
                json ids = json::array();
                for (auto const& attachment : list.value_or(std::vector<Attachment> {}))
                    ids.push_back(attachment.id);
                return list ? ids : json();
            }));
        table.add(in_place("no_arguments", [] { return true; }));
        return table;
    }();
    return table;
}

Reply dispatch_now(std::string const& command, Payload payload)
{
    testing::FakeApp app;
    auto replies = Replies::make();
    EXPECT_TRUE(dispatch(echo_table(), Call(app, command, std::move(payload), Replies::into(replies))));
    auto all = replies->all();
    EXPECT_EQ(all.size(), 1u) << "an in-place call is answered once before dispatch returns";
    return all.empty() ? Reply {} : all.front();
}

Reply invalid(std::string const& command, std::string const& detail)
{
    return rejects(fmt::format("Invalid argument `value` for command `{}`: {}", command, detail));
}

Reply missing(std::string const& command)
{
    return invalid(command, fmt::format("Missing required argument `value` for command `{}`", command));
}

struct Case {
    std::string command;
    std::string payload;
    Reply expected;
};

void PrintTo(Case const& c, std::ostream* out) { *out << c.command << " " << c.payload; }

class ArgumentReader : public ::testing::TestWithParam<Case> { };

TEST_P(ArgumentReader, decodes_or_refuses)
{
    auto const& c = GetParam();
    auto payload = MUST(shared::json::parse(c.payload));
    EXPECT_EQ(dispatch_now(c.command, payload), c.expected);
}

constexpr char kUuid[] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

INSTANTIATE_TEST_SUITE_P(Types, ArgumentReader,
    ::testing::Values(
        Case { "text", R"({"value":"a b","unrelated":1})", resolves("a b") },
        Case { "text", R"({"value":""})", resolves("") },
        Case { "text", R"({})", missing("text") },
        Case { "text", R"({"value":null})", invalid("text", "expected a string, found null") },
        Case { "text", R"({"value":5})", invalid("text", "expected a string, found number") },
        Case { "optional_text", R"({})", resolves(nullptr) },
        Case { "optional_text", R"({"value":null})", resolves(nullptr) },
        Case { "optional_text", R"({"value":"x"})", resolves("x") },
        Case { "optional_text", R"({"value":["x"]})", invalid("optional_text", "expected a string, found array") },
        Case { "bool", R"({"value":false})", resolves(false) },
        Case { "bool", R"({"value":"true"})", invalid("bool", "expected a boolean, found string") },
        Case { "bool", R"({"value":1})", invalid("bool", "expected a boolean, found number") },
        Case { "bool", R"({"value":null})", invalid("bool", "expected a boolean, found null") },
        Case { "optional_bool", R"({"value":null})", resolves(nullptr) },
        Case { "optional_bool", R"({"value":true})", resolves(true) },
        Case { "optional_u64", R"({})", resolves(nullptr) },
        Case { "optional_u64", R"({"value":null})", resolves(nullptr) },
        Case { "optional_u64", R"({"value":0})", resolves(0) },
        Case { "optional_u64", R"({"value":18446744073709551615})", resolves(18446744073709551615ull) },
        Case { "optional_u64", R"({"value":18446744073709551616})",
            invalid("optional_u64", "expected an unsigned 64-bit integer, found a number with a fraction or out of range") },
        Case { "optional_u64", R"({"value":-1})", invalid("optional_u64", "expected an unsigned 64-bit integer, found a negative number") },
        Case { "optional_u64", R"({"value":1.5})",
            invalid("optional_u64", "expected an unsigned 64-bit integer, found a number with a fraction or out of range") },
        Case { "optional_u64", R"({"value":1.0})",
            invalid("optional_u64", "expected an unsigned 64-bit integer, found a number with a fraction or out of range") },
        Case { "optional_u64", R"({"value":"5"})", invalid("optional_u64", "expected an unsigned 64-bit integer, found string") },
        Case { "path", R"({"value":"/tmp/a b/c.tar.gz"})", resolves("/tmp/a b/c.tar.gz") },
        Case { "path", R"({"value":7})", invalid("path", "expected a path string, found number") },
        Case { "uuid", R"({"value":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})", resolves(kUuid) },
        Case { "uuid", R"({"value":"{6f9619ff-8b86-d011-b42d-00c04fc964ff}"})", resolves(kUuid) },
        Case { "uuid", R"({"value":"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff"})", resolves(kUuid) },
        Case { "uuid", R"({"value":"6f9619ff8b86d011b42d00c04fc964ff"})", resolves(kUuid) },
        Case { "uuid", R"({"value":"6f9619ff-8b86-d011-b42d-00c04fc964f"})", invalid("uuid", "not a valid UUID") },
        Case { "uuid", R"({"value":"not-a-uuid"})", invalid("uuid", "not a valid UUID") },
        Case { "uuid", R"({"value":12})", invalid("uuid", "expected a UUID string, found number") },
        Case { "uuid", R"({})", missing("uuid") },
        Case { "optional_uuid", R"({"value":null})", resolves(nullptr) },
        Case { "optional_uuid", R"({"value":""})", invalid("optional_uuid", "not a valid UUID") },
        Case { "texts", R"({"value":["b","a"]})", resolves(json { "b", "a" }) },
        Case { "texts", R"({"value":[]})", resolves(json::array()) },
        Case { "texts", R"({"value":["a",1]})", invalid("texts", "element 1: expected a string, found number") },
        Case { "texts", R"({"value":"a"})", invalid("texts", "expected an array, found string") },
        Case { "texts", R"({"value":null})", invalid("texts", "expected an array, found null") },
        Case { "optional_texts", R"({"value":null})", resolves(nullptr) },
        Case { "optional_texts", R"({"value":["x"]})", resolves(json { "x" }) },
        Case { "optional_env", R"({"value":{"B":"2","A":"1"}})", resolves(json { { "A", "1" }, { "B", "2" } }) },
        Case { "optional_env", R"({"value":null})", resolves(nullptr) },
        Case { "optional_env", R"({"value":{"A":1}})", invalid("optional_env", "field `A`: expected a string, found number") },
        Case { "optional_env", R"({"value":["A=1"]})", invalid("optional_env", "expected an object of strings, found array") },
        Case { "json", R"({"value":{"x":[1,{"y":null}]}})", resolves(json { { "x", { 1, { { "y", nullptr } } } } }) },
        Case { "json", R"({"value":null})", resolves(nullptr) },
        Case { "json", R"({})", missing("json") },
        Case { "strict_request", R"({"value":{"spaceId":"s","commit":"c"}})", resolves(json { { "spaceId", "s" }, { "commit", "c" } }) },
        Case { "strict_request", R"({"value":{"spaceId":"s","commit":"c","extra":true}})",
            invalid("strict_request", "unknown field `extra`, expected one of `spaceId`, `commit`") },
        Case { "strict_request", R"({"value":{"spaceId":"s"}})", invalid("strict_request", "missing field `commit`") },
        Case { "strict_request", R"({"value":{"spaceId":"s","commit":1}})",
            invalid("strict_request", "field `commit`: expected a string, found number") },
        Case { "strict_request", R"({"value":[]})", invalid("strict_request", "expected an object, found array") },
        Case { "strict_request", R"({"value":null})", invalid("strict_request", "expected an object, found null") },
        Case { "lenient_request", R"({"value":{"deviceId":"d","extra":true}})", resolves(json { { "deviceId", "d" }, { "scanTimeoutMs", nullptr } }) },
        Case { "lenient_request", R"({"value":{"deviceId":"d","scanTimeoutMs":null}})", resolves(json { { "deviceId", "d" }, { "scanTimeoutMs", nullptr } }) },
        Case { "lenient_request", R"({"value":{"deviceId":"d","scanTimeoutMs":4500}})", resolves(json { { "deviceId", "d" }, { "scanTimeoutMs", 4500 } }) },
        Case { "lenient_request", R"({"value":{"deviceId":"d","scanTimeoutMs":-1}})",
            invalid("lenient_request", "field `scanTimeoutMs`: expected an unsigned 64-bit integer, found a negative number") },
        Case { "enumeration", R"({"value":"tasks"})", resolves("tasks") },
        Case { "enumeration", R"({"value":"Mail"})", invalid("enumeration", "unknown value `Mail`, expected one of `mail`, `tasks`") },
        Case { "enumeration", R"({"value":null})", invalid("enumeration", "expected a string, found null") },
        Case { "enumeration", R"({})", missing("enumeration") },
        Case { "optional_enumeration", R"({"value":null})", resolves(nullptr) },
        Case { "optional_enumeration", R"({"value":"mail"})", resolves("mail") },
        Case { "attachments", R"({})", resolves(nullptr) },
        Case { "attachments", R"({"value":[{"id":"a","size":1},{"id":"b"}]})", resolves(json { "a", "b" }) },
        Case { "attachments", R"({"value":[{"id":"a"},{"name":"b"}]})", invalid("attachments", "element 1: missing field `id`") },
        // A payload that is JSON but no object counts as an object without keys.
        Case { "text", R"(["value"])", missing("text") },
        Case { "optional_text", R"("value")", resolves(nullptr) },
        Case { "no_arguments", R"([1,2])", resolves(true) },
        Case { "no_arguments", R"(null)", resolves(true) }));

TEST(ArgumentReader, a_raw_payload_fails_every_named_argument_and_is_ignored_without_one)
{
    RawBytes raw { { 0x7b, 0x7d } };
    for (auto const& command : echo_table().commands()) {
        SCOPED_TRACE(command->name);
        auto reply = dispatch_now(command->name, raw);
        if (command->inputs.empty())
            EXPECT_EQ(reply, resolves(true));
        else
            EXPECT_EQ(reply, invalid(command->name, "the payload is raw bytes, not a JSON object"));
    }
}

TEST(ArgumentReader, inputs_describe_themselves_with_the_table_words)
{
    std::vector<std::string> words;
    for (auto name : { "optional_u64", "texts", "optional_env", "strict_request", "lenient_request", "optional_enumeration", "attachments" })
        words.push_back(echo_table().find(name)->inputs.at(0).to_string());
    EXPECT_EQ(words,
        (std::vector<std::string> { "value: u64?", "value: texts", "value: env?", "value: InstallRequest (refuses unknown keys)",
            "value: ConnectRequest", "value: Capability?", "value: Attachment[]?" }));
}

}
}
