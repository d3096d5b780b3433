#include "modules/local_mcp/remote/upstream.h"

#include "config/application_config.h"
#include "modules/local_mcp/remote/event_stream.h"
#include "shared/http.h"
#include "shared/text.h"
#include "shared/url.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <functional>
#include <set>
#include <string_view>

namespace kestrin::modules::local_mcp::remote {

namespace http = shared::http;
using shared::async::Task;
using shared::json::Json;

namespace {

constexpr char kOfferedProtocolVersion[] = "2025-11-25";
constexpr std::array<std::string_view, 3> kAcceptedProtocolVersions { "2025-03-26", "2025-06-18", "2025-11-25" };
constexpr char kClientName[] = "Lumivox Desktop";

constexpr char kInvalidEndpoint[] = "Invalid MCP endpoint URL";
constexpr char kEndpointNotHttp[] = "MCP endpoint must be an HTTP(S) URL without user information or a fragment";
constexpr char kInvalidToken[] = "Invalid MCP bearer token";
constexpr char kClientFailed[] = "Could not initialize the MCP HTTP client";
constexpr char kEncodeFailed[] = "Could not encode MCP request";
constexpr char kRequestTooLarge[] = "MCP request is too large";
constexpr char kRequestTimedOut[] = "MCP request timed out";
constexpr char kConnectFailed[] = "Could not connect to the MCP server";
constexpr char kUnsupportedContentType[] = "Unsupported MCP response content type";
constexpr char kResponseTimedOut[] = "MCP response timed out";
constexpr char kReadFailed[] = "Could not read MCP response";
constexpr char kResponseTooLarge[] = "MCP response is too large";
constexpr char kInvalidResponse[] = "Invalid MCP response";
constexpr char kInvalidEvent[] = "Invalid MCP event";
constexpr char kStreamEnded[] = "MCP event stream ended without a response";
constexpr char kMismatch[] = "MCP response did not match the request";
constexpr char kNoResult[] = "MCP response did not contain a result";
constexpr char kNoProtocolVersion[] = "MCP server did not provide a protocol version";
constexpr char kUnsupportedProtocolVersion[] = "Unsupported MCP protocol version";
constexpr char kInvalidToolList[] = "Invalid MCP tool list";
constexpr char kInvalidToolDefinition[] = "Invalid MCP tool definition";
constexpr char kInvalidToolCursor[] = "Invalid MCP tool cursor";
constexpr char kRepeatedToolCursor[] = "MCP server repeated a tool cursor";
constexpr char kPageLimit[] = "MCP tool list exceeded the page limit";
constexpr char kCallNeedsNameAndArguments[] = "MCP call requires a tool name and an arguments object";
constexpr char kMethodNotFound[] = "Method not found";

Error failure(std::string_view text) { return Error::from_message(std::string(text)); }

ErrorOr<std::optional<std::string>> bearer_header(std::optional<std::string> const& token)
{
    if (!token || token->empty())
        return std::optional<std::string> {};
    auto value = fmt::format("Bearer {}", *token);
    if (!http::is_header_value(value))
        return failure(kInvalidToken);
    return std::optional<std::string> { std::move(value) };
}

// The result of a JSON-RPC response to the request `expected_id`.
ErrorOr<Json> rpc_result(Json const& message, std::uint64_t expected_id)
{
    if (!message.is_object())
        return failure(kMismatch);
    auto const version = message.find("jsonrpc");
    auto const id = message.find("id");
    if (version == message.end() || *version != "2.0" || id == message.end() || !id->is_number_unsigned()
        || id->get<std::uint64_t>() != expected_id)
        return failure(kMismatch);
    if (auto const error = message.find("error"); error != message.end() && error->is_object()) {
        auto const code = error->find("code");
        if (code != error->end() && code->is_number_unsigned())
            return failure(fmt::format("MCP server rejected the request (error {})", code->get<std::uint64_t>()));
        if (code != error->end() && code->is_number_integer())
            return failure(fmt::format("MCP server rejected the request (error {})", code->get<std::int64_t>()));
    }
    if (auto const result = message.find("result"); result != message.end() && result->is_object())
        return *result;
    return failure(kNoResult);
}

// Our reply to a request the server sent us (a JSON-RPC message with a method and an id that is not null), or
// nothing for any other message. We offer no capabilities: only a ping is answered with a result.
std::optional<Json> reply_to_server_request(Json const& message)
{
    auto const method = message.find("method");
    if (method == message.end() || !method->is_string())
        return std::nullopt;
    auto const id = message.find("id");
    if (id == message.end() || id->is_null())
        return std::nullopt;
    if (*method == "ping")
        return Json { { "jsonrpc", "2.0" }, { "id", *id }, { "result", Json::object() } };
    return Json { { "jsonrpc", "2.0" }, { "id", *id }, { "error", { { "code", -32601 }, { "message", kMethodNotFound } } } };
}

// Delivers our reply to a request of the server while its stream stays open; gives the failure text when the
// reply could not be delivered.
using ReplySender = std::function<std::optional<std::string>(Json const& reply)>;

// Reads the body of one response as its bytes arrive, looking for the answer to one request. An event stream
// keeps only its unfinished line and the current event's data; the server's own requests in it are answered
// through the sender, since the server waits for that before it answers ours.
class ResponseReader {
public:
    enum class Kind { Json, EventStream };

