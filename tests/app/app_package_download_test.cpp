#include "app/app_package_download.h"

#include "shared/crypto.h"
#include "support/test_support.h"
#include "support_http/http_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <fmt/format.h>
#include <future>

namespace kestrin::app::commands {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::HttpFixture;
using kestrin::testing::IsOk;
using shared::json::Json;

shared::http::ClientOptions direct()
{
    return { .proxy = shared::http::Proxy::none() };
}

// A Content-Type as the server sends it (nothing: no such header) and the "mimeType" the page is answered.
struct ContentTypeCase {
    std::optional<std::string> sent;
    std::optional<std::string> answered;
};

ContentTypeCase const kContentTypes[] = {
    { "application/zip; charset=binary", "application/zip; charset=binary" },
    { "text/plain;\tcharset=utf-8", "text/plain;\tcharset=utf-8" },
    { "text/plain; x=\x7F", std::nullopt },
    { "text/plain; name=caf\xE9", std::nullopt },
    { "text/plain; name=caf\xC3\xA9", std::nullopt },
    { std::nullopt, std::nullopt },
};

class AppPackageDownload : public kestrin::testing::HttpServerSuite<AppPackageDownload> {
public:
    static Json routes()
    {
        Json routes = {
            { "/files/My%20App.kestrinapp", { { "body", "hello" }, { "headers", { { "Content-Type", "application/zip; charset=binary" } } } } },
            { "/exact.bin", { { "body_size", 65536 } } },
            { "/exact-chunked.bin", { { "body_size", 65536 }, { "framing", "chunked" }, { "chunk_size", 7000 } } },
            { "/one-over.bin", { { "body_size", 65537 } } },
            { "/declared-huge.bin", { { "body_size", 10 }, { "content_length", 1000000 }, { "truncate_after", 10 } } },
            { "/chunked-huge.bin", { { "body_size", 300000 }, { "framing", "chunked" }, { "chunk_size", 16384 } } },
            { "/unframed-huge.bin", { { "body_size", 300000 }, { "framing", "close" } } },
            { "/empty", { { "body", "" } } },
            { "/missing", { { "status", 404 }, { "body", "no such package" } } },
            { "/not-modified", { { "status", 304 } } },
            { "/odd-status", { { "status", 599 } } },
            { "/huge-error", { { "status", 500 }, { "body_size", 200000 } } },
            { "/go/alias.kestrinapp", { { "redirect", "/files/My%20App.kestrinapp" } } },
            { "/to-ftp", { { "redirect", "ftp://127.0.0.1/app.kestrinapp" } } },
            { "/cut-short", { { "body_size", 1000 }, { "truncate_after", 10 } } },
            { "/silent", { { "delay", 60 } } },
            { "/dripping", { { "body_size", 1000 }, { "chunk_size", 1 }, { "chunk_delay", 0.05 } } },
        };
        for (std::size_t index = 0; index < std::size(kContentTypes); ++index) {
            Json route = { { "body", "x" } };
            if (auto const& sent = kContentTypes[index].sent)
                route["header_bytes"] = Json::array({ Json::array({ "Content-Type", shared::crypto::base64_encode(*sent) }) });
            routes[type_path(index)] = std::move(route);
        }
        return routes;
    }

    static std::string type_path(std::size_t index) { return "/type/" + std::to_string(index); }
};

TEST_F(AppPackageDownload, answers_name_type_size_and_base64)
{
    auto result = fetch_app_package("  " + server().url("/files/My%20App.kestrinapp?v=2#part") + "\n", direct());
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->to_json().dump(),
        R"({"fileName":"My%20App.kestrinapp","mimeType":"application/zip; charset=binary","sizeBytes":5,"base64":"aGVsbG8="})");
}

TEST_F(AppPackageDownload, bodies_up_to_the_limit_are_accepted)
{
    for (auto const* path : { "/exact.bin", "/exact-chunked.bin" }) {
        auto result = fetch_app_package(server().url(path), direct());
        ASSERT_THAT(result, IsOk()) << path;
        EXPECT_EQ(result->size_bytes, 65536u);
        EXPECT_EQ(result->base64, shared::crypto::base64_encode(std::string(65536, 'x')));
        EXPECT_EQ(result->mime_type, std::nullopt);
    }
    auto empty = fetch_app_package(server().url("/empty"), direct());
    ASSERT_THAT(empty, IsOk());
    EXPECT_EQ(empty->to_json().dump(), R"({"fileName":"empty","mimeType":null,"sizeBytes":0,"base64":""})");
}

