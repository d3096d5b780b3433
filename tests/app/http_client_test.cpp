#include "shared/http.h"

#include "support/test_support.h"
#include "support_http/http_fixture.h"

#include <algorithm>
#include <stop_token>
#include <thread>

namespace kestrin::shared::http {
namespace {

using json::Json;
using kestrin::testing::ErrorIs;
using kestrin::testing::HttpFixture;
using kestrin::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::SizeIs;

Client make_client(ClientOptions options = {})
{
    options.proxy = Proxy::none();
    return MUST(Client::build(std::move(options)));
}

// What the echo route saw: method, target, headers and body.
struct Echo {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
};

Echo read_echo(std::string const& body)
{
    auto value = MUST(json::parse(body));
    Echo echo { value["method"], value["target"], {}, value["body"] };
    for (auto const& pair : value["headers"])
        echo.headers.push_back(Header { pair[0], pair[1] });
    return echo;
}

class HttpClient : public kestrin::testing::HttpServerSuite<HttpClient> {
public:
    static Json routes()
    {
        return {
            { "/echo", { { "echo", true } } },
            { "/kept", { { "echo", true }, { "keep_alive", true } } },
            { "/through-proxy", { { "echo", true } } },
            { "/text", { { "body", "hello" }, { "headers", { { "Content-Type", "text/plain" } } } } },
            { "/to-text", { { "redirect", "/text" } } },
            { "/see-other", { { "status", 303 }, { "redirect", "/echo" } } },
            { "/temporary", { { "status", 307 }, { "redirect", "/echo" } } },
            { "/found", { { "status", 302 }, { "redirect", "/echo" } } },
            { "/loop", { { "redirect", "/loop" } } },
            { "/to-ftp", { { "redirect", "ftp://127.0.0.1/file" } } },
            { "/slow", { { "delay", 30 }, { "body", "late" } } },
            { "/stalling-body", { { "body_size", 100 }, { "framing", "chunked" }, { "chunk_size", 10 }, { "chunk_delay", 30 } } },
            { "/chunked", { { "body_size", 5000 }, { "framing", "chunked" }, { "chunk_size", 1000 }, { "chunk_delay", 0.01 } } },
            { "/until-close", { { "body_size", 5000 }, { "framing", "close" } } },
            { "/declared-big", { { "body_size", 10 }, { "content_length", 1000000 }, { "truncate_after", 10 } } },
            { "/cut-short", { { "body_size", 1000 }, { "truncate_after", 10 } } },
        };
    }
};

TEST_F(HttpClient, a_plain_get_sends_only_the_default_headers)
{
    auto response = make_client().fetch({ .url = server().url("/echo?q=1") });
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->url, server().url("/echo?q=1"));
    auto echo = read_echo(response->body);
    EXPECT_EQ(echo.method, "GET");
    EXPECT_EQ(echo.target, "/echo?q=1");
    EXPECT_EQ(find_header(echo.headers, "Accept"), "*/*");
    EXPECT_EQ(find_header(echo.headers, "User-Agent"), std::nullopt);
    EXPECT_EQ(find_header(echo.headers, "Content-Type"), std::nullopt);
}

TEST_F(HttpClient, methods_headers_and_bodies_reach_the_server_as_given)
{
    struct Case {
        std::string method;
        std::optional<std::string> body;
    };
    std::string const large(5000, 'b'); // large enough that libcurl would ask for "100-continue"
    for (auto const& [method, body] : { Case { "POST", "{\"a\":1}" }, Case { "PUT", large }, Case { "DELETE", std::nullopt },
             Case { "PATCH", "" }, Case { "POST", std::nullopt } }) {
        Request request { .method = method, .url = server().url("/echo"), .headers = { { "X-Token", "abc" }, { "X-Empty", "" } }, .body = body };
        auto response = make_client().fetch(request);
        ASSERT_THAT(response, IsOk()) << method;
        auto echo = read_echo(response->body);
        EXPECT_EQ(echo.method, method);
        EXPECT_EQ(echo.body, body.value_or(""));
        EXPECT_EQ(find_header(echo.headers, "X-Token"), "abc");
        EXPECT_EQ(find_header(echo.headers, "X-Empty"), "");
        EXPECT_EQ(find_header(echo.headers, "Expect"), std::nullopt);
        EXPECT_EQ(find_header(echo.headers, "Content-Type"), std::nullopt);
    }
}

TEST_F(HttpClient, requests_that_cannot_be_built_are_refused_before_sending)
{
    auto const url = server().url("/echo");
    auto const before = MUST(server().request_log()).size();
    EXPECT_THAT(make_client().fetch({ .url = "not a url" }), ErrorIs(kBuilderError, "builder error"));
    EXPECT_THAT(make_client().fetch({ .url = "ftp://127.0.0.1/x" }),
        ErrorIs(kBuilderError, "builder error for url (ftp://127.0.0.1/x)"));
    EXPECT_THAT(make_client().fetch({ .url = url, .headers = { { "X-A", "1\r\nX-Injected: 2" } } }),
        ErrorIs(kBuilderError, "builder error for url (" + url + ")"));
    EXPECT_THAT(make_client().fetch({ .method = "GET /x", .url = url }), ErrorIs(kBuilderError, ::testing::_));
    EXPECT_THAT(MUST(server().request_log()), SizeIs(before));
}

TEST_F(HttpClient, redirects_change_the_method_as_browsers_do)
{
    struct Case {
        char const* path;
        char const* method_after;
        char const* body_after;
    };
    for (auto const& [path, method_after, body_after] : { Case { "/found", "GET", "" }, Case { "/see-other", "GET", "" },
             Case { "/temporary", "POST", "payload" } }) {
        Request request { .method = "POST", .url = server().url(path), .headers = { { "Content-Type", "text/plain" } }, .body = "payload" };
        auto response = make_client().fetch(request);
        ASSERT_THAT(response, IsOk()) << path;
        EXPECT_EQ(response->url, server().url("/echo"));
        auto echo = read_echo(response->body);
        EXPECT_EQ(echo.method, method_after) << path;
        EXPECT_EQ(echo.body, body_after) << path;
    }
}

TEST_F(HttpClient, redirect_limits_and_refusals)
{
    auto const before = MUST(server().request_log()).size();
    auto limited = make_client({ .redirects = { .max_redirects = 2 } }).fetch({ .url = server().url("/loop") });
    EXPECT_THAT(limited, ErrorIs(kRedirectError, "error following redirect for url (" + server().url("/loop") + ")"));
    EXPECT_THAT(MUST(server().request_log()), SizeIs(before + 3)); // the first request and two redirects

    EXPECT_THAT(make_client().fetch({ .url = server().url("/loop") }), ErrorIs(kRedirectError, ::testing::_));
    EXPECT_THAT(MUST(server().request_log()), SizeIs(before + 3 + 11)); // the first request and ten redirects

    EXPECT_THAT(make_client().fetch({ .url = server().url("/to-ftp") }),
        ErrorIs(kRedirectError, "error following redirect for url (ftp://127.0.0.1/file)"));

    std::vector<std::pair<std::string, std::size_t>> asked;
    RedirectPolicy policy { .allow = [&](url::Url const& target, std::size_t visited) {
        asked.emplace_back(target.href(), visited);
        return visited < 3;
    } };
    EXPECT_THAT(make_client({ .redirects = policy }).fetch({ .url = server().url("/loop") }), ErrorIs(kRedirectError, ::testing::_));
    EXPECT_THAT(asked, ElementsAre(std::pair(server().url("/loop"), 1u), std::pair(server().url("/loop"), 2u),
                           std::pair(server().url("/loop"), 3u)));
}

TEST_F(HttpClient, without_redirects_the_redirect_is_the_answer)
{
    auto response = make_client({ .redirects = { .mode = RedirectMode::None } }).fetch({ .url = server().url("/to-text") });
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("location"), "/text");
}

