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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace kestrin::modules::local_mcp::stdio {

namespace asio = shared::async::asio;

namespace {

constexpr std::string_view kRedacted = "[redacted]";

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

SharedSecrets make_redaction_secrets(Environment const& env)
{
    return std::make_shared<shared::redact::KnownSecrets const>(extract_redaction_secrets(env));
}

std::optional<std::string> scrub_stderr_line(std::string_view line, shared::redact::KnownSecrets const& secrets)
{
    auto trimmed = shared::text::trim(line);
    if (trimmed.empty())
        return std::nullopt;
    return feishu::sanitize_detail(shared::redact::redact_known_secrets(trimmed, secrets, kRedacted));
}

StderrLineSplitter::StderrLineSplitter(SharedSecrets secrets)
    : m_redactor(std::move(secrets), std::string(kRedacted))
{
}

std::vector<std::string> StderrLineSplitter::feed(std::string_view chunk) { return take_all(m_redactor.feed(chunk)); }

std::vector<std::string> StderrLineSplitter::release() { return take_all(m_redactor.release()); }

bool StderrLineSplitter::holding() const { return m_redactor.held() > 0; }

std::vector<std::string> StderrLineSplitter::finish()
{
    auto lines = take_all(m_redactor.finish());
    if (!m_line.empty())
        lines.push_back(take_line());
    m_after_replaced_line_feed = false;
    return lines;
}

std::vector<std::string> StderrLineSplitter::close()
{
    auto lines = take_all(m_redactor.finish());
    m_line.clear();
    m_overflow = false;
    m_after_replaced_line_feed = false;
    return lines;
}

std::vector<std::string> StderrLineSplitter::take_all(std::vector<shared::redact::KnownSecretRedactor::Piece> const& pieces)
{
    std::vector<std::string> lines;
    for (auto const& piece : pieces)
        take(piece, lines);
    return lines;
}

void StderrLineSplitter::take(shared::redact::KnownSecretRedactor::Piece const& piece, std::vector<std::string>& lines)
{
    if (piece.kind == shared::redact::KnownSecretRedactor::Kind::Replacement) {
        // A replacement is kept whole or not at all, so a line may pass the limit by its length.
        if (m_line.size() >= kStderrLineBytes)
            m_overflow = true;
        if (!m_overflow)
            m_line += piece.text;
        if (piece.line_feed)
            end_line(true, lines);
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
        end_line(false, lines);
        chunk.remove_prefix(newline + 1);
    }
}

void StderrLineSplitter::end_line(bool replaced, std::vector<std::string>& lines)
{
    auto line = take_line();
    // Whatever stood on a line that began where a replacement ended the one before is inside that replacement
    // up to the first byte after it, so a line with none of its own is no line of the stream.
    if (!std::exchange(m_after_replaced_line_feed, replaced) || !line.empty())
        lines.push_back(std::move(line));
}

std::string StderrLineSplitter::take_line()
{
    std::string line = std::exchange(m_line, {});
    m_overflow = false;
    if (line.ends_with('\r'))
        line.pop_back();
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
    // Closed when the pump ends, which ends every wait of `finish` on it, also one that begins later.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

namespace {

// The splitter has replaced the secrets on the stream already; what is left is the general sanitizing, which keeps
// nothing of a blank line.
void keep_line(std::string_view bytes, StderrRing& ring)
{
    auto const line = shared::process::decode_console_bytes(bytes);
    if (auto shown = feishu::sanitize_detail(shared::text::trim(line)))
        push_stderr_ring(ring, std::move(*shown));
}

// A running pump's splitter, with the timer that releases what it holds once the server has gone quiet. Used on
// the pump's strand only.
struct HeldLines {
    HeldLines(asio::strand<asio::any_io_executor> const& strand, SharedSecrets secrets, SharedStderrRing ring)
        : splitter(std::move(secrets))
        , ring(std::move(ring))
        , idle(strand)
    {
    }

    void keep(std::vector<std::string> const& lines) const
    {
        for (auto const& line : lines)
            keep_line(line, *ring);
    }

    StderrLineSplitter splitter;
    SharedStderrRing ring;
    asio::steady_timer idle;
    std::uint64_t reads { 0 };
    bool ended { false };
};

// Each read starts the quiet time again; a wait that a later read or the end overtook does nothing.
void release_when_quiet(std::shared_ptr<HeldLines> const& held, std::chrono::milliseconds quiet)
{
    auto const read = ++held->reads;
    if (!held->splitter.holding()) {
        held->idle.cancel();
        return;
    }
    held->idle.expires_after(quiet);
    held->idle.async_wait([held, read](boost::system::error_code error) {
        if (error || held->ended || held->reads != read)
            return;
        held->keep(held->splitter.release());
    });
}

shared::async::Task<void> run_pump(std::shared_ptr<StderrPump::State> state, SharedStderrRing ring, SharedSecrets secrets, StderrTiming timing)
{
    auto held = std::make_shared<HeldLines>(state->strand, std::move(secrets), std::move(ring));
    std::array<char, kStderrReadBuffer> buffer;
    for (;;) {
        auto [error, count] = co_await state->pipe.async_read_some(asio::buffer(buffer), shared::async::use_tuple);
        held->keep(held->splitter.feed(std::string_view(buffer.data(), count)));
        if (error == asio::error::eof) {
            held->keep(held->splitter.finish());
            break;
        }
        // A read failure (or the close of `finish`, while a helper of the server still holds the pipe) is the
        // end of what we read: the finished lines held for a secret are decided as the end would decide them,
        // and only the unfinished line is dropped.
        if (error) {
            held->keep(held->splitter.close());
            break;
        }
        release_when_quiet(held, timing.idle_release);
    }
    held->ended = true;
    held->idle.cancel();
    state->done.store(true);
    state->ended.close();
}

// Whether the pump has ended, waiting up to `limit` for it.
shared::async::Task<bool> ended_within(std::shared_ptr<StderrPump::State> state, std::chrono::milliseconds limit)
{
    if (!state->done.load()) {
        using namespace asio::experimental::awaitable_operators;
        shared::async::Timer timer(co_await asio::this_coro::executor, limit);
        co_await (state->ended.async_receive(shared::async::use_tuple) || timer.async_wait());
    }
    co_return state->done.load();
}

}

StderrPump pump_stderr(asio::any_io_executor executor, asio::posix::stream_descriptor pipe, SharedStderrRing ring, SharedSecrets secrets, StderrTiming timing)
{
    auto state = std::make_shared<StderrPump::State>(asio::make_strand(executor));
    if (pipe.is_open())
        state->pipe.assign(pipe.release());
    asio::co_spawn(state->strand, run_pump(state, std::move(ring), std::move(secrets), timing), asio::detached);
    return StderrPump(std::move(state));
}

bool StderrPump::done() const { return !m_state || m_state->done.load(); }

shared::async::Task<void> StderrPump::finish(std::chrono::milliseconds limit)
{
    if (!m_state)
        co_return;
    bool const ended = co_await ended_within(m_state, limit);
    stop();
    // A helper of the server holds the pipe. A failed start reads its failure text as soon as this returns, so
    // the lines the close decides must be in by then.
    if (!ended)
        co_await ended_within(m_state, kStderrCloseGrace);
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