    ResponseReader(Kind kind, std::uint64_t expected_id, ReplySender send_reply)
        : m_kind(kind)
        , m_expected_id(expected_id)
        , m_send_reply(std::move(send_reply))
    {
    }

    // Stop once the answer was read or the reading failed.
    http::Flow feed(std::string_view chunk)
    {
        m_received += chunk.size();
        if (m_received > kMaxBodyBytes) {
            m_outcome = failure(kResponseTooLarge);
            return http::Flow::Stop;
        }
        if (m_kind == Kind::Json) {
            m_body.append(chunk);
            return http::Flow::Continue;
        }
        while (auto line = m_lines.next(chunk)) {
            take_line(*line);
            if (m_outcome)
                return http::Flow::Stop;
        }
        return http::Flow::Continue;
    }

    // The outcome once the body has ended.
    ErrorOr<Json> finish()
    {
        if (m_outcome)
            return std::move(*m_outcome);
        if (m_kind == Kind::EventStream)
            return failure(kStreamEnded);
        auto message = shared::json::parse(m_body);
        if (!message)
            return failure(kInvalidResponse);
        return rpc_result(*message, m_expected_id);
    }

private:
    void take_line(std::string_view line)
    {
        if (line.empty()) {
            end_event();
            return;
        }
        if (!line.starts_with("data:"))
            return;
        line.remove_prefix(5);
        if (line.starts_with(' '))
            line.remove_prefix(1);
        m_data.append(line);
        m_data.push_back('\n');
    }

    void end_event()
    {
        // The line feed after the last data line is not part of the data. An event whose data is then empty
        // carries no message: a server that can resume a stream opens it with such an event, holding only an id.
        if (!m_data.empty())
            m_data.pop_back();
        if (m_data.empty())
            return;
        auto message = shared::json::parse(m_data);
        m_data.clear();
        if (!message) {
            m_outcome = failure(kInvalidEvent);
            return;
        }
        if (!message->is_object())
            return;
        if (auto reply = reply_to_server_request(*message)) {
            // Past the limit a request goes unanswered, as notifications do.
            if (m_replies_sent == kMaxServerRequests)
                return;
            ++m_replies_sent;
            if (auto failed = m_send_reply(*reply))
                m_outcome = failure(*failed);
            return;
        }
        auto const id = message->find("id");
        if (id == message->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() != m_expected_id)
            return;
        m_outcome = rpc_result(*message, m_expected_id);
    }