TEST_F(HttpClient, credentials_stay_with_their_origin)
{
    auto other = MUST(HttpFixture::start({ { "/away", { { "redirect", server().url("/echo") } } },
        { "/echo", { { "echo", true } } }, { "/here", { { "redirect", "/echo" } } } }));
    Headers const headers { { "Authorization", "Bearer secret" }, { "Cookie", "a=b" }, { "X-Other", "kept" } };

    auto across = make_client().fetch({ .url = other->url("/away"), .headers = headers });
    ASSERT_THAT(across, IsOk());
    auto echo = read_echo(across->body);
    EXPECT_EQ(find_header(echo.headers, "Authorization"), std::nullopt);
    EXPECT_EQ(find_header(echo.headers, "Cookie"), std::nullopt);
    EXPECT_EQ(find_header(echo.headers, "X-Other"), "kept");

    auto same = make_client().fetch({ .url = other->url("/here"), .headers = headers });
    ASSERT_THAT(same, IsOk());
    EXPECT_EQ(find_header(read_echo(same->body).headers, "Authorization"), "Bearer secret");
}

TEST_F(HttpClient, the_total_time_out_ends_a_silent_server_and_a_stalled_body)
{
    auto client = make_client({ .timeout = std::chrono::milliseconds(300) });
    auto cause = FailureCause::None;
    EXPECT_THAT(client.fetch({ .url = server().url("/slow") }, {}, &cause),
        ErrorIs(kRequestError, "error sending request for url (" + server().url("/slow") + ")"));
    EXPECT_EQ(cause, FailureCause::TimedOut);
    cause = FailureCause::None;
    EXPECT_THAT(client.fetch({ .url = server().url("/stalling-body") }, {}, &cause),
        ErrorIs(kBodyError, "error decoding response body for url (" + server().url("/stalling-body") + ")"));
    EXPECT_EQ(cause, FailureCause::TimedOut);
}

