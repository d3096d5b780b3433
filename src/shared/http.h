#pragma once
// The program's one HTTP client (libcurl underneath). Blocking: call it from the blocking pool
// (`async::spawn_blocking`). A `Client` is a set of settings, cheap to copy and safe to share between
// threads; every request opens its own connection, unless it goes through a `KeptConnection`.
//
// Defaults: no time-out, no User-Agent header, "Accept: */*", proxies from the environment, and redirects
// followed up to 10 times. Only http and https are ever requested, redirect targets included. Redirects
// are followed here rather than inside libcurl, so that the proxy, the policy and the total time-out
// apply to every hop.
//
// Failures are `Error`s whose message names the kind of failure and the URL, e.g.
// "error sending request for url (http://127.0.0.1:9/)"; the codes are below. A time-out is reported as the
// kind of the phase it cut short: before the response's head a request error, after it a body error. Callers
// that word a time-out differently ask for the `FailureCause` alongside.

#include "shared/env.h"
#include "shared/error.h"
#include "shared/url.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shared::http {

// Error codes. The message of each is its kind's text, followed by " for url (<url>)" when the URL is known.
inline constexpr char kBuilderError[] = "http_builder";   // "builder error": bad URL, scheme, header, settings
inline constexpr char kRequestError[] = "http_request";   // "error sending request": no response arrived
inline constexpr char kRedirectError[] = "http_redirect"; // "error following redirect": limit, scheme, policy
inline constexpr char kBodyError[] = "http_body";         // "error decoding response body": the body broke off
inline constexpr char kStatusError[] = "http_status";     // from `check_status`

struct Header {
    std::string name;
    std::string value;
    bool operator==(Header const&) const = default;
};
using Headers = std::vector<Header>;

// Whether `value` may be sent as a header value: visible characters, blanks, tabs and non-ASCII bytes, never a
// line break or another control character.
bool is_header_value(std::string_view value);

// The first value of the header `name` (compared without regard to ASCII case), as received.
std::optional<std::string_view> find_header(Headers const&, std::string_view name);

// The standard reason phrase of a status ("Not Found" for 404), or nothing for a number without one.
std::optional<std::string_view> reason_phrase(int status);
// The number, a blank and the reason phrase: "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

enum class RedirectMode { Follow, None };

struct RedirectPolicy {
    // None: a redirect response is the answer.
    RedirectMode mode { RedirectMode::Follow };
    // Redirects followed at most; the next redirect response fails the request.
    std::size_t max_redirects { 10 };
    // Asked before each hop that passes the other rules, with the target and the number of URLs requested
    // so far (the first request counts as one); false fails the request as a redirect error.
    std::function<bool(url::Url const& target, std::size_t visited)> allow;
};

// Which proxy each request goes through. libcurl's own look-up of the environment is never used (it
// ignores HTTP_PROXY in upper case); the variables are read here, when the settings are made.
class Proxy {
public:
    // http_proxy / HTTP_PROXY for http, https_proxy / HTTPS_PROXY for https, all_proxy / ALL_PROXY for both,
    // and the exceptions in no_proxy / NO_PROXY (lower case wins).
    static Proxy from_environment(env::Environment const& = env::process_environment());
    static Proxy none();
    // One proxy for both schemes; `no_proxy` lists hosts reached directly (comma-separated, "*" for all).
    static Proxy fixed(std::string proxy_url, std::string no_proxy = {});

    // The proxy for requests of `scheme`, or an empty text for a direct connection.
    std::string const& for_scheme(std::string_view scheme) const;
    std::string const& no_proxy() const { return m_no_proxy; }

private:
    std::string m_http;
    std::string m_https;
    std::string m_no_proxy;
};

struct ClientOptions {
    // Time allowed to open the connection (TCP and TLS) of each hop.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Time allowed for the whole request: every hop, from connecting to the end of the body.
    std::optional<std::chrono::milliseconds> timeout;
    RedirectPolicy redirects;
    Proxy proxy { Proxy::from_environment() };
    std::optional<std::string> user_agent;
    // Trusted certificates (PEM) in place of the system's.
    std::optional<std::filesystem::path> ca_file;
    // Connect elsewhere than a URL names, in libcurl's CONNECT_TO form "host:port:connect-host:connect-port";
    // the URL, and so the TLS name check, stay as they are. Set by tests only, never from the environment.
    std::vector<std::string> connect_to;
};

