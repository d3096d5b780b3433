// Large answers through the real window, as the page asks for them: the bridge hands every one to the page whole,
// however long the command took and however often the page asks.

#include "desktop_program.h"
#include "app/app_package_download.h"
#include "modules/account/secure_store.h"
#include "platform/keychain/private_secret_service.h"
#include "shared/crypto.h"
#include "support/test_support.h"
#include "support_http/http_fixture.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kestrin::desktop {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

[[maybe_unused]] auto* const g_service = ::testing::AddGlobalTestEnvironment(new kestrin::testing::PrivateSecretService);

constexpr std::size_t kLargestSession = modules::account::secure_store::kMaxValueBytes;
constexpr std::size_t kLargestPackage = app::commands::MAX_APP_PACKAGE_BYTES;

// What the fixture page reports of one answer: how it ended, and the length and SHA-256 of its JSON text, every
// character of which is ASCII here, so that the page's count of UTF-16 units is the count of bytes.
Json summary(bool ok, std::string const& json)
{
    return { { "ok", ok }, { "size", json.size() }, { "sha256", shared::crypto::sha256_hex(json) } };
}

struct Call {
    std::string cmd;
    Json args;
    Json answer; // summary()
};

// KESTRIN_PAGE_ANSWER_ROUNDS makes a longer run of the same test, to look for a fault that shows rarely.
int rounds()
{
    char const* text = std::getenv("KESTRIN_PAGE_ANSWER_ROUNDS");
    int value = 0;
    if (text && std::from_chars(text, text + std::strlen(text), value).ec == std::errc() && value > 0)
        return value;
    return 3;
}

class PageAnswers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    }

    // Serves the fixture page a plan of `rounds` times `calls` and checks that every answer came as expected in
    // every round. `routes` are the server's other routes.
    void expect_answers(std::vector<Call> const& calls, int rounds, Json routes = Json::object())
    {
        Json plan_calls = Json::array();
        for (auto const& call : calls)
            plan_calls.push_back({ { "cmd", call.cmd }, { "args", call.args } });
        Json plan { { "rounds", rounds }, { "calls", plan_calls } };
        // Larger than a command line may carry.
        auto plan_file = kestrin::testing::write_file(scratch / "plan.json", plan.dump());
        routes["/plan"] = { { "body_file", plan_file.string() }, { "headers", { { "Access-Control-Allow-Origin", "*" } } } };
        routes["*"] = { { "body", "" } };
        auto server = kestrin::testing::HttpFixture::start(routes);
        ASSERT_THAT(server, kestrin::testing::IsOk());

        auto program = testing::start_program(scratch.path(), KESTRIN_DESKTOP_FIXTURE_PROGRAM,
            { { "KESTRIN_APPLICATION_HTTP_PORT", std::to_string((*server)->port()) },
                { "DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS") } },
            {}, std::chrono::seconds(60 + 90 * rounds));
        ASSERT_TRUE(program);
        auto output = program->wait();
        ASSERT_EQ(output.ending, shared::process::Ending::Exited) << output.stderr_bytes;
        ASSERT_EQ(output.exit_code, 0) << output.stderr_bytes;

        auto requests = MUST((*server)->request_log());
        auto report = std::find_if(requests.begin(), requests.end(), [](auto const& target) { return target.starts_with("/report?"); });
        ASSERT_NE(report, requests.end()) << output.stderr_bytes;
        auto results = Json::parse(testing::percent_decoded(report->substr(std::string_view("/report?").size())));
        EXPECT_EQ(results["rounds"], rounds);
        ASSERT_EQ(results["calls"].size(), calls.size());
        for (std::size_t index = 0; index < calls.size(); ++index) {
            auto expected = calls[index].answer;
            expected["count"] = rounds;
            EXPECT_EQ(results["calls"][index], Json::array({ expected })) << calls[index].cmd;
        }
    }

    kestrin::testing::TempDir scratch;
};



Json package_routes()
{
    return { { "/files/large.kestrinapp", { { "body_size", kLargestPackage },
                                              { "headers", { { "Content-Type", "application/zip" } } } } } };
}

std::string package_answer()
{
    OrderedJson answer { { "fileName", "large.kestrinapp" }, { "mimeType", "application/zip" }, { "sizeBytes", kLargestPackage },
        { "base64", shared::crypto::base64_encode(std::string(kLargestPackage, 'x')) } };
    return answer.dump();
}

// Rounds of the largest session written and read back, the largest package and a rejection, in a row as a page
// makes them.
TEST_F(PageAnswers, the_largest_session_and_package_reach_the_page_whole_round_after_round)
{
    std::string const session(kLargestSession, 'a');
    std::vector<Call> calls {
        { "account_session_write", { { "value", session } }, summary(true, "null") },
        { "account_session_read", Json::object(), summary(true, Json(session).dump()) },
        { "download_app_package", { { "url", "{httpBaseUrl}/files/large.kestrinapp" } }, summary(true, package_answer()) },
        { "account_session_read", { { "region", "cn" } }, summary(false, Json("Invalid account region").dump()) },
    };
    expect_answers(calls, rounds(), package_routes());
}

}
}