TEST_F(HttpClient, a_stop_cuts_a_waiting_exchange_short_and_a_request_stopped_before_it_starts_sends_nothing)
{
    auto const client = make_client();
    struct Case {
        char const* target;
        char const* code;
    };
    // A silent server and a stalled body: left alone, both would keep the client for 30 s and then succeed.
    Case const cases[] = { { "/slow?stop", kRequestError }, { "/stalling-body?stop", kBodyError } };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.target);
        std::string const target = test.target;
        std::stop_source stop;
        std::thread stopper([&] {
            // Once the server holds the request.
            auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < until) {
                auto log = server().request_log();
                if (log && std::ranges::find(*log, target) != log->end())
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stop.request_stop();
        });
        auto cause = FailureCause::None;
        EXPECT_THAT(client.fetch({ .url = server().url(target), .stop = stop.get_token() }, {}, &cause), ErrorIs(test.code, ::testing::_));
        EXPECT_EQ(cause, FailureCause::Other);
        stopper.join();
    }

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THAT(client.fetch({ .url = server().url("/echo?stopped"), .stop = stopped.get_token() }),
        ErrorIs(kRequestError, "error sending request for url (" + server().url("/echo?stopped") + ")"));
    auto log = server().request_log();
    ASSERT_THAT(log, IsOk());
    EXPECT_EQ(std::ranges::find(*log, "/echo?stopped"), log->end());
}

TEST_F(HttpClient, a_connection_that_is_never_accepted_times_out_as_a_request_error)
{
    kestrin::testing::FullListener listener;
    auto const url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x";
    auto cause = FailureCause::None;
    EXPECT_THAT(make_client({ .connect_timeout = std::chrono::milliseconds(200) }).fetch({ .url = url }, {}, &cause),
        ErrorIs(kRequestError, "error sending request for url (" + url + ")"));
    EXPECT_EQ(cause, FailureCause::TimedOut);
}

