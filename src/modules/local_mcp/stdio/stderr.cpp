#include "modules/local_mcp/stdio/stderr.h"

#include "modules/local_mcp/feishu/sanitize.h"
#include "shared/process.h"
#include "shared/text.h"

#include <algorithm>
#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace kestrin::modules::local_mcp::stdio {

namespace asio = shared::async::asio;

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// The most bytes at the end of `text` that are a proper beginning of one of the secrets.
std::size_t partial_secret_at_end(std::string_view text, std::vector<std::string> const& secrets)
{
    std::size_t longest = 0;
    for (auto const& secret : secrets)
        longest = std::max(longest, feishu::secret_beginning_at_end(text, secret));
    return longest;
}

}

void StderrRing::push(std::string line)
{
    std::lock_guard lock(m_mutex);
    while (m_lines.size() >= kStderrRingLines)
        m_lines.pop_front();
    m_lines.push_back(std::move(line));
}

std::optional<std::string> StderrRing::latest() const
{
    std::lock_guard lock(m_mutex);
    if (m_lines.empty())
        return std::nullopt;
    return m_lines.back();
}

std::vector<std::string> StderrRing::lines() const
{
    std::lock_guard lock(m_mutex);
    return { m_lines.begin(), m_lines.end() };
}

void push_stderr_ring(StderrRing& ring, std::string line) { ring.push(std::move(line)); }

std::optional<std::string> latest_stderr_line(StderrRing const& ring) { return ring.latest(); }

std::vector<std::string> extract_redaction_secrets(Environment const& env)
{
    std::vector<std::string> secrets;
    for (auto const& [name, value] : env) {
        if (value.size() >= kMinSecretBytes)
            secrets.push_back(value);
    }
    std::ranges::stable_sort(secrets, std::greater<>(), &std::string::size);
    auto repeats = std::ranges::unique(secrets);
    secrets.erase(repeats.begin(), repeats.end());
    return secrets;
}

std::optional<std::string> scrub_stderr_line(std::string_view line, std::vector<std::string> const& secrets)
{
    auto trimmed = shared::text::trim(line);
    if (trimmed.empty())
        return std::nullopt;
    return feishu::sanitize_detail(feishu::redact_secrets(trimmed, secrets, kRedacted));
}

StderrLineSplitter::StderrLineSplitter(std::vector<std::string> secrets)
    : m_secrets(secrets)
    , m_redactor(std::move(secrets), std::string(kRedacted))
{
}

std::vector<std::string> StderrLineSplitter::feed(std::string_view chunk)
{
    std::vector<std::string> lines;
    for (auto const& piece : m_redactor.feed(chunk))
        take(piece, lines);
    return lines;
}

std::vector<std::string> StderrLineSplitter::finish()
{
    std::vector<std::string> lines;
    for (auto const& piece : m_redactor.finish())
        take(piece, lines);
    if (!m_line.empty())
        lines.push_back(take_line());
    return lines;
}

void StderrLineSplitter::take(feishu::SecretRedactor::Piece const& piece, std::vector<std::string>& lines)
{
    if (piece.kind == feishu::SecretRedactor::Kind::Replacement) {
        // A replacement is kept whole or not at all, so a line may pass the limit by its length.
        if (m_line.size() >= kStderrLineBytes)
            m_overflow = true;
        if (!m_overflow)
            m_line += piece.text;
        return;
    }
    std::string_view chunk = piece.text;
    while (!chunk.empty()) {
        auto newline = chunk.find('\n');
        auto segment = chunk.substr(0, newline);
        if (!m_overflow) {
            std::size_t room = kStderrLineBytes - std::min(m_line.size(), kStderrLineBytes);
            m_line.append(segment.substr(0, room));
            if (segment.size() > room)
                m_overflow = true;
        }
        if (newline == std::string_view::npos)
            break;
        lines.push_back(take_line());
        chunk.remove_prefix(newline + 1);
    }
}

std::string StderrLineSplitter::take_line()
{
    std::string line = std::exchange(m_line, {});
    bool cut = std::exchange(m_overflow, false);
    if (line.ends_with('\r'))
        line.pop_back();
    // The stream replaced every secret it held whole; the cut may still keep what begins like one (with a run of
    // separators longer than a secret's spacing may be, say), and the rest that would tell is gone.
    if (cut) {
        if (auto partial = partial_secret_at_end(line, m_secrets)) {
            line.resize(line.size() - partial);
            line += kRedacted;
        }
    }
    return line;
}

struct StderrPump::State {
    explicit State(asio::strand<asio::any_io_executor> strand)
        : strand(std::move(strand))
        , pipe(this->strand)
        , ended(this->strand, 1)
    {
    }
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor pipe;
    std::atomic<bool> done { false };
    // Receives one message when the pump ends, for `finish` to wait on.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

namespace {

// The splitter has replaced the secrets on the stream already; what is left is the general sanitizing.
void keep_line(std::string_view bytes, StderrRing& ring)
{
    if (auto line = scrub_stderr_line(shared::process::decode_console_bytes(bytes), {}))
        push_stderr_ring(ring, std::move(*line));
}

shared::async::Task<void> run_pump(std::shared_ptr<StderrPump::State> state, SharedStderrRing ring, std::vector<std::string> secrets)
{
    StderrLineSplitter splitter(std::move(secrets));
    std::array<char, kStderrReadBuffer> buffer;
    for (;;) {
        auto [error, count] = co_await state->pipe.async_read_some(asio::buffer(buffer), shared::async::use_tuple);
        for (auto const& line : splitter.feed(std::string_view(buffer.data(), count)))
            keep_line(line, *ring);
        if (error == asio::error::eof) {
            for (auto const& line : splitter.finish())
                keep_line(line, *ring);
            break;
        }
        // A read failure (or the close of `finish`) drops the unfinished line.
        if (error)
            break;
    }
    state->done.store(true);
    state->ended.try_send(boost::system::error_code {});
}

}

StderrPump pump_stderr(asio::any_io_executor executor, asio::posix::stream_descriptor pipe, SharedStderrRing ring, std::vector<std::string> secrets)
{
    auto state = std::make_shared<StderrPump::State>(asio::make_strand(executor));
    if (pipe.is_open())
        state->pipe.assign(pipe.release());
    asio::co_spawn(state->strand, run_pump(state, std::move(ring), std::move(secrets)), asio::detached);
    return StderrPump(std::move(state));
}

bool StderrPump::done() const { return !m_state || m_state->done.load(); }

shared::async::Task<void> StderrPump::finish(std::chrono::milliseconds limit)
{
    if (!m_state)
        co_return;
    if (!m_state->done.load()) {
        using namespace asio::experimental::awaitable_operators;
        shared::async::Timer timer(co_await asio::this_coro::executor, limit);
        co_await (m_state->ended.async_receive(shared::async::use_tuple) || timer.async_wait());
    }
    stop();
}

void StderrPump::stop()
{
    if (!m_state)
        return;
    // Helpers of the server may hold the pipe open for ever; closing our end ends the read.
    asio::post(m_state->strand, [state = m_state] {
        boost::system::error_code ignored;
        state->pipe.close(ignored);
    });
}

}