    Kind m_kind;
    std::uint64_t m_expected_id;
    ReplySender m_send_reply;
    std::size_t m_replies_sent { 0 };
    std::size_t m_received { 0 };
    std::string m_body; // of a JSON answer
    EventStreamLines m_lines;
    std::string m_data;
    std::optional<ErrorOr<Json>> m_outcome;
};

// The reader the response's content type asks for.
ErrorOr<ResponseReader> read_response(http::ResponseHead const& head, std::uint64_t expected_id, ReplySender send_reply)
{
    auto const content_type = head.header("Content-Type");
    if (!content_type)
        return failure(kUnsupportedContentType);
    bool const visible = std::all_of(content_type->begin(), content_type->end(), [](char c) {
        return c == '\t' || (c >= 0x20 && c < 0x7F);
    });
    if (!visible)
        return failure(kUnsupportedContentType);
    auto const media_type = shared::text::ascii_lower(shared::text::trim(content_type->substr(0, content_type->find(';'))));
    if (media_type == "text/event-stream")
        return ResponseReader(ResponseReader::Kind::EventStream, expected_id, std::move(send_reply));
    if (media_type == "application/json")
        return ResponseReader(ResponseReader::Kind::Json, expected_id, std::move(send_reply));
    return failure(kUnsupportedContentType);
}

// What one POST gave: a failure text, or the response's headers and the answer (null when not read).
struct Exchanged {
    std::optional<std::string> failure;
    http::Headers headers;
    Json result;
};

// The failure text of a POST that got no answer, or of one whose status is not a success; nothing when the
// head said 2xx. The body is not read.
std::optional<std::string> post_failure(ErrorOr<http::ResponseHead> const& head, http::FailureCause cause)
{
    if (!head)
        return cause == http::FailureCause::TimedOut ? kRequestTimedOut : kConnectFailed;
    if (head->status < 200 || head->status > 299)
        return fmt::format("MCP server returned HTTP {}", head->status);
    return std::nullopt;
}

// POSTs our reply to a server's request, with the request's credential and session headers (and the session the
// response's head gave, when the request was the initialize that opens it), within what is left of the
// exchange's time.
std::optional<std::string> send_reply(http::Client const& client, http::Request const& request, http::Headers const& response_headers,
    std::chrono::steady_clock::time_point deadline, Json const& reply)
{
    auto options = client.options();
    if (options.timeout) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return kRequestTimedOut;
        options.timeout = left;
    }
    auto reply_client = http::Client::build(std::move(options));
    if (!reply_client)
        return kClientFailed;
    auto post = request;
    post.body = shared::json::dump_compact(reply);
    if (!http::find_header(post.headers, "mcp-session-id")) {
        if (auto const session = http::find_header(response_headers, "mcp-session-id"))
            post.headers.push_back({ "mcp-session-id", std::string(*session) });
    }
    http::StreamHandlers handlers;
    handlers.on_head = [](http::ResponseHead const&) { return http::Flow::Stop; };
    auto cause = http::FailureCause::None;
    auto const head = reply_client->stream(post, handlers, &cause);
    return post_failure(head, cause);
}

// Runs on the blocking pool: sends the request and, with an expected id, reads the answer to it.
Exchanged exchange(http::Client const& client, http::Request const& request, std::optional<std::uint64_t> expected_id)
{
    auto const deadline = client.options().timeout ? std::chrono::steady_clock::now() + *client.options().timeout
                                                   : std::chrono::steady_clock::time_point::max();
    Exchanged outcome;
    std::optional<ResponseReader> reader;
    http::StreamHandlers handlers;
    handlers.on_head = [&](http::ResponseHead const& head) {
        if (head.status < 200 || head.status > 299) {
            outcome.failure = fmt::format("MCP server returned HTTP {}", head.status);
            return http::Flow::Stop;
        }
        outcome.headers = head.headers;
        if (!expected_id)
            return http::Flow::Stop;
        auto opened = read_response(head, *expected_id,
            [&](Json const& reply) { return send_reply(client, request, outcome.headers, deadline, reply); });
        if (!opened) {
            outcome.failure = std::move(opened.error().message);
            return http::Flow::Stop;
        }
        reader.emplace(std::move(*opened));
        return http::Flow::Continue;
    };
    handlers.on_chunk = [&](std::string_view chunk) { return reader ? reader->feed(chunk) : http::Flow::Stop; };

    auto cause = http::FailureCause::None;
    auto head = client.stream(request, handlers, &cause);
    if (!head) {
        bool const timed_out = cause == http::FailureCause::TimedOut;
        if (head.error().code == http::kBodyError)
            outcome.failure = timed_out ? kResponseTimedOut : kReadFailed;
        else
            outcome.failure = timed_out ? kRequestTimedOut : kConnectFailed;
        return outcome;
    }
    if (outcome.failure || !reader)
        return outcome;
    auto result = reader->finish();
    if (!result)
        outcome.failure = std::move(result.error().message);
    else
        outcome.result = std::move(*result);
    return outcome;
}

}