// The defaults with time limits for a request to a server outside the program's control, so that a server that
// never answers, or drips its body, cannot hold a blocking-pool thread for ever: 10 s to connect (each hop) and
// 120 s for the whole exchange.
ClientOptions limited_client_options();

struct Request {
    std::string method { "GET" };
    std::string url;
    Headers headers;
    // Sent as is; a request without one sends no body (POST sends "Content-Length: 0").
    std::optional<std::string> body;
    // Called before each connection the request opens (never for a kept connection it reuses), before a byte
    // is sent; false fails the request as a request error.
    std::function<bool()> before_connect;
    // Once stopped, the exchange ends at libcurl's next look (about once a second while it waits) as a request
    // error, or a body error after the head; a request stopped before it starts sends nothing.
    std::stop_token stop;
};

// One connection kept open from one request to the next, for a caller that talks to one server often. Not
// safe to use from two threads at once: the caller guards it.
class KeptConnection {
public:
    KeptConnection();
    ~KeptConnection();
    KeptConnection(KeptConnection&&) noexcept;
    KeptConnection& operator=(KeptConnection&&) noexcept;

    // Closes the connection; the next request opens a new one.
    void close();

private:
    friend class Client;
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};

struct ResponseHead {
    int status { 0 };
    Headers headers;
    // The Content-Length the response declares, when it declares one and is not chunked.
    std::optional<std::uint64_t> content_length;
    // The URL that gave this response (after redirects), in normalised form.
    std::string url;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response : ResponseHead {
    std::string body;
    // Set when the body is larger than the cap given to `fetch`. When the declared length is above the cap
    // the body is not read (`body` stays empty); otherwise reading stops at the first byte past the cap and
    // `body` holds cap + 1 bytes.
    bool body_over_limit { false };
};

enum class Flow { Continue, Stop };

// What ended a failed exchange: a time-out (of connecting or of the whole exchange) or anything else.
enum class FailureCause { None, TimedOut, Other };

struct StreamHandlers {
    // Called once with the final response's head, before its body; Stop ends the exchange there.
    std::function<Flow(ResponseHead const&)> on_head;
    // Called with each piece of the body as it arrives; Stop ends the exchange there.
    std::function<Flow(std::string_view)> on_chunk;
};

class Client {
public:
    // Fails (kBuilderError) when the CA file cannot be read.
    static ErrorOr<Client> build(ClientOptions = {});

    // Sends the request and reads the whole body, or up to the cap when one is given (see Response).
    // With `cause`, it is set to what ended the exchange when it fails (None when it succeeds).
    ErrorOr<Response> fetch(Request const&, std::optional<std::uint64_t> max_body_bytes = {}, FailureCause* cause = nullptr) const;
    // Sends the request and hands the final response to `handlers` as it arrives. Returns its head once the
    // body has ended or a handler said Stop. An exception thrown by a handler ends the exchange and is
    // rethrown here.
    ErrorOr<ResponseHead> stream(Request const&, StreamHandlers const&, FailureCause* cause = nullptr) const;
    // The same over `kept`: its open connection is reused when it suits the request, and the connection the
    // request ends on stays open in it.
    ErrorOr<Response> fetch(KeptConnection& kept, Request const&, std::optional<std::uint64_t> max_body_bytes = {}, FailureCause* cause = nullptr) const;

    ClientOptions const& options() const { return m_options; }

private:
    ErrorOr<ResponseHead> exchange(KeptConnection*, Request const&, StreamHandlers const&, FailureCause*) const;
    ErrorOr<Response> fetch_body(KeptConnection*, Request const&, std::optional<std::uint64_t> max_body_bytes, FailureCause*) const;

    explicit Client(ClientOptions options)
        : m_options(std::move(options))
    {
    }
    ClientOptions m_options;
};

// Nothing for a status below 400; else kStatusError with "HTTP status client error (404 Not Found) for url
// (...)" for 400 to 499 and "HTTP status server error (...)" for 500 to 599 (the number alone when it has
// no reason phrase).
ErrorOr<void> check_status(ResponseHead const&);

}
