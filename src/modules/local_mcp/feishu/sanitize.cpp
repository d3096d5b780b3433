#include "modules/local_mcp/feishu/sanitize.h"

#include "shared/paths.h"
#include "shared/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::modules::local_mcp::feishu {

namespace {

namespace text = shared::text;

constexpr std::size_t kDetailLimit = 180;
constexpr std::string_view kRedacted = "[redacted]";

bool is_separator(char32_t scalar)
{
    return text::is_white_space(scalar) || scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

bool is_wrapping(char character)
{
    return std::string_view("\"'(),;<>[]{}").find(character) != std::string_view::npos;
}

std::string_view strip_wrapping(std::string_view token)
{
    while (!token.empty() && is_wrapping(token.front()))
        token.remove_prefix(1);
    while (!token.empty() && is_wrapping(token.back()))
        token.remove_suffix(1);
    return token;
}

bool is_hex(char character)
{
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f')
        || (character >= 'A' && character <= 'F');
}

bool is_uuid(std::string_view word)
{
    if (word.size() == 32)
        return std::ranges::all_of(word, is_hex);
    if (word.size() != 36)
        return false;
    for (std::size_t index = 0; index < word.size(); ++index) {
        bool const dash_place = index == 8 || index == 13 || index == 18 || index == 23;
        if (dash_place ? word[index] != '-' : !is_hex(word[index]))
            return false;
    }
    return true;
}

bool is_opaque(std::string_view core)
{
    // Counted in characters, but only ASCII qualifies, so bytes and characters agree.
    if (core.size() < 32)
        return false;
    auto const opaque_character = [](char character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
            || (character >= '0' && character <= '9') || character == '-' || character == '.' || character == '/'
            || character == '=' || character == '_';
    };
    return std::ranges::all_of(core, opaque_character) && !is_uuid(core);
}

// The directory itself or anything below it.
bool is_home_path(std::string_view core, std::string_view home)
{
    return core.starts_with(home) && (core.size() == home.size() || core[home.size()] == '/');
}

// The running user's home directory without a trailing "/"; nothing when it is unknown or the root itself,
// which would hide every absolute path.
std::optional<std::string> own_home()
{
    auto home = shared::paths::process_context().home;
    if (!home || !home->is_absolute())
        return std::nullopt;
    std::string text = home->native();
    while (text.size() > 1 && text.ends_with('/'))
        text.pop_back();
    if (text == "/")
        return std::nullopt;
    return text;
}

bool is_sensitive(std::string_view core, std::string_view lower, std::optional<std::string> const& home)
{
    constexpr std::array kAssignments { "token=", "secret=", "password=", "authorization=", "cookie=" };
    for (std::string_view assignment : kAssignments) {
        if (lower.find(assignment) != std::string_view::npos)
            return true;
    }
    constexpr std::array kIdentifierPrefixes { "ou_", "oc_", "cli_", "t-", "u-" };
    for (std::string_view prefix : kIdentifierPrefixes) {
        if (lower.starts_with(prefix))
            return true;
    }
    if (core.starts_with("eyJ"))
        return true;
    if (core.find(":\\") != std::string_view::npos || core.starts_with("\\\\"))
        return true;
    constexpr std::array kPrivatePaths { "/Users/", "/home/", "/var/", "/etc/" };
    for (std::string_view prefix : kPrivatePaths) {
        if (core.starts_with(prefix))
            return true;
    }
    if (is_home_path(core, "/root") || (home && is_home_path(core, *home)))
        return true;
    return is_opaque(core);
}

std::vector<std::string_view> split_words(std::string_view input)
{
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t index = 0;
    while (index < input.size()) {
        auto const rest = input.substr(index);
        auto const first = text::scalar_prefix(rest, 1);
        auto const scalars = text::to_scalars(first);
        if (!scalars.empty() && is_separator(scalars.front())) {
            if (index > start)
                words.push_back(input.substr(start, index - start));
            index += first.size();
            start = index;
            continue;
        }
        index += first.size();
    }
    if (index > start)
        words.push_back(input.substr(start, index - start));
    return words;
}

// Longer runs between two words of a secret are not taken for its spacing; this bounds what a stream holds back.
constexpr std::size_t kMaxSeparatorRun = 1024;

// The UTF-8 forms of the separators above U+007F (White_Space ends at U+3000), for telling whether an unfinished
// character at the end of a text may still become one.
std::vector<std::string> const& multi_byte_separators()
{
    static std::vector<std::string> const forms = [] {
        std::vector<std::string> result;
        for (char32_t scalar = 0x80; scalar <= 0x3000; ++scalar) {
            if (!is_separator(scalar))
                continue;
            result.emplace_back();
            text::append_utf8(result.back(), scalar);
        }
        return result;
    }();
    return forms;
}

std::size_t utf8_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

constexpr std::size_t kUnfinished = std::string_view::npos;

// The bytes of the separator that begins `rest`: 0 when it begins with anything else, `kUnfinished` when it
// ends inside a character that may still become a separator (a read or a cut can fall there).
std::size_t separator_at(std::string_view rest)
{
    auto const length = utf8_length(static_cast<unsigned char>(rest.front()));
    if (length == 0)
        return 0;
    if (rest.size() < length) {
        bool const possible = std::ranges::any_of(multi_byte_separators(), [&](std::string const& form) { return form.starts_with(rest); });
        return possible ? kUnfinished : 0;
    }
    auto const scalars = text::to_scalars(rest.substr(0, length));
    return scalars.size() == 1 && is_separator(scalars.front()) ? length : 0;
}

enum class Reach { None, Beginning, Whole };

// How far a text spells a secret's words from `start` on, so that a match can go on where more text arrives.
struct Progress {
    std::size_t start { 0 };
    std::size_t at { 0 };
    std::size_t word { 0 };
    std::size_t offset { 0 };
    std::size_t run { 0 };
};

// Walks the secret's `words`, with a run of separators between each two, over `text` from `progress.at`: all of
// them, only a beginning because the text ends first, or not at all.
Reach advance(std::string_view text, Progress& progress, std::vector<std::string> const& words)
{
    for (;;) {
        if (progress.word > 0 && progress.offset == 0) {
            while (progress.at < text.size()) {
                auto const length = separator_at(text.substr(progress.at));
                if (length == kUnfinished)
                    return Reach::Beginning;
                if (length == 0)
                    break;
                progress.at += length;
                progress.run += length;
                if (progress.run > kMaxSeparatorRun)
                    return Reach::None;
            }
            if (progress.at == text.size())
                return Reach::Beginning;
            if (progress.run == 0)
                return Reach::None;
        }
        auto const& word = words[progress.word];
        while (progress.offset < word.size()) {
            if (progress.at == text.size())
                return Reach::Beginning;
            if (text[progress.at] != word[progress.offset])
                return Reach::None;
            ++progress.at;
            ++progress.offset;
        }
        ++progress.word;
        progress.offset = 0;
        progress.run = 0;
        if (progress.word == words.size())
            return Reach::Whole;
    }
}

std::vector<std::string> words_of(std::string_view secret)
{
    std::vector<std::string> words;
    for (auto word : split_words(secret))
        words.emplace_back(word);
    return words;
}

}

using Piece = SecretRedactor::Piece;

// One secret over the stream; what it cannot decide yet waits in `m_pending`.
class SecretRedactor::Stage {
public:
    Stage(std::vector<std::string> words, std::string replacement)
        : m_words(std::move(words))
        , m_replacement(std::move(replacement))
    {
    }