struct Upstream::Impl {
    shared::url::Url endpoint;
    http::Client client;
    http::Client close_client; // the same settings with the session close's shorter limit
    // Sensitive: never logged or shown.
    std::optional<std::string> authorization;
    std::optional<std::string> session_id;
    std::optional<std::string> protocol_version;
    std::atomic<std::uint64_t> next_request_id { 2 };

    // A request to the endpoint with the credential and the session's headers that are known so far.
    http::Request http_request(std::string method) const
    {
        http::Request request { .method = std::move(method), .url = endpoint.href() };
        if (authorization)
            request.headers.push_back({ "Authorization", *authorization });
        if (session_id)
            request.headers.push_back({ "mcp-session-id", *session_id });
        if (protocol_version)
            request.headers.push_back({ "mcp-protocol-version", *protocol_version });
        return request;
    }
};

bool is_loopback_host(std::optional<std::string> const& host)
{
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

Upstream::Upstream(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}
Upstream::Upstream(Upstream&&) noexcept = default;
Upstream& Upstream::operator=(Upstream&&) noexcept = default;
Upstream::~Upstream() = default;

std::optional<std::string> const& Upstream::session_id() const { return m_impl->session_id; }
std::optional<std::string> const& Upstream::protocol_version() const { return m_impl->protocol_version; }

namespace {

struct Reply {
    http::Headers headers;
    Json result;
};

// POSTs one message; with an expected id, reads the answer to it.
Task<ErrorOr<Reply>> send_message(Upstream::Impl& upstream, Json message, std::optional<std::uint64_t> expected_id)
{
    std::string body;
    try {
        body = shared::json::dump_compact(message);
    } catch (std::exception const&) {
        co_return failure(kEncodeFailed);
    }
    if (body.size() > kMaxBodyBytes)
        co_return failure(kRequestTooLarge);
    // An abandoned operation sends nothing more; its failure reaches no one.
    if (co_await shared::async::cancelled())
        co_return failure(kConnectFailed);
    auto request = upstream.http_request("POST");
    request.headers.push_back({ "Content-Type", "application/json" });
    request.headers.push_back({ "Accept", "application/json, text/event-stream" });
    request.body = std::move(body);
    auto outcome = co_await shared::async::spawn_blocking(
        [client = upstream.client, request = std::move(request), expected_id](std::stop_token stop) mutable {
            request.stop = std::move(stop);
            return exchange(client, request, expected_id);
        });
    if (outcome.failure)
        co_return failure(*outcome.failure);
    co_return Reply { std::move(outcome.headers), std::move(outcome.result) };
}

Task<ErrorOr<Json>> request(Upstream::Impl& upstream, std::string method, Json params)
{
    auto const id = upstream.next_request_id.fetch_add(1);
    Json message = { { "jsonrpc", "2.0" }, { "id", id }, { "method", std::move(method) }, { "params", std::move(params) } };
    CO_TRY_ASSIGN(auto reply, co_await send_message(upstream, std::move(message), id));
    co_return std::move(reply.result);
}

bool is_tool_definition(Json const& tool)
{
    if (!tool.is_object())
        return false;
    auto const name = tool.find("name");
    auto const schema = tool.find("inputSchema");
    return name != tool.end() && name->is_string() && !name->get_ref<std::string const&>().empty()
        && schema != tool.end() && schema->is_object();
}

}

Task<ErrorOr<Upstream>> initialize(std::string endpoint, std::optional<std::string> token, Settings settings)
{
    auto parsed = shared::url::Url::parse(endpoint);
    if (!parsed)
        co_return failure(kInvalidEndpoint);
    bool const http_scheme = parsed->scheme() == "http" || parsed->scheme() == "https";
    if (!http_scheme || !parsed->host() || parsed->host()->empty() || !parsed->username().empty()
        || !parsed->password().empty() || parsed->fragment())
        co_return failure(kEndpointNotHttp);
    auto authorization = bearer_header(token);
    if (!authorization)
        co_return std::unexpected(std::move(authorization).error());

    http::ClientOptions options;
    options.connect_timeout = settings.connect_timeout;
    options.timeout = settings.exchange_timeout;
    options.redirects.mode = http::RedirectMode::None;
    options.ca_file = settings.ca_file;
    if (is_loopback_host(parsed->host()))
        options.proxy = http::Proxy::none();
    else
        options.proxy = http::Proxy::from_environment(settings.environment ? *settings.environment : shared::env::process_environment());
    auto client = http::Client::build(options);
    options.timeout = settings.close_timeout;
    auto close_client = http::Client::build(options);
    if (!client || !close_client)
        co_return failure(kClientFailed);

    auto impl = std::make_unique<Upstream::Impl>(std::move(*parsed), std::move(*client), std::move(*close_client), std::move(*authorization));
    Json initialize_message = {
        { "jsonrpc", "2.0" },
        { "id", 1 },
        { "method", "initialize" },
        { "params",
            { { "protocolVersion", kOfferedProtocolVersion },
                { "capabilities", Json::object() },
                { "clientInfo", { { "name", kClientName }, { "version", std::string(config::kVersion) } } } } },
    };
    CO_TRY_ASSIGN(auto reply, co_await send_message(*impl, std::move(initialize_message), 1));
    if (auto const session = http::find_header(reply.headers, "mcp-session-id"))
        impl->session_id = std::string(*session);
    auto const version = reply.result.find("protocolVersion");
    if (version == reply.result.end() || !version->is_string())
        co_return failure(kNoProtocolVersion);
    auto const& chosen = version->get_ref<std::string const&>();
    if (std::ranges::find(kAcceptedProtocolVersions, chosen) == kAcceptedProtocolVersions.end())
        co_return failure(kUnsupportedProtocolVersion);
    impl->protocol_version = chosen;

    Upstream upstream(std::move(impl));
    auto notified = co_await send_message(upstream.impl(), Json { { "jsonrpc", "2.0" }, { "method", "notifications/initialized" } }, std::nullopt);
    if (!notified) {
        co_await close_session(upstream);
        co_return std::unexpected(std::move(notified).error());
    }
    co_return std::move(upstream);
}

Task<ErrorOr<std::vector<Json>>> list_tools(Upstream& upstream)
{
    std::vector<Json> tools;
    std::set<std::string, std::less<>> seen_cursors;
    Json params = Json::object();
    for (std::size_t pages = 0;; ++pages) {
        if (pages == kMaxToolPages)
            co_return failure(kPageLimit);
        CO_TRY_ASSIGN(auto result, co_await request(upstream.impl(), "tools/list", params));
        auto const listed = result.find("tools");
        if (listed == result.end() || !listed->is_array())
            co_return failure(kInvalidToolList);
        for (auto const& tool : *listed) {
            if (!is_tool_definition(tool))
                co_return failure(kInvalidToolDefinition);
            tools.push_back(tool);
        }
        auto const cursor = result.find("nextCursor");
        if (cursor == result.end() || cursor->is_null() || (cursor->is_string() && cursor->get_ref<std::string const&>().empty()))
            co_return tools;
        if (!cursor->is_string())
            co_return failure(kInvalidToolCursor);
        if (!seen_cursors.insert(cursor->get<std::string>()).second)
            co_return failure(kRepeatedToolCursor);
        params = Json { { "cursor", *cursor } };
    }
}

Task<ErrorOr<Json>> call_tool(Upstream& upstream, std::string name, Json arguments)
{
    if (name.empty() || !arguments.is_object())
        co_return failure(kCallNeedsNameAndArguments);
    co_return co_await request(upstream.impl(), "tools/call", Json { { "name", std::move(name) }, { "arguments", std::move(arguments) } });
}

Task<void> close_session(Upstream& upstream)
{
    auto const& impl = upstream.impl();
    if (!impl.session_id || co_await shared::async::cancelled())
        co_return;
    try {
        co_await shared::async::spawn_blocking([client = impl.close_client, request = impl.http_request("DELETE")] {
            // The outcome does not matter: the server forgets the session either way in time.
            (void)client.stream(request, {});
        });
    } catch (std::exception const&) {
    }
}

}
