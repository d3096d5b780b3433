#include "shared/http.h"

#include <algorithm>
#include <curl/curl.h>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace kestrin::shared::http {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool is_token(std::string_view text)
{
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || kSymbols.find(c) != std::string_view::npos;
    });
}

Error make_error(char const* code, std::string_view kind, std::optional<std::string_view> url)
{
    if (!url)
        return Error::with_code(code, std::string(kind));
    return Error::with_code(code, fmt::format("{} for url ({})", kind, *url));
}

constexpr std::string_view kBuilderText = "builder error";
constexpr std::string_view kRequestText = "error sending request";
constexpr std::string_view kRedirectText = "error following redirect";
constexpr std::string_view kBodyText = "error decoding response body";

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool is_followed_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(url::Url const& a, url::Url const& b)
{
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_default() == b.port_or_default();
}

std::optional<std::uint64_t> declared_length(Headers const& headers)
{
    if (find_header(headers, "Transfer-Encoding"))
        return std::nullopt;
    auto value = find_header(headers, "Content-Length");
    if (!value || value->empty() || value->size() > 19)
        return std::nullopt;
    std::uint64_t length = 0;
    for (char c : *value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

void ensure_curl_initialised()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Asks the request's hook before each new connection is made; libcurl calls it for no reused connection.
int on_new_socket(void* user, curl_socket_t, curlsocktype purpose)
{
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKOPT_OK;
    try {
        return (*static_cast<std::function<bool()> const*>(user))() ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
    } catch (...) {
        return CURL_SOCKOPT_ERROR;
    }
}

// libcurl creates its sockets without close-on-exec; a child started meanwhile would inherit them.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address)
{
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Ends the transfer once the request's stop token is stopped.
int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::stop_token const*>(stop)->stop_requested() ? 1 : 0;
}

// One request/response exchange with libcurl; redirects are reported, not followed.
struct Exchange {
    CURL* easy { nullptr };
    StreamHandlers const* handlers { nullptr };
    bool report_redirects { true };
    std::string url;

    ResponseHead head;
    bool head_delivered { false };
    bool stopped { false };
    std::optional<url::Url> redirect_target;
    long redirect_status { 0 };

    // An exception thrown by a handler must not unwind through libcurl; it is carried past it instead.
    std::exception_ptr failure;

    static size_t on_header(char* data, size_t size, size_t count, void* user)
    {
        auto& self = *static_cast<Exchange*>(user);
        size_t const length = size * count;
        try {
            return self.header_line(std::string_view(data, length)) ? length : 0;
        } catch (...) {
            self.failure = std::current_exception();
            return 0;
        }
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user)
    {
        auto& self = *static_cast<Exchange*>(user);
        size_t const length = size * count;
        if (self.stopped || self.redirect_target)
            return 0;
        try {
            if (self.handlers->on_chunk && self.handlers->on_chunk(std::string_view(data, length)) == Flow::Stop) {
                self.stopped = true;
                return 0;
            }
        } catch (...) {
            self.failure = std::current_exception();
            return 0;
        }
        return length;
    }

    // The Location header resolved against this exchange's URL.
    std::optional<url::Url> resolve_location() const
    {
        auto location = find_header(head.headers, "Location");
        if (!location || location->empty())
            return std::nullopt;
        std::unique_ptr<CURLU, UrlDeleter> resolver(curl_url());
        if (!resolver || curl_url_set(resolver.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
            return std::nullopt;
        auto const flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;
        if (curl_url_set(resolver.get(), CURLUPART_URL, std::string(*location).c_str(), flags) != CURLUE_OK)
            return std::nullopt;
        char* resolved = nullptr;
        if (curl_url_get(resolver.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK)
            return std::nullopt;
        auto parsed = url::Url::parse(resolved);
        curl_free(resolved);
        if (!parsed)
            return std::nullopt;
        return std::move(*parsed);
    }

    // False aborts the transfer.
    bool header_line(std::string_view line)
    {
        if (head_delivered)
            return true; // trailers
        if (line.starts_with("HTTP/")) {
            head.headers.clear();
            return true;
        }
        auto const text = trim_blanks(line);
        if (!text.empty()) {
            if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
                head.headers.back().value += ' ';
                head.headers.back().value += text;
                return true;
            }
            auto colon = text.find(':');
            if (colon == std::string_view::npos)
                return true;
            head.headers.push_back(Header { std::string(trim_blanks(text.substr(0, colon))),
                std::string(trim_blanks(text.substr(colon + 1))) });
            return true;
        }

        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200)
            return true; // an interim response; the real one follows
        head.status = static_cast<int>(status);
        head.url = url;
        head.content_length = declared_length(head.headers);
        if (report_redirects && is_followed_redirect(status)) {
            // A Location that does not make a URL leaves the redirect response as the answer.
            if (auto target = resolve_location()) {
                redirect_target = std::move(*target);
                redirect_status = status;
                return false;
            }
        }
        head_delivered = true;
        if (handlers->on_head && handlers->on_head(head) == Flow::Stop) {
            stopped = true;
            return false;
        }
        return true;
    }
};

}

// Never a line break, so nothing can be smuggled into the head.
bool is_header_value(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

std::optional<std::string_view> find_header(Headers const& headers, std::string_view name)
{
    for (auto const& header : headers) {
        if (equals_ignoring_ascii_case(header.name, name))
            return std::string_view(header.value);
    }
    return std::nullopt;
}

std::optional<std::string_view> reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
    }
}

std::string status_text(int status)
{
    return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

ErrorOr<void> check_status(ResponseHead const& head)
{
    if (head.status < 400 || head.status > 599)
        return {};
    auto const* kind = head.status < 500 ? "HTTP status client error" : "HTTP status server error";
    auto reason = reason_phrase(head.status);
    auto status = reason ? fmt::format("{} {}", head.status, *reason) : std::to_string(head.status);
    return Error::with_code(kStatusError, fmt::format("{} ({}) for url ({})", kind, status, head.url));
}

Proxy Proxy::from_environment(env::Environment const& environment)
{
    auto read = [&](char const* lower, char const* upper) {
        auto value = environment.get(lower);
        if (!value || value->empty())
            value = environment.get(upper);
        return value.value_or(std::string {});
    };
    Proxy proxy;
    auto const all = read("all_proxy", "ALL_PROXY");
    proxy.m_http = read("http_proxy", "HTTP_PROXY");
    proxy.m_https = read("https_proxy", "HTTPS_PROXY");
    if (proxy.m_http.empty())
        proxy.m_http = all;
    if (proxy.m_https.empty())
        proxy.m_https = all;
    proxy.m_no_proxy = read("no_proxy", "NO_PROXY");
    return proxy;
}

Proxy Proxy::none()
{
    return Proxy {};
}

Proxy Proxy::fixed(std::string proxy_url, std::string no_proxy)
{
    Proxy proxy;
    proxy.m_http = proxy_url;
    proxy.m_https = std::move(proxy_url);
    proxy.m_no_proxy = std::move(no_proxy);
    return proxy;
}

std::string const& Proxy::for_scheme(std::string_view scheme) const
{
    return scheme == "https" ? m_https : m_http;
}

ClientOptions limited_client_options()
{
    ClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.timeout = std::chrono::seconds(120);
    return options;
}

ErrorOr<Client> Client::build(ClientOptions options)
{
    if (options.ca_file && ::access(options.ca_file->c_str(), R_OK) != 0)
        return Error::with_code(kBuilderError, std::string(kBuilderText));
    ensure_curl_initialised();
    return Client(std::move(options));
}

struct KeptConnection::Handle {
    std::unique_ptr<CURL, EasyDeleter> easy;
};

KeptConnection::KeptConnection() = default;
KeptConnection::~KeptConnection() = default;
KeptConnection::KeptConnection(KeptConnection&&) noexcept = default;
KeptConnection& KeptConnection::operator=(KeptConnection&&) noexcept = default;

void KeptConnection::close()
{
    m_handle.reset();
}

ErrorOr<ResponseHead> Client::stream(Request const& request, StreamHandlers const& handlers, FailureCause* cause) const
{
    return exchange(nullptr, request, handlers, cause);
}

ErrorOr<ResponseHead> Client::exchange(KeptConnection* kept, Request const& request, StreamHandlers const& handlers, FailureCause* cause) const
{
    FailureCause ignored = FailureCause::None;
    if (!cause)
        cause = &ignored;
    *cause = FailureCause::Other;
    auto parsed = url::Url::parse(request.url);
    if (!parsed)
        return make_error(kBuilderError, kBuilderText, std::nullopt);
    url::Url current = std::move(*parsed);
    if (!is_http_scheme(current.scheme()) || !is_token(request.method))
        return make_error(kBuilderError, kBuilderText, current.href());
    for (auto const& header : request.headers) {
        if (!is_token(header.name) || !is_header_value(header.value))
            return make_error(kBuilderError, kBuilderText, current.href());
    }

    auto const deadline = m_options.timeout ? std::chrono::steady_clock::now() + *m_options.timeout
                                            : std::chrono::steady_clock::time_point::max();
    std::string method = request.method;
    Headers headers = request.headers;
    std::optional<std::string> body = request.body;
    std::size_t visited = 1;

    while (true) {
        if (request.stop.stop_requested())
            return make_error(kRequestError, kRequestText, current.href());
        // A kept handle holds its connection between requests; its settings are made anew for each hop.
        std::unique_ptr<CURL, EasyDeleter> own;
        CURL* handle = nullptr;
        if (kept && kept->m_handle && kept->m_handle->easy) {
            handle = kept->m_handle->easy.get();
            curl_easy_reset(handle);
        } else {
            own.reset(curl_easy_init());
            handle = own.get();
            if (handle && kept) {
                kept->m_handle = std::make_unique<KeptConnection::Handle>();
                kept->m_handle->easy = std::move(own);
            }
        }
        if (!handle)
            return make_error(kBuilderError, kBuilderText, current.href());

        Exchange exchange;
        exchange.easy = handle;
        exchange.handlers = &handlers;
        exchange.report_redirects = m_options.redirects.mode == RedirectMode::Follow;
        exchange.url = current.href();

        curl_easy_setopt(handle, CURLOPT_URL, current.href().c_str());
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        // The path was normalised by our parser; libcurl must not squash it again.
        curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
        curl_easy_setopt(handle, CURLOPT_PROXY, m_options.proxy.for_scheme(current.scheme()).c_str());
        curl_easy_setopt(handle, CURLOPT_NOPROXY, m_options.proxy.no_proxy().c_str());
        if (m_options.ca_file)
            curl_easy_setopt(handle, CURLOPT_CAINFO, m_options.ca_file->c_str());
        std::unique_ptr<curl_slist, ListDeleter> connect_to;
        for (auto const& entry : m_options.connect_to)
            connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));
        if (connect_to)
            curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
        if (request.before_connect) {
            curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &on_new_socket);
            curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &request.before_connect);
        }
        if (request.stop.stop_possible()) {
            curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
            curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&request.stop));
        }
        if (m_options.user_agent)
            curl_easy_setopt(handle, CURLOPT_USERAGENT, m_options.user_agent->c_str());
        if (m_options.connect_timeout)
            curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout->count()));
        if (m_options.timeout) {
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (remaining.count() <= 0) {
                *cause = FailureCause::TimedOut;
                return make_error(kRequestError, kRequestText, current.href());
            }
            curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        }

        std::unique_ptr<curl_slist, ListDeleter> header_list;
        auto add_header = [&](std::string const& line) {
            header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
        };
        bool has_content_type = false;
        for (auto const& header : headers) {
            has_content_type = has_content_type || equals_ignoring_ascii_case(header.name, "Content-Type");
            // libcurl drops "Name:"; "Name;" is how it sends an empty value.
            add_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
        }
        // libcurl would otherwise add these on its own.
        add_header("Expect:");
        if (!has_content_type)
            add_header("Content-Type:");
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());

        if (method == "HEAD") {
            curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        } else if (body || method == "POST") {
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body ? body->data() : "");
            if (method != "POST")
                curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method != "GET") {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        CURLcode const result = curl_easy_perform(handle);
        if (exchange.failure)
            std::rethrow_exception(exchange.failure);

        if (!exchange.redirect_target) {
            if (exchange.stopped || (result == CURLE_OK && exchange.head_delivered)) {
                *cause = FailureCause::None;
                return std::move(exchange.head);
            }
            if (result == CURLE_OPERATION_TIMEDOUT)
                *cause = FailureCause::TimedOut;
            if (exchange.head_delivered)
                return make_error(kBodyError, kBodyText, current.href());
            return make_error(kRequestError, kRequestText, current.href());
        }

        auto target = std::move(*exchange.redirect_target);
        if (!is_http_scheme(target.scheme()))
            return make_error(kRedirectError, kRedirectText, target.href());
        if (visited > m_options.redirects.max_redirects)
            return make_error(kRedirectError, kRedirectText, current.href());
        if (m_options.redirects.allow && !m_options.redirects.allow(target, visited))
            return make_error(kRedirectError, kRedirectText, current.href());

        // 301, 302 and 303 turn the request into a GET without a body; 307 and 308 repeat it as it was.
        if (exchange.redirect_status <= 303) {
            body.reset();
            std::erase_if(headers, [](Header const& header) {
                return equals_ignoring_ascii_case(header.name, "Content-Type")
                    || equals_ignoring_ascii_case(header.name, "Content-Length")
                    || equals_ignoring_ascii_case(header.name, "Content-Encoding")
                    || equals_ignoring_ascii_case(header.name, "Transfer-Encoding");
            });
            if (method != "GET" && method != "HEAD")
                method = "GET";
        }
        // Credentials are for the origin they were given to.
        if (!same_origin(current, target)) {
            std::erase_if(headers, [](Header const& header) {
                return equals_ignoring_ascii_case(header.name, "Authorization")
                    || equals_ignoring_ascii_case(header.name, "Cookie")
                    || equals_ignoring_ascii_case(header.name, "Proxy-Authorization")
                    || equals_ignoring_ascii_case(header.name, "WWW-Authenticate");
            });
        }
        current = std::move(target);
        ++visited;
    }
}

