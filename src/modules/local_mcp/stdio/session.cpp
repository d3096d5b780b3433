#include "modules/local_mcp/stdio/session.h"

#include "config/application_config.h"
#include "modules/local_mcp/stdio/supervisor.h"

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <limits>
#include <set>

namespace kestrin::modules::local_mcp::stdio {

namespace asio = shared::async::asio;
using shared::json::Json;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClientName = "Lumivox Desktop";
constexpr std::string_view kProtocolVersion = "2025-11-25";
constexpr std::array<std::string_view, 4> kAcceptedVersions = { "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25" };
constexpr auto kPumpGrace = 120ms;

StdioRequestError code_of(Error const& error) { return StdioRequestError::code(error.code); }

std::string_view trim_ascii(std::string_view text)
{
    constexpr std::string_view white = " \t\n\f\r";
    auto start = text.find_first_not_of(white);
    if (start == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(white);
    return text.substr(start, end - start + 1);
}

bool is_id(Json const& value, std::uint64_t expected)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() == expected;
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) == expected;
    return false;
}

std::optional<std::int64_t> error_code_of(Json const& error)
{
    auto code = error.find("code");
    if (code == error.end() || !code->is_number_integer())
        return std::nullopt;
    if (code->is_number_unsigned()) {
        auto value = code->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    return code->get<std::int64_t>();
}

Json request_frame(std::uint64_t id, std::string_view method, Json params)
{
    return Json { { "id", id }, { "jsonrpc", "2.0" }, { "method", method }, { "params", std::move(params) } };
}

ErrorOr<std::string> encode(Json const& value)
{
    std::string text;
    try {
        text = shared::json::dump_compact(value);
    } catch (...) {
        return launch_error("stdio_encode_failed");
    }
    if (text.size() > kMaxFrameBytes)
        return launch_error("stdio_message_too_large");
    text.push_back('\n');
    return text;
}

}

StdioSession::StdioSession(asio::any_io_executor executor, StdioLaunchSpec launch, std::unique_ptr<process::SpawnedChild> child,
    SharedSecrets secrets, StderrPump pump)
    : last_used(Clock::now())
    , m_executor(std::move(executor))
    , m_launch(std::move(launch))
    , m_child(std::move(child))
    , m_writer(m_child->take_stdin())
    , m_reader(m_child->take_stdout())
    , m_secrets(std::move(secrets))
    , m_stderr_pump(std::move(pump))
{
}

StdioSession::~StdioSession()
{
    // A session dropped without shutdown: the child's end of life kills its group.
    m_stderr_pump.stop();
}

shared::async::Task<ErrorOr<void, StdioSession::WriteFailure>> StdioSession::write_bytes(std::string bytes)
{
    if (!m_writer || !m_writer->is_open() || co_await shared::async::cancelled())
        co_return std::unexpected(WriteFailure::NothingWritten);
    auto [error, written] = co_await m_writer->async_write_some(asio::buffer(bytes), shared::async::use_tuple);
    if (error || written == 0)
        co_return std::unexpected(WriteFailure::NothingWritten);
    if (written < bytes.size()) {
        auto [rest_error, rest] = co_await asio::async_write(*m_writer, asio::buffer(bytes.data() + written, bytes.size() - written), shared::async::use_tuple);
        if (rest_error)
            co_return std::unexpected(WriteFailure::PartlyWritten);
    }
    co_return ErrorOr<void, WriteFailure> {};
}

shared::async::Task<ErrorOr<void>> StdioSession::write_frame(Json const& value)
{
    CO_TRY_ASSIGN(auto bytes, encode(value));
    auto written = co_await write_bytes(std::move(bytes));
    if (!written)
        co_return launch_error("stdio_io_error");
    co_return ErrorOr<void> {};
}

shared::async::Task<ErrorOr<std::string>> StdioSession::read_line()
{
    if (!m_reader)
        co_return launch_error("stdio_io_error");
    std::string line;
    bool any = false;
    for (;;) {
        if (m_buffer_start < m_buffer_end) {
            any = true;
            std::string_view pending(m_buffer.data() + m_buffer_start, m_buffer_end - m_buffer_start);
            auto newline = pending.find('\n');
            auto part = pending.substr(0, newline);
            // One byte beyond the limit may still be the carriage return before the line feed.
            if (line.size() + part.size() > kMaxFrameBytes + 1)
                co_return launch_error("stdio_message_too_large");
            line.append(part);
            if (newline != std::string_view::npos) {
                m_buffer_start += newline + 1;
                if (line.ends_with('\r'))
                    line.pop_back();
                if (line.size() > kMaxFrameBytes)
                    co_return launch_error("stdio_message_too_large");
                co_return line;
            }
            m_buffer_start = m_buffer_end;
        }
        // A give-up that came while no operation of ours was under way (one had just completed) cancelled none.
        if (co_await shared::async::cancelled())
            co_return launch_error("stdio_io_error");
        auto [error, count] = co_await m_reader->async_read_some(asio::buffer(m_buffer), shared::async::use_tuple);
        m_buffer_start = 0;
        m_buffer_end = count;
        if (count > 0)
            continue;
        if (error == asio::error::eof) {
            if (!any)
                co_return launch_error("stdio_eof");
            if (line.ends_with('\r'))
                line.pop_back();
            if (line.size() > kMaxFrameBytes)
                co_return launch_error("stdio_message_too_large");
            co_return line;
        }
        co_return launch_error("stdio_io_error");
    }
}