TEST_F(AppPackageDownload, failures_answer_the_page_texts)
{
    struct Case {
        std::string url;
        std::string message;
    };
    auto const at = [](char const* path) { return server().url(path); };
    for (auto const& [url, message] : {
             Case { "", "URL cannot be empty." },
             Case { " \t\xE3\x80\x80", "URL cannot be empty." },
             Case { "example.com/app.kestrinapp", "Invalid URL: relative URL without a base" },
             Case { "http://", "Invalid URL: empty host" },
             Case { "ftp://127.0.0.1/app.kestrinapp", "Only http(s) URLs are supported." },
             Case { "data:text/plain,hi", "Only http(s) URLs are supported." },
             Case { at("/one-over.bin"), "App package is too large: 65537 bytes > 65536 bytes" },
             Case { at("/declared-huge.bin"), "App package is too large: 1000000 bytes > 65536 bytes" },
             Case { at("/chunked-huge.bin"), "App package is too large: 65537 bytes > 65536 bytes" },
             Case { at("/unframed-huge.bin"), "App package is too large: 65537 bytes > 65536 bytes" },
             Case { at("/missing"), "Download failed with HTTP 404 Not Found" },
             Case { at("/not-modified"), "Download failed with HTTP 304 Not Modified" },
             Case { at("/odd-status"), "Download failed with HTTP 599 <unknown status code>" },
             Case { at("/huge-error"), "Download failed with HTTP 500 Internal Server Error" },
             Case { at("/to-ftp"), "Download request failed: error following redirect for url (ftp://127.0.0.1/app.kestrinapp)" },
             Case { at("/cut-short"), "Failed to read response body: error decoding response body for url (" + at("/cut-short") + ")" },
         }) {
        EXPECT_THAT(fetch_app_package(url, direct()), ErrorMessage(message)) << url;
    }
}

TEST_F(AppPackageDownload, a_refused_connection_is_a_request_failure)
{
    auto const port = std::to_string(kestrin::testing::closed_loopback_port());
    EXPECT_THAT(fetch_app_package("HTTP://127.0.0.1:" + port, direct()),
        ErrorMessage("Download request failed: error sending request for url (http://127.0.0.1:" + port + "/)"));
}

TEST_F(AppPackageDownload, a_redirect_is_followed_and_the_name_comes_from_the_asked_url)
{
    auto result = fetch_app_package(server().url("/go/alias.kestrinapp"), direct());
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->file_name, "alias.kestrinapp");
    EXPECT_EQ(result->size_bytes, 5u);
}


TEST_F(AppPackageDownload, content_types_with_bytes_outside_visible_ascii_answer_null)
{
    for (std::size_t index = 0; index < std::size(kContentTypes); ++index) {
        SCOPED_TRACE(kContentTypes[index].sent.value_or("(none)"));
        auto result = fetch_app_package(server().url(type_path(index)), direct());
        ASSERT_THAT(result, IsOk());
        EXPECT_EQ(result->mime_type, kContentTypes[index].answered);
        EXPECT_EQ(result->base64, "eA==");
    }
}

TEST_F(AppPackageDownload, a_silent_or_dripping_server_ends_at_the_time_limit)
{
    using namespace std::chrono_literals;
    auto options = direct();
    options.timeout = 500ms;
    auto const started = std::chrono::steady_clock::now();
    EXPECT_THAT(fetch_app_package(server().url("/silent"), options),
        ErrorMessage("Download request failed: error sending request for url (" + server().url("/silent") + ")"));
    EXPECT_THAT(fetch_app_package(server().url("/dripping"), options),
        ErrorMessage("Failed to read response body: error decoding response body for url (" + server().url("/dripping") + ")"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(AppPackageDownload, a_server_that_never_takes_the_connection_ends_at_the_connect_limit)
{
    using namespace std::chrono_literals;
    // A listener with a backlog of none: one connection fills its queue, and the kernel drops the next one's
    // handshake, so that connect waits as for an unreachable host.
    kestrin::testing::FullListener listener;
    auto options = direct();
    options.connect_timeout = 300ms;
    options.timeout = 60s;
    auto const url = fmt::format("http://127.0.0.1:{}/app.kestrinapp", listener.port());
    auto const started = std::chrono::steady_clock::now();
    EXPECT_THAT(fetch_app_package(url, options), ErrorMessage("Download request failed: error sending request for url (" + url + ")"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(AppPackageDownload, the_command_runs_on_the_blocking_pool)
{
    shared::async::Runtime runtime(1);
    std::promise<ErrorOr<AppPackageDownloadResult>> answer;
    boost::asio::co_spawn(shared::async::serialised(runtime.executor()), download_app_package(server().url("/files/My%20App.kestrinapp"), direct()),
        [&](std::exception_ptr failure, ErrorOr<AppPackageDownloadResult> result) {
            if (failure)
                result = Error::from_message("exception");
            answer.set_value(std::move(result));
        });
    auto result = answer.get_future().get();
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->base64, "aGVsbG8=");
}

TEST(FileNameFromUrl, takes_the_last_path_segment_as_written)
{
    struct Case {
        char const* url;
        char const* name;
    };
    for (auto const& [url, name] : {
             Case { "http://h", "downloaded-app.kestrinapp" },
             Case { "http://h/apps/", "downloaded-app.kestrinapp" },
             Case { "http://h/apps/Demo.kestrinapp?x=/y.zip#z/w.zip", "Demo.kestrinapp" },
             Case { "http://h/apps/my%20app%2Fv1", "my%20app%2Fv1" },
             Case { "http://h/apps/\xE5\x8C\x85", "%E5%8C%85" },
             Case { "mailto:a@b", "downloaded-app.kestrinapp" },
         }) {
        EXPECT_EQ(file_name_from_url(MUST(shared::url::Url::parse(url))), name) << url;
    }
}

}
}
