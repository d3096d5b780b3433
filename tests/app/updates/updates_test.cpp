#include "app/updates/updates.h"

#include "app/updates/fake_updater.h"
#include "support/test_support.h"
#include "shared/crypto.h"
#include "support_http/http_fixture.h"

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <stdexcept>

namespace kestrin::app::updates {
namespace {

using testing::ErrorMessage;
using testing::IsOkAndHolds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using shared::json::Json;
using shared::json::OrderedJson;

template<typename T>
T run(Task<T> task)
{
    static shared::async::Runtime runtime(2);
    return boost::asio::co_spawn(shared::async::serialised(runtime.executor()), std::move(task), boost::asio::use_future).get();
}

std::string const kAppcast = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <item>
      <enclosure url="https://example.invalid/Lumivox-0.3.5.dmg" sparkle:edSignature="c2lnbmF0dXJl" length="1"/>
    </item>
  </channel>
</rss>
)";

std::string without(std::string text, std::string_view marker, std::string_view replacement)
{
    text.replace(text.find(marker), marker.size(), replacement);
    return text;
}

constexpr std::uint64_t kFeedCap = 16 * 1024 * 1024;

std::string feed_path(std::string_view region) { return fmt::format("/Lumivox/desktop/{}/macos-dmg-ota/stable/appcast.xml", region); }

std::string utf16le(std::string_view ascii)
{
    std::string bytes;
    for (char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// Records its calls in the updater's log, so the order of both is visible in one place.
class FakeDaemonHooks final : public UpdateDaemonHooks {
public:
    explicit FakeDaemonHooks(std::shared_ptr<FakeUpdater> log)
        : m_log(std::move(log))
    {
    }
    bool source_runtime { false };
    ErrorOr<void> verify_result;
    bool verify_throws { false };

    bool source_runtime_enabled() override { return source_runtime; }
    ErrorOr<void> verify_update_runtime() override
    {
        m_log->record("verify_update_runtime");
        if (verify_throws)
            throw std::runtime_error("worker lost");
        return verify_result;
    }

private:
    std::shared_ptr<FakeUpdater> m_log;
};

// One HTTPS feed server for the suite; each region of the feed URL is a different appcast.
class Updates : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Json routes = {
            { feed_path("ok"), { { "body", kAppcast } } },
            { feed_path("no-rss"), { { "body", without(kAppcast, "<rss", "<feed") } } },
            { feed_path("no-channel"), { { "body", without(kAppcast, "<channel", "<list") } } },
            { feed_path("no-enclosure"), { { "body", without(kAppcast, "<enclosure", "<link") } } },
            { feed_path("no-signature"), { { "body", without(kAppcast, "sparkle:edSignature=", "sparkle:signature=") } } },
            { feed_path("upper-case"),
                { { "body", "<RSS><CHANNEL><ENCLOSURE SPARKLE:EDSIGNATURE=\"x\"/></CHANNEL></RSS>" } } },
            { feed_path("missing"), { { "status", 404 }, { "body", kAppcast } } },
            { feed_path("broken"), { { "status", 503 } } },
            { feed_path("multiple-choices"), { { "status", 300 }, { "body", kAppcast } } },
            { feed_path("utf-16"),
                { { "body_base64", shared::crypto::base64_encode(utf16le(kAppcast)) },
                    { "headers", { { "Content-Type", "application/xml; charset=\"UTF-16LE\"" } } } } },
            { feed_path("utf-16-unlabelled"), { { "body_base64", shared::crypto::base64_encode(utf16le(kAppcast)) } } },
            { feed_path("declared-huge"), { { "body_size", 10 }, { "content_length", kFeedCap + 1 }, { "truncate_after", 10 } } },
            { feed_path("chunked-huge"), { { "body_size", kFeedCap + 1 }, { "framing", "chunked" }, { "chunk_size", 1 << 20 } } },
        };
        auto started = testing::HttpFixture::start(routes, s_tls_directory.path() / "tls");
        ASSERT_TRUE(started.has_value()) << started.error().message;
        s_server = std::move(*started);
    }
    static void TearDownTestSuite() { s_server.reset(); }

    static testing::HttpFixture& server() { return *s_server; }

    static shared::http::ClientOptions client_options()
    {
        shared::http::ClientOptions options;
        options.proxy = shared::http::Proxy::none();
        options.ca_file = server().ca_file();
        return options;
    }

    static UpdateSettings settings(std::string region)
    {
        UpdateSettings settings;
        settings.region = std::move(region);
        settings.version = "0.3.4";
        settings.feed_host = fmt::format("127.0.0.1:{}", server().port());
        settings.client_options = client_options();
        return settings;
    }

    static Feed feed(std::string_view region) { return { "DEZ", server().url(feed_path(region)) }; }

    UpdateContext context(std::string region, bool with_updater = true)
    {
        return { settings(std::move(region)), m_daemon, with_updater ? m_updater : nullptr };
    }

    std::vector<std::string> feed_requests() const
    {
        auto log = server().request_log();
        EXPECT_TRUE(log.has_value());
        return log ? *log : std::vector<std::string> {};
    }

    std::shared_ptr<FakeUpdater> m_updater { std::make_shared<FakeUpdater>() };
    std::shared_ptr<FakeDaemonHooks> m_daemon { std::make_shared<FakeDaemonHooks>(m_updater) };

private:
    static inline testing::TempDir s_tls_directory;
    static inline std::unique_ptr<testing::HttpFixture> s_server;
};

TEST(UpdateFeed, is_one_https_feed_per_region)
{
    UpdateSettings settings;
    settings.feed_host = "updates.example";
    settings.region = "cn";
    EXPECT_EQ(sparkle_feed_urls(settings), (Feed { "DEZ", "https://updates.example/Lumivox/desktop/cn/macos-dmg-ota/stable/appcast.xml" }));

    auto build = UpdateSettings::for_this_build();
    EXPECT_EQ(build.region, "cn");
    EXPECT_EQ(build.version, "0.3.4");
    EXPECT_FALSE(build.test_build);
    // A feed server that never answers must not hold the check for ever.
    EXPECT_TRUE(build.client_options.connect_timeout && build.client_options.timeout);
}

TEST_F(Updates, appcast_must_hold_every_marker_of_a_signed_feed)
{
    std::string const prefix = "Unable to read the update feed from DEZ: DEZ: ";
    std::pair<std::string, std::string> const failing[] = {
        { "no-rss", prefix + "invalid Sparkle appcast" },
        { "no-channel", prefix + "invalid Sparkle appcast" },
        { "no-enclosure", prefix + "invalid Sparkle appcast" },
        { "no-signature", prefix + "invalid Sparkle appcast" },
        { "upper-case", prefix + "invalid Sparkle appcast" },
        { "utf-16-unlabelled", prefix + "invalid Sparkle appcast" },
        { "missing", fmt::format("{}HTTP status client error (404 Not Found) for url ({})", prefix, feed("missing").url) },
        { "broken", fmt::format("{}HTTP status server error (503 Service Unavailable) for url ({})", prefix, feed("broken").url) },
        { "declared-huge", prefix + "update feed is larger than 16777216 bytes" },
        { "chunked-huge", prefix + "update feed is larger than 16777216 bytes" },
    };
    for (auto const& [region, message] : failing) {
        SCOPED_TRACE(region);
        EXPECT_THAT(run(fetch_appcast({ feed(region) }, client_options())), ErrorMessage(message));
    }
    for (std::string region : { "ok", "multiple-choices", "utf-16" }) {
        SCOPED_TRACE(region);
        EXPECT_THAT(run(fetch_appcast({ feed(region) }, client_options())), IsOkAndHolds(feed(region).url));
    }
}

TEST_F(Updates, feeds_are_tried_in_order_until_one_passes)
{
    auto refused = Feed { "DEZ", fmt::format("https://127.0.0.1:{}/appcast.xml", testing::closed_loopback_port()) };
    auto missing = Feed { "mirror", feed("missing").url };

    EXPECT_THAT(run(fetch_appcast({ refused, missing }, client_options())),
        ErrorMessage(fmt::format("Unable to read the update feed from DEZ: DEZ: error sending request for url ({}) | "
                                 "mirror: HTTP status client error (404 Not Found) for url ({})",
            refused.url, missing.url)));

    EXPECT_THAT(run(fetch_appcast({ missing, feed("ok"), feed("never-asked") }, client_options())), IsOkAndHolds(feed("ok").url));
    EXPECT_THAT(feed_requests(), Not(Contains(feed_path("never-asked"))));
}

TEST_F(Updates, a_client_that_cannot_be_built_fails_with_its_own_text)
{
    auto options = client_options();
    options.ca_file = "/nonexistent/ca.pem";
    auto result = run(fetch_appcast({ feed("ok") }, options));
    EXPECT_THAT(result, ErrorMessage(::testing::StartsWith("builder error")));
}

TEST_F(Updates, support_tells_the_page_what_it_may_offer)
{
    struct Case {
        char const* name;
        bool test_build;
        bool source_runtime;
        bool with_updater;
        bool accepts_checks;
        AppUpdateSupport expected;
    };
    Case const cases[] = {
        { "test build", true, true, true, true, { true, true, "cn", "0.3.4", "linux", false, false, false, false } },
        { "source runtime", false, true, true, true, { true, false, "cn", "0.3.4", "linux", false, false, false, false } },
        { "no updater", false, false, false, true, { false, false, "cn", "0.3.4", "linux", true, false, false, false } },
        { "updater busy", false, false, true, false, { false, false, "cn", "0.3.4", "linux", true, false, true, false } },
        { "updater ready", false, false, true, true, { false, false, "cn", "0.3.4", "linux", true, false, true, true } },
    };
    for (auto const& support_case : cases) {
        SCOPED_TRACE(support_case.name);
        auto updater = std::make_shared<FakeUpdater>();
        updater->accepts_checks = support_case.accepts_checks;
        auto daemon = std::make_shared<FakeDaemonHooks>(updater);
        daemon->source_runtime = support_case.source_runtime;
        auto context = UpdateContext { settings("cn"), daemon, support_case.with_updater ? updater : nullptr };
        context.settings.test_build = support_case.test_build;

        EXPECT_EQ(get_app_update_support(context), support_case.expected);
        if (support_case.test_build || support_case.source_runtime) {
            EXPECT_THAT(updater->calls(), IsEmpty());
        }
    }
    EXPECT_EQ(shared::json::dump_compact(OrderedJson(cases[2].expected)),
        R"({"sourceMode":false,"testBuild":false,"region":"cn","version":"0.3.4","platform":"linux",)"
        R"("sparkleSupported":true,"shellUpdaterSupported":false,"updateSupported":false,"canCheckForUpdates":false})");
}

TEST_F(Updates, both_commands_refuse_runs_that_may_not_update)
{
    std::string const test_build = "测试版本不支持 OTA 更新，请手动安装新版本。";
    std::string const source_runtime = "源码运行不支持检查或安装更新，请使用安装包。";
    std::string const no_updater = "Sparkle is unavailable in development mode. Build the Linux .app bundle to test updates.";
    struct Case {
        bool test_build;
        bool source_runtime;
        bool with_updater;
        std::string message;
    };
    Case const cases[] = {
        { true, true, true, test_build },
        { false, true, true, source_runtime },
        { false, false, false, no_updater },
    };
    for (auto const& refused : cases) {
        SCOPED_TRACE(refused.message);
        auto updater = std::make_shared<FakeUpdater>();
        auto daemon = std::make_shared<FakeDaemonHooks>(updater);
        daemon->source_runtime = refused.source_runtime;
        auto context = UpdateContext { settings("ok"), daemon, refused.with_updater ? updater : nullptr };
        context.settings.test_build = refused.test_build;

        EXPECT_THAT(run(check_for_app_updates(context)), ErrorMessage(refused.message));
        EXPECT_THAT(run(install_app_update(context, "0.3.5")), ErrorMessage(refused.message));
        EXPECT_THAT(updater->calls(), IsEmpty());
    }
}

TEST_F(Updates, check_hands_the_checked_feed_to_the_background_probe)
{
    auto result = run(check_for_app_updates(context("ok")));

    ASSERT_THAT(result, IsOkAndHolds(AppUpdateCheckResult { "linux", "started", std::nullopt, std::nullopt }));
    EXPECT_EQ(shared::json::dump_compact(OrderedJson(*result)), R"({"platform":"linux","status":"started","version":null,"notes":null})");
    EXPECT_THAT(m_updater->calls(),
        ElementsAre("session_in_progress", "set_feed_url_override " + feed("ok").url, "set_proceed_answer yes", "check_for_update_information"));
}

TEST_F(Updates, check_during_a_running_session_reads_no_feed)
{
    m_updater->session_running = true;
    auto requests_before = feed_requests().size();

    EXPECT_THAT(run(check_for_app_updates(context("ok"))), IsOkAndHolds(AppUpdateCheckResult { "linux", "started", std::nullopt, std::nullopt }));
    EXPECT_EQ(feed_requests().size(), requests_before);
    EXPECT_THAT(m_updater->calls(), ElementsAre("session_in_progress"));
}

TEST_F(Updates, check_with_a_bad_feed_starts_nothing)
{
    EXPECT_THAT(run(check_for_app_updates(context("no-signature"))),
        ErrorMessage("Unable to read the update feed from DEZ: DEZ: invalid Sparkle appcast"));
    EXPECT_THAT(m_updater->calls(), ElementsAre("session_in_progress"));
}

TEST_F(Updates, install_stops_the_daemon_only_after_the_feed_passed)
{
    EXPECT_THAT(run(install_app_update(context("ok"), std::nullopt)),
        IsOkAndHolds(AppUpdateCheckResult { "linux", "started", std::nullopt, std::nullopt }));
    EXPECT_THAT(m_updater->calls(),
        ElementsAre("verify_update_runtime", "set_feed_url_override " + feed("ok").url, "set_proceed_answer yes", "check_for_updates"));
}

TEST_F(Updates, install_with_a_bad_feed_leaves_the_daemon_alone)
{
    EXPECT_THAT(run(install_app_update(context("missing"), std::nullopt)),
        ErrorMessage(fmt::format("Unable to read the update feed from DEZ: DEZ: HTTP status client error (404 Not Found) for url ({})", feed("missing").url)));
    EXPECT_THAT(m_updater->calls(), IsEmpty());
}

TEST_F(Updates, install_answers_the_runtime_check_failure_and_starts_nothing)
{
    m_daemon->verify_result = Error::from_message("Daemon lifecycle lock poisoned");
    EXPECT_THAT(run(install_app_update(context("ok"), std::nullopt)), ErrorMessage("Daemon lifecycle lock poisoned"));
    EXPECT_THAT(m_updater->calls(), ElementsAre("verify_update_runtime"));

    m_daemon->verify_throws = true;
    EXPECT_THAT(run(install_app_update(context("ok"), std::nullopt)), ErrorMessage("blocking task failed: worker lost"));
    EXPECT_THAT(m_updater->calls(), ElementsAre("verify_update_runtime", "verify_update_runtime"));
}

}
}