shared::async::Task<RequestResult<Json>> StdioSession::read_response(std::uint64_t id)
{
    for (std::size_t round = 0; round < kMaxFramesPerResponse; ++round) {
        auto line = co_await read_line();
        if (!line)
            co_return std::unexpected(code_of(line.error()));
        auto text = trim_ascii(*line);
        if (text.empty())
            continue;
        auto parsed = shared::json::parse(text);
        // Sound JSON nested deeper than we build still says at its top level whether it is a request of the server,
        // which is answered like any other, or the awaited answer.
        bool const too_deep = !parsed && parsed.error().code == shared::json::kNestedTooDeep;
        if (too_deep)
            parsed = shared::json::parse_members(text, { "id", "method" });
        if (!parsed || !parsed->is_object())
            continue;
        auto const& message = *parsed;

        if (auto method = message.find("method"); method != message.end() && method->is_string()) {
            auto request_id = message.find("id");
            if (request_id == message.end() || request_id->is_null())
                continue;
            Json reply;
            if (method->get<std::string>() == "ping")
                reply = Json { { "id", *request_id }, { "jsonrpc", "2.0" }, { "result", Json::object() } };
            else
                reply = Json { { "error", { { "code", -32601 }, { "message", "Method not found" } } }, { "id", *request_id }, { "jsonrpc", "2.0" } };
            auto written = co_await write_frame(reply);
            if (!written)
                co_return std::unexpected(code_of(written.error()));
            continue;
        }

        auto message_id = message.find("id");
        if (message_id == message.end() || !is_id(*message_id, id))
            continue;
        // Waiting on would only run out the caller's time: this was the answer, and it cannot be read.
        if (too_deep)
            co_return std::unexpected(StdioRequestError::code("stdio_invalid_response"));
        auto version = message.find("jsonrpc");
        if (version == message.end() || !version->is_string() || version->get<std::string>() != "2.0")
            co_return std::unexpected(StdioRequestError::code("stdio_invalid_response"));
        if (auto error = message.find("error"); error != message.end() && error->is_object()) {
            if (auto code = error_code_of(*error)) {
                auto text_of_message = error->find("message");
                std::string detail = text_of_message != error->end() && text_of_message->is_string() ? text_of_message->get<std::string>() : "MCP server rejected request";
                auto shown = scrub_stderr_line("error " + std::to_string(*code) + ": " + detail, *m_secrets);
                co_return std::unexpected(StdioRequestError::rpc(shown.value_or("error " + std::to_string(*code))));
            }
        }
        if (auto result = message.find("result"); result != message.end() && result->is_object())
            co_return *result;
        co_return std::unexpected(StdioRequestError::code("stdio_invalid_response"));
    }
    co_return std::unexpected(StdioRequestError::code("stdio_too_many_frames"));
}

shared::async::Task<RequestResult<Json>> StdioSession::request(std::string method, Json params)
{
    auto id = m_next_id;
    if (m_next_id != std::numeric_limits<std::uint64_t>::max())
        ++m_next_id;
    auto bytes = encode(request_frame(id, method, std::move(params)));
    if (!bytes)
        co_return std::unexpected(code_of(bytes.error()));
    auto written = co_await write_bytes(std::move(*bytes));
    if (!written) {
        if (written.error() == WriteFailure::NothingWritten)
            co_return std::unexpected(StdioRequestError::io());
        co_return std::unexpected(StdioRequestError::code("stdio_io_error"));
    }
    co_return co_await read_response(id);
}