TEST_F(HttpClient, a_refused_connection_and_a_body_cut_short_name_their_phase)
{
    auto const closed = "http://127.0.0.1:" + std::to_string(kestrin::testing::closed_loopback_port()) + "/x";

    auto cause = FailureCause::None;
    EXPECT_THAT(make_client().fetch({ .url = closed }, {}, &cause), ErrorIs(kRequestError, "error sending request for url (" + closed + ")"));
    EXPECT_EQ(cause, FailureCause::Other);
    cause = FailureCause::None;
    EXPECT_THAT(make_client().fetch({ .url = server().url("/cut-short") }, {}, &cause), ErrorIs(kBodyError, ::testing::_));
    EXPECT_EQ(cause, FailureCause::Other);
    cause = FailureCause::TimedOut;
    EXPECT_THAT(make_client().fetch({ .url = server().url("/text") }, {}, &cause), IsOk());
    EXPECT_EQ(cause, FailureCause::None);
}

TEST_F(HttpClient, a_kept_connection_is_reused_and_only_new_connections_are_announced)
{
    auto const client = make_client();
    int opened = 0;
    bool allow = true;
    auto request = [&](std::string path) {
        return Request { .url = server().url(path), .before_connect = [&] {
                            ++opened;
                            return allow;
                        } };
    };
    auto peer = [](ErrorOr<Response> const& response) { return MUST(json::parse(response->body)).value("peer_port", 0); };

    KeptConnection kept;
    auto const first = client.fetch(kept, request("/kept"));
    ASSERT_THAT(first, IsOk());
    auto const second = client.fetch(kept, request("/kept"));
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(peer(second), peer(first));
    EXPECT_EQ(opened, 1);

    // Without the kept connection every request opens its own; after a server's "Connection: close" the next
    // request opens a new one.
    auto const apart = client.fetch(request("/kept"));
    ASSERT_THAT(apart, IsOk());
    EXPECT_NE(peer(apart), peer(first));
    ASSERT_THAT(client.fetch(kept, request("/echo")), IsOk());
    ASSERT_THAT(client.fetch(kept, request("/kept")), IsOk());
    EXPECT_EQ(opened, 3);

    kept.close();
    auto const reopened = client.fetch(kept, request("/kept"));
    ASSERT_THAT(reopened, IsOk());
    EXPECT_NE(peer(reopened), peer(first));
    EXPECT_EQ(opened, 4);

    // A refusal sends nothing, and a connection that was already open is not asked again.
    allow = false;
    ASSERT_THAT(client.fetch(kept, request("/kept?reused")), IsOk());
    KeptConnection fresh;
    auto const url = server().url("/kept?refused");
    EXPECT_THAT(client.fetch(fresh, request("/kept?refused")), ErrorIs(kRequestError, "error sending request for url (" + url + ")"));
    EXPECT_THAT(client.fetch(request("/kept?refused")), ErrorIs(kRequestError, ::testing::_));
    EXPECT_EQ(opened, 6);
    auto const log = MUST(server().request_log());
    EXPECT_EQ(std::count(log.begin(), log.end(), "/kept?reused"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "/kept?refused"), 0);
}

TEST_F(HttpClient, a_body_cap_stops_at_the_first_byte_past_it)
{
    struct Case {
        char const* path;
        std::uint64_t cap;
        bool over;
        std::size_t kept;
    };
    for (auto const& [path, cap, over, kept] : {
             Case { "/chunked", 5000, false, 5000 },
             Case { "/chunked", 4999, true, 5000 },
             Case { "/chunked", 1500, true, 1501 },
             Case { "/until-close", 100, true, 101 },
             Case { "/declared-big", 1000, true, 0 },
         }) {
        auto response = make_client().fetch({ .url = server().url(path) }, cap);
        ASSERT_THAT(response, IsOk()) << path << " " << cap;
        EXPECT_EQ(response->body_over_limit, over) << path << " " << cap;
        EXPECT_EQ(response->body.size(), kept) << path << " " << cap;
    }
}