ErrorOr<Response> Client::fetch(Request const& request, std::optional<std::uint64_t> max_body_bytes, FailureCause* cause) const
{
    return fetch_body(nullptr, request, max_body_bytes, cause);
}

ErrorOr<Response> Client::fetch(KeptConnection& kept, Request const& request, std::optional<std::uint64_t> max_body_bytes, FailureCause* cause) const
{
    return fetch_body(&kept, request, max_body_bytes, cause);
}

ErrorOr<Response> Client::fetch_body(KeptConnection* kept, Request const& request, std::optional<std::uint64_t> max_body_bytes, FailureCause* cause) const
{
    Response response;
    StreamHandlers handlers;
    handlers.on_head = [&](ResponseHead const& head) {
        if (max_body_bytes && head.content_length && *head.content_length > *max_body_bytes) {
            response.body_over_limit = true;
            return Flow::Stop;
        }
        return Flow::Continue;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        if (max_body_bytes && response.body.size() + chunk.size() > *max_body_bytes) {
            response.body.append(chunk.substr(0, *max_body_bytes + 1 - response.body.size()));
            response.body_over_limit = true;
            return Flow::Stop;
        }
        response.body.append(chunk);
        return Flow::Continue;
    };
    auto head = TRY(exchange(kept, request, handlers, cause));
    static_cast<ResponseHead&>(response) = std::move(head);
    return response;
}

}