shared::async::Task<ErrorOr<void>> StdioSession::initialize()
{
    Json params {
        { "capabilities", Json::object() },
        { "clientInfo", { { "name", kClientName }, { "version", config::kVersion } } },
        { "protocolVersion", kProtocolVersion },
    };
    CO_TRY(co_await write_frame(request_frame(1, "initialize", std::move(params))));
    auto response = co_await read_response(1);
    if (!response)
        co_return launch_error("stdio_handshake_failed");
    auto version = response->find("protocolVersion");
    if (version == response->end() || !version->is_string())
        co_return launch_error("stdio_handshake_failed");
    if (std::ranges::find(kAcceptedVersions, version->get<std::string>()) == kAcceptedVersions.end())
        co_return launch_error("stdio_unsupported_protocol");
    CO_TRY(co_await write_frame(Json { { "jsonrpc", "2.0" }, { "method", "notifications/initialized" } }));
    co_return ErrorOr<void> {};
}

shared::async::Task<ErrorOr<std::vector<Json>>> StdioSession::list_tools()
{
    std::vector<Json> tools;
    std::set<std::string> seen_cursors;
    Json params = Json::object();
    for (std::size_t page = 0;; ++page) {
        if (page == kMaxToolPages)
            co_return launch_error("stdio_tool_page_limit_exceeded");
        auto result = co_await request("tools/list", params);
        if (!result) {
            switch (result.error().kind) {
            case StdioRequestError::Kind::Io:
                co_return launch_error("stdio_io_error");
            case StdioRequestError::Kind::Rpc:
                co_return launch_error("stdio_invalid_tool_list");
            case StdioRequestError::Kind::Code:
                co_return launch_error(result.error().text);
            }
        }
        auto listed = result->find("tools");
        if (listed == result->end() || !listed->is_array())
            co_return launch_error("stdio_invalid_tool_list");
        for (auto const& tool : *listed) {
            auto name = tool.is_object() ? tool.find("name") : tool.end();
            auto schema = tool.is_object() ? tool.find("inputSchema") : tool.end();
            bool valid = tool.is_object() && name != tool.end() && name->is_string() && !name->get<std::string>().empty()
                && schema != tool.end() && schema->is_object();
            if (!valid)
                co_return launch_error("stdio_invalid_tool_definition");
            tools.push_back(tool);
        }
        auto cursor = result->find("nextCursor");
        if (cursor == result->end() || cursor->is_null() || (cursor->is_string() && cursor->get<std::string>().empty()))
            co_return tools;
        if (!cursor->is_string())
            co_return launch_error("stdio_invalid_tool_cursor");
        if (!seen_cursors.insert(cursor->get<std::string>()).second)
            co_return launch_error("stdio_repeated_tool_cursor");
        params = Json { { "cursor", *cursor } };
    }
}

shared::async::Task<RequestResult<Json>> StdioSession::call_tool(std::string name, Json arguments)
{
    Json params { { "arguments", arguments.is_object() ? std::move(arguments) : Json::object() }, { "name", std::move(name) } };
    co_return co_await request("tools/call", std::move(params));
}

shared::async::Task<void> StdioSession::shutdown()
{
    if (m_writer) {
        boost::system::error_code ignored;
        m_writer->close(ignored);
    }
    co_await m_child->terminate();
    co_await m_stderr_pump.finish(kPumpGrace);
}

shared::async::Task<ErrorOr<std::unique_ptr<StdioSession>>> start_session(asio::any_io_executor executor, StdioLaunchSpec launch,
    SharedStderrRing ring, std::optional<SessionRegistration> registration)
{
    CO_TRY_ASSIGN(auto executable, process::resolve_executable(launch.command));
    // The automaton can be heavy for large values, and every other session on the runtime would wait for it. The
    // frame outlives the job: the await lasts until it returns.
    auto secrets = co_await shared::async::spawn_blocking([&env = launch.env] { return make_redaction_secrets(env); });
    // A give-up that came meanwhile cancelled no operation of ours; a server started now would be waited for.
    if (co_await shared::async::cancelled())
        co_return launch_error("stdio_handshake_timeout");
    CO_TRY_ASSIGN(auto child, process::spawn_process_tree(executor, executable, launch.args, launch.env));
    if (registration) {
        bool accepted = registration->supervisor->try_register_active_killer(registration->connection_id, registration->generation,
            child->registration(), child->killer());
        if (!accepted) {
            co_await child->terminate();
            co_return launch_error("desktop_mcp_unavailable");
        }
    }
    auto pump = pump_stderr(executor, std::move(*child->take_stderr()), std::move(ring), secrets);
    auto session = std::make_unique<StdioSession>(executor, std::move(launch), std::move(child), std::move(secrets), std::move(pump));
    auto initialized = co_await session->initialize();
    if (!initialized) {
        co_await session->shutdown();
        co_return std::unexpected(initialized.error());
    }
    co_return session;
}

}