TEST_F(HttpClient, streaming_hands_over_pieces_until_told_to_stop)
{
    std::vector<std::size_t> pieces;
    std::optional<int> status;
    StreamHandlers handlers {
        .on_head = [&](ResponseHead const& head) {
            status = head.status;
            return Flow::Continue;
        },
        .on_chunk = [&](std::string_view piece) {
            pieces.push_back(piece.size());
            return pieces.size() == 2 ? Flow::Stop : Flow::Continue;
        },
    };
    auto head = make_client().stream({ .url = server().url("/chunked") }, handlers);
    ASSERT_THAT(head, IsOk());
    EXPECT_EQ(status, 200);
    EXPECT_THAT(pieces, SizeIs(2));

    bool any_piece = false;
    StreamHandlers head_only { .on_head = [](ResponseHead const&) { return Flow::Stop; },
        .on_chunk = [&](std::string_view) {
            any_piece = true;
            return Flow::Continue;
        } };
    EXPECT_THAT(make_client().stream({ .url = server().url("/chunked") }, head_only), IsOk());
    EXPECT_FALSE(any_piece);

    StreamHandlers throwing { .on_chunk = [](std::string_view) -> Flow { throw std::runtime_error("handler failed"); } };
    EXPECT_THROW((void)make_client().stream({ .url = server().url("/chunked") }, throwing), std::runtime_error);
}

TEST_F(HttpClient, proxies_are_taken_from_settings_not_from_libcurl)
{
    // The target is a closed loopback port: if the proxy were skipped the request would fail, not echo.
    auto const target = std::string("http://127.0.0.2:1/through-proxy");
    env::MapEnvironment upper_case { { "HTTP_PROXY", server().url("") } };
    for (auto const& proxy : { Proxy::fixed(server().url("")), Proxy::from_environment(upper_case) }) {
        auto client = MUST(Client::build({ .proxy = proxy }));
        auto response = client.fetch({ .url = target });
        ASSERT_THAT(response, IsOk());
        EXPECT_EQ(read_echo(response->body).target, target);
    }
    env::MapEnvironment excepted { { "http_proxy", server().url("") }, { "NO_PROXY", "127.0.0.2" } };
    auto direct = MUST(Client::build({ .proxy = Proxy::from_environment(excepted) })).fetch({ .url = target });
    EXPECT_THAT(direct, ErrorIs(kRequestError, ::testing::_));
}

TEST(HttpTls, the_given_certificate_is_trusted_and_no_other)
{
    kestrin::testing::TempDir directory;
    auto server = MUST(HttpFixture::start({ { "/secret", { { "body", "over tls" } } } }, directory / "tls"));
    auto trusted = make_client({ .ca_file = server->ca_file() }).fetch({ .url = server->url("/secret") });
    ASSERT_THAT(trusted, IsOk());
    EXPECT_EQ(trusted->body, "over tls");
    EXPECT_THAT(make_client().fetch({ .url = server->url("/secret") }), ErrorIs(kRequestError, ::testing::_));
    EXPECT_THAT(Client::build({ .ca_file = directory / "missing.pem" }), ErrorIs(kBuilderError, "builder error"));
}

TEST(HttpStatus, texts_name_the_status_and_its_reason)
{
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(304), "304 Not Modified");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    struct Case {
        int status;
        char const* message;
    };
    for (auto const& [status, message] : {
             Case { 404, "HTTP status client error (404 Not Found) for url (http://h/)" },
             Case { 503, "HTTP status server error (503 Service Unavailable) for url (http://h/)" },
             Case { 599, "HTTP status server error (599) for url (http://h/)" },
         }) {
        EXPECT_THAT(check_status(ResponseHead { .status = status, .url = "http://h/" }), ErrorIs(kStatusError, message));
    }
    EXPECT_THAT(check_status(ResponseHead { .status = 304, .url = "http://h/" }), IsOk());
}

}
}