    void feed(Piece piece, std::vector<Piece>& out)
    {
        if (piece.kind == Kind::Replacement) {
            // Another secret's replacement is not separators, so nothing held can go on across it.
            settle(End::Barrier, out);
            out.push_back(std::move(piece));
            return;
        }
        m_pending += piece.text;
        settle(End::Open, out);
    }

    void finish(std::vector<Piece>& out) { settle(End::Stream, out); }

private:
    enum class End { Open, Barrier, Stream };

    void emit(std::string_view bytes, std::vector<Piece>& out) const
    {
        if (bytes.empty())
            return;
        if (!out.empty() && out.back().kind == Kind::Text)
            out.back().text += bytes;
        else
            out.push_back({ Kind::Text, std::string(bytes) });
    }

    void settle(End end, std::vector<Piece>& out)
    {
        std::string buffer = std::exchange(m_pending, {});
        std::string_view const text = buffer;
        auto candidate = std::exchange(m_progress, std::nullopt);
        std::size_t emitted = 0;
        std::size_t scan = 0;
        for (;;) {
            if (!candidate) {
                if (m_words.empty())
                    break;
                auto const start = text.find(m_words.front().front(), scan);
                if (start == std::string_view::npos)
                    break;
                candidate = Progress { .start = start, .at = start };
            }
            auto reach = advance(text, *candidate, m_words);
            if (reach == Reach::Beginning && end == End::Open) {
                emit(text.substr(emitted, candidate->start - emitted), out);
                buffer.erase(0, candidate->start);
                m_pending = std::move(buffer);
                candidate->at -= candidate->start;
                candidate->start = 0;
                m_progress = candidate;
                return;
            }
            // The stream ended inside the secret after whole words of it (a key's first lines): they are as
            // secret as the rest. A part of a first word is too likely to be ordinary text.
            if (reach == Reach::Beginning && end == End::Stream && candidate->word > 0)
                reach = Reach::Whole;
            if (reach == Reach::Whole) {
                emit(text.substr(emitted, candidate->start - emitted), out);
                out.push_back({ Kind::Replacement, m_replacement });
                emitted = scan = candidate->at;
                candidate.reset();
                continue;
            }
            scan = candidate->start + 1;
            candidate.reset();
        }
        emit(text.substr(emitted), out);
    }

    std::vector<std::string> m_words;
    std::string m_replacement;
    std::string m_pending;
    std::optional<Progress> m_progress;
};

SecretRedactor::SecretRedactor(std::vector<std::string> secrets, std::string replacement)
{
    for (auto const& secret : secrets)
        m_stages.emplace_back(words_of(secret), replacement);
}

SecretRedactor::SecretRedactor(SecretRedactor&&) noexcept = default;
SecretRedactor& SecretRedactor::operator=(SecretRedactor&&) noexcept = default;
SecretRedactor::~SecretRedactor() = default;

std::vector<Piece> SecretRedactor::feed(std::string_view bytes)
{
    std::vector<Piece> pieces;
    if (!bytes.empty())
        pieces.push_back({ Kind::Text, std::string(bytes) });
    for (auto& stage : m_stages) {
        std::vector<Piece> next;
        for (auto& piece : pieces)
            stage.feed(std::move(piece), next);
        pieces = std::move(next);
    }
    return pieces;
}

std::vector<Piece> SecretRedactor::finish()
{
    std::vector<Piece> pieces;
    for (auto& stage : m_stages) {
        std::vector<Piece> next;
        for (auto& piece : pieces)
            stage.feed(std::move(piece), next);
        stage.finish(next);
        pieces = std::move(next);
    }
    return pieces;
}

std::string redact_secrets(std::string_view text, std::vector<std::string> const& secrets, std::string_view replacement)
{
    SecretRedactor redactor(secrets, std::string(replacement));
    std::string redacted;
    for (auto const& pieces : { redactor.feed(text), redactor.finish() }) {
        for (auto const& piece : pieces)
            redacted += piece.text;
    }
    return redacted;
}

std::size_t secret_beginning_at_end(std::string_view text, std::string_view secret)
{
    auto const words = words_of(secret);
    if (words.empty())
        return 0;
    for (std::size_t start = text.find(words.front().front()); start != std::string_view::npos; start = text.find(words.front().front(), start + 1)) {
        Progress progress { .start = start, .at = start };
        if (advance(text, progress, words) == Reach::Beginning)
            return text.size() - start;
    }
    return 0;
}

std::optional<std::string> sanitize_detail(std::string_view input)
{
    auto const home = own_home();
    std::string joined;
    bool redact_next = false;
    for (auto token : split_words(input)) {
        std::string word;
        auto const core = strip_wrapping(token);
        auto const lower = text::ascii_lower(core);
        if (redact_next) {
            word = kRedacted;
            redact_next = false;
        } else if (lower == "bearer") {
            word = "Bearer";
            redact_next = true;
        } else if (is_sensitive(core, lower, home)) {
            word = kRedacted;
        } else if ((lower.starts_with("http://") || lower.starts_with("https://"))
            && core.find('?') != std::string_view::npos) {
            word = std::string(core.substr(0, core.find('?'))) + "?[redacted]";
        } else {
            word = token;
        }
        if (!joined.empty())
            joined += ' ';
        joined += word;
    }
    auto result = text::trimmed_or_none(joined);
    if (!result || text::scalar_count(*result) <= kDetailLimit)
        return result;
    return std::string(text::trim(text::scalar_prefix(*result, kDetailLimit))) + "...";
}

}
