// Known secrets in random writers' spellings amid ordinary text, fed whole, cut and paused: no secret comes back
// in any reading of the output, where reads end and pauses change nothing (but for the one empty line that the
// standard-error splitter's header says a pause may lose), and ordinary text comes out as it went in. A fixed
// seed runs in CI; KESTRIN_SECRETS_SEED and KESTRIN_SECRETS_CASES choose others and more by hand, and every
// failure prints the seed and the case that reproduces it.

#include "shared/known_secrets.h"

#include "base64_spelling.h"
#include "shared/text.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace kestrin::shared::redact {
namespace {

using Kind = KnownSecretRedactor::Kind;
using Pieces = std::vector<KnownSecretRedactor::Piece>;
using Random = std::mt19937_64;

constexpr std::string_view kReplacement = "#";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kSymbols = "!#$&'()*+,-./:;<=>?@[]^_`{|}~\"\\%";
// Words of passphrases; a few of them are also words of ordinary text.
constexpr std::string_view kPassWords[] = { "correct", "horse", "battery", "staple", "zebra", "orbit", "lantern", "meadow", "copper", "violet",
    "thunder", "pepper", "falcon", "river", "quartz", "maple" };
constexpr std::string_view kLogWords[] = { "loading", "tool", "server", "ready", "request", "answered", "in", "ms", "cache", "miss", "retry",
    "connection", "battery", "river", "copper", "über", "straße", "加载", "工具", "服务器" };
constexpr std::string_view kCharacters[] = { "\u00fc", "\u00df", "\u00e9", "\u0436", "\u4e2d", "\u6587", "\u5bc6", "\u94a5", "\U0001F600", "\u20ac" };

std::size_t between(Random& random, std::size_t low, std::size_t high) { return std::uniform_int_distribution<std::size_t>(low, high)(random); }

bool chance(Random& random, double probability) { return std::bernoulli_distribution(probability)(random); }

template <typename Range>
auto pick(Random& random, Range const& from)
{
    return from[between(random, 0, std::size(from) - 1)];
}

int hex(char c) { return text::hex_digit_value(static_cast<unsigned char>(c)); }

std::string drawn(Random& random, std::string_view alphabet, std::size_t length)
{
    std::string text;
    for (std::size_t index = 0; index < length; ++index)
        text.push_back(pick(random, alphabet));
    return text;
}

// ---- Values ----

std::string base64_key(Random& random)
{
    auto key = drawn(random, kBase64, between(random, 16, 44));
    return chance(random, 0.3) ? key + "=" : key;
}

// Printable ASCII with symbols and a few single spaces inside.
std::string password(Random& random)
{
    std::string text;
    auto const length = between(random, 12, 24);
    while (text.size() < length) {
        if (!text.empty() && text.back() != ' ' && text.size() + 1 < length && chance(random, 0.08))
            text.push_back(' ');
        else
            text.push_back(chance(random, 0.35) ? pick(random, kSymbols) : pick(random, kAlnum));
    }
    return text;
}

std::string passphrase(Random& random, std::vector<std::string_view> words = {})
{
    auto const count = between(random, 3, 5);
    while (words.size() < count)
        words.push_back(pick(random, kPassWords));
    std::string text;
    for (auto word : words)
        text += (text.empty() ? "" : " ") + std::string(word);
    return text;
}

std::string utf8_value(Random& random)
{
    std::string text;
    auto const length = between(random, 12, 24);
    while (text.size() < length) {
        if (chance(random, 0.4))
            text += pick(random, kCharacters);
        else if (!text.empty() && text.size() + 3 < length && chance(random, 0.05))
            text += "\u00a0";
        else
            text.push_back(chance(random, 0.1) ? '-' : pick(random, kAlnum));
    }
    return text;
}

std::string short_value(Random& random)
{
    auto text = drawn(random, kAlnum, between(random, 4, 7));
    text.insert(between(random, 0, text.size()), 1, pick(random, std::string_view("!@#$^&*-_")));
    return text;
}

// A backslash and a rest: a word, one that begins with an escape letter, one with characters escaped in JSON, one
// that begins with a control character.
std::string backslash_led(Random& random)
{
    switch (between(random, 0, 3)) {
    case 0:
        return "\\" + drawn(random, kAlnum, between(random, 8, 20));
    case 1: {
        // An escape letter first, and now and then a character escaped in JSON inside.
        auto const inside = chance(random, 0.5) ? std::string(chance(random, 0.5) ? "\n" : pick(random, kCharacters)) : "";
        return "\\" + std::string(1, pick(random, std::string_view("ntrbfu"))) + drawn(random, kAlnum, between(random, 4, 9)) + inside
            + drawn(random, kAlnum, between(random, 4, 9));
    }
    case 2:
        return "\\" + drawn(random, kAlnum, between(random, 3, 8)) + std::string(pick(random, kCharacters))
            + drawn(random, kAlnum, between(random, 3, 10));
    default:
        return "\\\x01" + drawn(random, kAlnum, between(random, 6, 16));
    }
}

// Lines of a key, each a secret of its own, or now and then one too short to be.
std::string value_of_lines(Random& random)
{
    std::string text = chance(random, 0.3) ? "-----BEGIN TEST KEY-----" : drawn(random, kBase64, between(random, 12, 30));
    auto const lines = between(random, 2, 4);
    for (std::size_t line = 1; line < lines; ++line)
        text += "\n" + drawn(random, kBase64, chance(random, 0.15) ? between(random, 5, 10) : between(random, 12, 30));
    return text;
}

// Two hex digits, then a byte a percent writer escapes: after a stray `%`, the digits also read as an escape.
std::string hex_led(Random& random)
{
    constexpr std::string_view kLeads[] = { "5f", "41", "2F", "e3", "C2", "E1", "e4", "7a" };
    return std::string(pick(random, kLeads)) + std::string(chance(random, 0.5) ? pick(random, kCharacters) : std::string_view(":/")) + drawn(random, kAlnum, between(random, 8, 16));
}

std::string random_value(Random& random)
{
    if (chance(random, 0.1))
        return hex_led(random);
    switch (between(random, 0, 6)) {
    case 0:
        return base64_key(random);
    case 1:
        return password(random);
    case 2:
        return passphrase(random);
    case 3:
        return utf8_value(random);
    case 4:
        return short_value(random);
    case 5:
        return backslash_led(random);
    default:
        return value_of_lines(random);
    }
}

// Where a prefix of `text` of at most `length` bytes ends on a whole character.
std::size_t whole_characters(std::string_view text, std::size_t length)
{
    auto at = std::min(length, text.size());
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// A value related to `other` around what a percent reading takes: where `other` begins with two hex digits, the
// byte they are read as after a stray `%`; its words up to a `+` or a space, each space kept or written as `+`; or
// its first word (or first bytes) after a byte of its own, which a stray escape of that byte before `other` reads
// on with.
std::string related_value(Random& random, std::string const& other)
{
    if (other.size() > 2 && hex(other[0]) >= 0 && hex(other[1]) >= 0 && chance(random, 0.5)) {
        auto const byte = static_cast<char>(hex(other[0]) * 16 + hex(other[1]));
        if (std::isgraph(static_cast<unsigned char>(byte)))
            return byte + drawn(random, kAlnum, between(random, 12, 16));
    }
    auto const space = other.find(' ');
    if (space != std::string::npos && chance(random, 0.5)) {
        auto const joint = [&] { return std::string(chance(random, 0.5) ? "+" : " "); };
        return other.substr(0, space) + joint() + other.substr(space + 1, other.find(' ', space + 1) - space - 1) + joint() + drawn(random, kAlnum, 8);
    }
    auto const first = space != std::string::npos ? space : whole_characters(other, between(random, 3, 8));
    return pick(random, kAlnum) + other.substr(0, first) + "-" + drawn(random, kAlnum, between(random, 8, 12));
}

// A value that shares something with `other`: its end, its words, or what `related_value` relates.
std::string sibling(Random& random, std::string const& other)
{
    auto const choice = between(random, 0, 3);
    // An end of `other` that begins with a whole character.
    auto const end = [&] { return other.substr(whole_characters(other, other.size() - between(random, 5, other.size() - 1))); };
    if (choice == 0 && other.size() > 6)
        return end();
    if (choice == 1 && other.size() > 6)
        return drawn(random, kAlnum, between(random, 2, 8)) + end();
    if (choice == 3)
        return related_value(random, other);
    std::vector<std::string_view> words;
    for (auto word : text::split(other, ' '))
        if (chance(random, 0.6) && word.size() < 12 && !word.empty())
            words.push_back(word);
    return passphrase(random, std::move(words));
}

// ---- Writers ----

std::string json_escaped(std::string text, std::size_t depth, bool ascii)
{
    for (std::size_t level = 0; level < depth; ++level) {
        auto const quoted = nlohmann::json(text).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
        text = quoted.substr(1, quoted.size() - 2);
    }
    return text;
}

// As a URL writer keeps `+` and writes a space as %20, or as a form encoder writes a space as `+`; each kind of
// byte escaped or not at random, as writers differ in which bytes they escape, an unreserved one now and then.
std::string percent_encoded(Random& random, std::string_view value, bool form, double unreserved_escaped)
{
    std::array<bool, 256> escaped {};
    auto const share = std::uniform_real_distribution<double>(0.2, 1.0)(random);
    for (auto& each : escaped)
        each = chance(random, share);
    auto const upper = chance(random, 0.7);
    std::string out;
    for (char c : value) {
        auto const byte = static_cast<unsigned char>(c);
        auto const escape = [&] { out += upper ? fmt::format("%{:02X}", byte) : fmt::format("%{:02x}", byte); };
        auto const unreserved = std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~';
        if (c == '%')
            escape();
        else if (c == ' ')
            out += form ? "+" : "%20";
        else if (c == '+')
            form || escaped[byte] ? escape() : out.push_back(c);
        else if ((unreserved && escaped[byte] && chance(random, unreserved_escaped)) || (!unreserved && (byte >= 0x80 || escaped[byte])))
            escape();
        else
            out.push_back(c);
    }
    return out;
}

bool is_base64_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '-' || c == '_'; }

// ---- Ordinary text ----

std::string log_line(Random& random)
{
    std::string line = fmt::format("[{:06}]", between(random, 0, 999999));
    for (std::size_t word = between(random, 2, 9); word > 0; --word)
        line += " " + std::string(pick(random, kLogWords));
    return line;
}

// A line of the kinds servers print: log words, a progress line, a URL with escapes and `+`, JSON with escapes,
// a base64 blob, a Windows path, numbers.
std::string ordinary_line(Random& random)
{
    switch (between(random, 0, 7)) {
    case 0:
        return fmt::format("Indexing files: {}%", between(random, 0, 100));
    case 1:
        return fmt::format("GET /a%20b?q={}+{}&r=%zz%2&s={}%25 done+ 100% ok", pick(random, kLogWords), pick(random, kLogWords),
            between(random, 0, 100));
    case 2:
        return fmt::format(R"({{"level":"info","msg":"{}\n\t\u00e9 \\ \"q\""}})", log_line(random));
    case 3: {
        std::string blob;
        for (std::size_t index = between(random, 6, 40); index > 0; --index)
            blob.push_back(static_cast<char>(random()));
        return "blob=" + testing::base64_spelling(blob, chance(random, 0.5), true);
    }
    case 4:
        return "opened C:\\Users\\dev\\notes.txt and \\\\server\\share";
    case 5:
        return fmt::format("took {} ms, {} bytes, 0x{:08x}", between(random, 0, 5000), random() % 100000, random() % 0xFFFFFFFF);
    default:
        return log_line(random);
    }
}

// ---- Readings of the output, as a reader looks for what leaked ----

// A byte of a word, or a run of separators.
using Symbol = int;
constexpr Symbol kSeparator = 256;

bool is_separator_scalar(char32_t scalar) { return text::is_white_space(scalar) || scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F); }

// The length of the separator character at the start of `bytes`, 0 where none begins.
std::size_t separator_at(std::string_view bytes)
{
    if (bytes.empty())
        return 0;
    auto const lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return is_separator_scalar(lead) ? 1 : 0;
    std::size_t const length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length == 1 || bytes.size() < length)
        return 0;
    char32_t scalar = lead & (0x7F >> length);
    for (std::size_t index = 1; index < length; ++index) {
        auto const next = static_cast<unsigned char>(bytes[index]);
        if ((next & 0xC0) != 0x80)
            return 0;
        scalar = (scalar << 6) | (next & 0x3F);
    }
    return is_separator_scalar(scalar) ? length : 0;
}

// A secret as symbols, its end separators trimmed.
// A value too short without the separators at its ends keeps them: it is matched only with them.
enum class Ends { Trim, Keep };

std::vector<Symbol> symbols_of(std::string_view bytes, Ends ends = Ends::Trim)
{
    std::vector<Symbol> out;
    for (std::size_t index = 0; index < bytes.size();) {
        if (auto const length = separator_at(bytes.substr(index)); length > 0) {
            if ((out.empty() && ends == Ends::Keep) || (!out.empty() && out.back() != kSeparator))
                out.push_back(kSeparator);
            index += length;
            continue;
        }
        out.push_back(static_cast<unsigned char>(bytes[index++]));
    }
    if (!out.empty() && out.back() == kSeparator && ends == Ends::Trim)
        out.pop_back();
    return out;
}

// What a value must not show in any reading: the whole of it, and its lines and words of 12 bytes or more; and
// each of those without its first byte, as a backslash of the text may take it into an escape.
struct Unit {
    std::vector<Symbol> symbols;
    bool without_first { false };
};

std::vector<Unit> units_of(std::string const& value)
{
    std::vector<std::string> parts { value };
    auto const add_parts = [&](auto const& is_break) {
        std::size_t start = 0;
        for (std::size_t index = 0; index <= value.size();) {
            auto const length = index < value.size() ? is_break(std::string_view(value).substr(index)) : 1;
            if (length == 0) {
                ++index;
                continue;
            }
            auto const part = std::string(text::trim(std::string_view(value).substr(start, index - start)));
            if (part.size() >= kMinSecretUnitBytes && part != value)
                parts.push_back(part);
            index += length;
            start = index;
        }
    };
    add_parts([](std::string_view rest) { return rest[0] == '\n' || rest[0] == '\r' ? std::size_t(1) : std::size_t(0); });
    add_parts(separator_at);
    std::vector<Unit> units;
    for (auto const& part : parts) {
        units.push_back({ symbols_of(part, text::trim(part).size() < kMinSecretUnitBytes ? Ends::Keep : Ends::Trim) });
        if (part.size() > kMinSecretUnitBytes)
            units.push_back({ symbols_of(std::string_view(part).substr(1)), true });
    }
    return units;
}

// Reads a secret's symbols in text whose bytes may also be percent escapes (a `%` also as text, a `+` also as a
// space).
class Reading {
public:
    Reading(std::string_view text, bool percent)
        : m_text(text)
        , m_percent(percent)
    {
    }

    bool holds(std::vector<Symbol> const& unit) const
    {
        if (unit.empty())
            return false;
        for (std::size_t start = 0; start < m_text.size(); ++start) {
            if (matches(start, unit, 0, false))
                return true;
        }
        return false;
    }

private:
    // Each (byte, end) the bytes at `at` may be read as.
    template <typename Each>
    bool each_byte(std::size_t at, Each const& each) const
    {
        if (at >= m_text.size())
            return false;
        if (each(static_cast<unsigned char>(m_text[at]), at + 1))
            return true;
        if (m_percent && m_text[at] == '%' && at + 2 < m_text.size() && hex(m_text[at + 1]) >= 0 && hex(m_text[at + 2]) >= 0)
            return each(hex(m_text[at + 1]) * 16 + hex(m_text[at + 2]), at + 3);
        return false;
    }

    // Each end of one separator character read from `at`.
    template <typename Each>
    bool each_separator(std::size_t at, Each const& each) const
    {
        if (m_percent && at < m_text.size() && m_text[at] == '+' && each(at + 1))
            return true;
        std::string bytes;
        auto const more = [&](auto const& self, std::size_t from) -> bool {
            return each_byte(from, [&](int byte, std::size_t end) {
                bytes.push_back(static_cast<char>(byte));
                auto const length = separator_at(bytes);
                auto const found = length == bytes.size() ? each(end) : (bytes.size() < 4 && static_cast<unsigned char>(bytes[0]) >= 0xC0 && self(self, end));
                bytes.pop_back();
                return found;
            });
        };
        return more(more, at);
    }

    bool matches(std::size_t at, std::vector<Symbol> const& unit, std::size_t next, bool in_run) const
    {
        if (next == unit.size())
            return true;
        if (in_run && each_separator(at, [&](std::size_t end) { return matches(end, unit, next, true); }))
            return true;
        if (in_run)
            return matches(at, unit, next + 1, false);
        if (unit[next] == kSeparator)
            return each_separator(at, [&](std::size_t end) { return matches(end, unit, next, true); });
        return each_byte(at, [&](int byte, std::size_t end) {
            return byte == unit[next] && matches(end, unit, next + 1, false);
        });
    }

    std::string_view m_text;
    bool m_percent;
};

// One level of JSON string escapes read as JSON reads them; a backslash before anything else stays.
std::string json_unescaped(std::string_view text)
{
    std::string out;
    auto const hex4 = [&](std::size_t at) -> int {
        if (at + 4 > text.size())
            return -1;
        int value = 0;
        for (std::size_t index = 0; index < 4; ++index) {
            if (hex(text[at + index]) < 0)
                return -1;
            value = value * 16 + hex(text[at + index]);
        }
        return value;
    };
    for (std::size_t index = 0; index < text.size();) {
        if (text[index] != '\\' || index + 1 == text.size()) {
            out.push_back(text[index++]);
            continue;
        }
        auto const letter = text[index + 1];
        static constexpr std::string_view kFrom = "\\\"/nrtbf";
        static constexpr std::string_view kTo = "\\\"/\n\r\t\b\f";
        if (auto const found = kFrom.find(letter); found != std::string_view::npos) {
            out.push_back(kTo[found]);
            index += 2;
            continue;
        }
        auto const high = letter == 'u' ? hex4(index + 2) : -1;
        if (high >= 0 && (high < 0xD800 || high > 0xDFFF)) {
            text::append_utf8(out, static_cast<char32_t>(high));
            index += 6;
            continue;
        }
        auto const low = high >= 0xD800 && high <= 0xDBFF && text.substr(index + 6, 2) == "\\u" ? hex4(index + 8) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
            text::append_utf8(out, static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)));
            index += 12;
            continue;
        }
        out.push_back(text[index++]);
    }
    return out;
}

int base64_value(char c)
{
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    auto const found = kBase64.find(c);
    return found == std::string_view::npos ? -1 : static_cast<int>(found);
}

// Each run of base64 characters decoded from each of its first four characters.
std::vector<std::string> base64_readings(std::string_view text)
{
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        if (!is_base64_character(text[start])) {
            ++start;
            continue;
        }
        auto end = start;
        while (end < text.size() && is_base64_character(text[end]))
            ++end;
        for (std::size_t from = start; from < std::min(start + 4, end); ++from) {
            std::string bytes;
            std::uint32_t bits = 0;
            std::size_t count = 0;
            for (auto index = from; index < end; ++index) {
                bits = (bits << 6) | static_cast<std::uint32_t>(base64_value(text[index]));
                if (++count % 4 == 0)
                    for (int shift : { 16, 8, 0 })
                        bytes.push_back(static_cast<char>(bits >> shift));
            }
            for (std::size_t index = 0; index + 1 < count % 4; ++index)
                bytes.push_back(static_cast<char>((bits << (6 * (4 - count % 4))) >> (16 - 8 * index)));
            out.push_back(std::move(bytes));
        }
        start = end;
    }
    return out;
}

// A value that shows in some reading of a text, and whether without its first byte.
struct Shown {
    std::string value;
    bool without_first;
};

// Where the first of `values` shows in any reading of `text`: as it is, with 1 to 7 levels of JSON escapes read,
// with percent escapes read, or decoded from base64.
std::optional<Shown> shown_value(std::string_view text, std::vector<std::string> const& values)
{
    std::vector<std::string> plain { std::string(text) };
    for (std::size_t depth = 1; depth <= kMaxEscapeDepth && plain.back().find('\\') != std::string::npos; ++depth)
        plain.push_back(json_unescaped(plain.back()));
    auto const decoded = base64_readings(text);
    for (auto const& value : values) {
        for (auto const& unit : units_of(value)) {
            for (auto const& reading : plain)
                if (Reading(reading, true).holds(unit.symbols))
                    return Shown { value, unit.without_first };
            if (value.size() >= 5)
                for (auto const& reading : decoded)
                    if (Reading(reading, false).holds(unit.symbols))
                        return Shown { value, unit.without_first };
        }
    }
    return std::nullopt;
}

// ---- Cases ----

struct Case {
    std::uint64_t seed { 0 };
    std::vector<std::string> values;
    std::string input;
    // The input holds no spelling of any value.
    bool ordinary { false };
    // The values are related around what percent readings take (words shared up to a `+` or a space, a byte
    // a stray escape reads before another value), and mostly percent-encoded.
    bool related { false };
    // Values and how their writers spelt them, each whole in the input.
    std::vector<std::pair<std::string, std::string>> spellings;
    // A quiet progress line the input ends with, or nothing.
    std::string quiet_line;
    std::vector<std::size_t> cuts;
    std::vector<std::size_t> releases;
};

// `value` spelt by a random writer, with what stands before and after it, and the spelling of the value itself
// where it stands whole in the text.
struct Spelt {
    std::string text;
    std::string own;
};

// Mostly nothing; now and then a stray `%` (before a value's first two hex digits, which it makes an escape of) or
// the escape of another value's first byte, which begins a reading of that value right before this one.
std::string stray_escape(Random& random, Case const& made, std::string const& value)
{
    if (chance(random, made.related ? 0.3 : 0.7))
        return "";
    // Related values are made around a stray escape: a `%` before a hex-led value, another's first byte before
    // the rest.
    bool const hex_led = value.size() > 2 && hex(value[0]) >= 0 && hex(value[1]) >= 0;
    if (made.related ? hex_led : chance(random, 0.4))
        return "%";
    std::vector<std::string_view> others;
    for (auto const& other : made.values)
        if (other != value)
            others.push_back(other);
    auto const byte = static_cast<unsigned char>(others.empty() ? value[0] : pick(random, others)[0]);
    return chance(random, 0.5) ? fmt::format("%{:02X}", byte) : fmt::format("%{:02x}", byte);
}

Spelt spelt(Random& random, std::string const& value, Case const& made)
{
    auto const backslash_led = value.starts_with('\\');
    // The base64 of a value under 8 bytes that holds a space of several bytes is not read.
    auto const wide_space = [&] {
        for (std::size_t index = 0; index < value.size(); ++index)
            if (separator_at(std::string_view(value).substr(index)) > 1)
                return true;
        return false;
    };
    auto writer = made.related && chance(random, 0.7) ? 2 : between(random, 0, 3);
    if (writer == 3 && value.size() < 8 && wide_space())
        writer = 0;
    switch (writer) {
    case 0: {
        if (value.find('\n') != std::string::npos && chance(random, 0.2))
            return { value.substr(0, value.rfind('\n')) + "...(truncated)" };
        if (backslash_led && value.size() > kMinSecretUnitBytes + 1 && chance(random, 0.3))
            return { "sh: " + value.substr(1) + " ", value.substr(1) };
        std::string out;
        auto const crlf = chance(random, 0.3);
        for (char c : value)
            out += c == '\n' && crlf ? std::string("\r\n") : std::string(1, c);
        return { out, out };
    }
    case 1: {
        auto const depth = between(random, 1, kMaxEscapeDepth);
        auto const outer = between(random, 0, depth);
        auto const ascii = chance(random, 0.5);
        auto const text_backslash = chance(random, 0.3);
        auto const inner = json_escaped(value, depth - outer, ascii);
        auto const before = text_backslash ? std::string(1, pick(random, std::string_view("^ ="))) + "\\" : "v=";
        return { "{\"msg\":\"" + json_escaped(before + inner + " $", outer, ascii) + "\"}", json_escaped(inner, outer, ascii) };
    }
    case 2: {
        auto const form = chance(random, 0.5);
        auto const stray = stray_escape(random, made, value);
        auto const own = percent_encoded(random, value, form, made.related ? 0.5 : 0.2);
        return { std::string(pick(random, std::to_array<std::string_view>({ "q=", "?key=", "/v1/", " ", "postgres://app:" }))) + stray + own
                + std::string(pick(random, std::to_array<std::string_view>({ "&page=2", "@db:5432", " ", "" }))),
            own };
    }
    default: {
        std::string before = drawn(random, kAlnum, between(random, 0, 6)) + (chance(random, 0.5) ? ":" : "");
        std::string after = chance(random, 0.5) ? "" : "@" + drawn(random, kAlnum, between(random, 1, 8));
        for (std::size_t index = between(random, 0, 3); index > 0; --index)
            before.push_back(static_cast<char>(random()));
        return { " " + testing::base64_spelling(before + value + after, chance(random, 0.5), chance(random, 0.5)) + " " };
    }
    }
}

Case make_case(std::uint64_t seed)
{
    Random random(seed);
    Case made { .seed = seed };
    auto const count = between(random, 1, 4);
    made.related = chance(random, 0.15);
    if (made.related)
        made.values.push_back(chance(random, 0.3) ? hex_led(random) : chance(random, 0.5) ? passphrase(random) : password(random));
    while (made.values.size() < count + (made.related ? 1 : 0)) {
        auto value = made.related                                 ? related_value(random, pick(random, made.values))
            : !made.values.empty() && chance(random, 0.35) ? sibling(random, pick(random, made.values))
                                                           : random_value(random);
        if (value.size() >= 5 && std::ranges::find(made.values, value) == made.values.end())
            made.values.push_back(std::move(value));
    }
    made.ordinary = chance(random, 0.25);
    for (std::size_t attempt = 0;; ++attempt) {
        std::string input;
        made.spellings.clear();
        for (std::size_t segment = between(random, 1, 6); segment > 0; --segment) {
            if (!made.ordinary && chance(random, 0.6)) {
                auto const& value = made.values[between(random, 0, made.values.size() - 1)];
                auto written = spelt(random, value, made);
                input += written.text;
                if (!written.own.empty())
                    made.spellings.push_back({ value, std::move(written.own) });
            } else {
                input += ordinary_line(random);
            }
            input += chance(random, 0.8) ? "\n" : pick(random, std::to_array<std::string_view>({ " ", "\t", "\r\n", ". " }));
        }
        made.quiet_line = chance(random, 0.3) ? fmt::format("Indexing files: {}%", between(random, 0, 100)) : "";
        if (!made.quiet_line.empty()) {
            // A line of its own, as a progress line is.
            if (!input.empty() && !input.ends_with('\n'))
                input += '\n';
            input += made.quiet_line + "\n";
        }
        made.input = std::move(input);
        if (!made.ordinary || !shown_value(made.input, made.values) || attempt == 20)
            break;
    }
    if (made.ordinary && shown_value(made.input, made.values))
        made.ordinary = false;
    for (std::size_t cut = between(random, 1, 8); cut > 0; --cut)
        made.cuts.push_back(between(random, 1, made.input.size()));
    for (std::size_t index = 0; index < made.input.size(); ++index)
        if (made.input[index] == '\n' && chance(random, 0.5))
            made.cuts.push_back(index + 1);
    std::ranges::sort(made.cuts);
    made.cuts.erase(std::ranges::unique(made.cuts).begin(), made.cuts.end());
    for (auto cut : made.cuts)
        if (chance(random, 0.6))
            made.releases.push_back(cut);
    return made;
}

std::string printed(std::string_view bytes)
{
    std::string out = "\"";
    for (char c : bytes) {
        auto const byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            out += fmt::format("\\{}", c);
        else if (byte < 0x20 || byte >= 0x7F)
            out += fmt::format("\\{:03o}", byte);
        else
            out.push_back(c);
    }
    return out + "\"";
}

std::string described(Case const& made)
{
    std::string out = fmt::format("seed {} (KESTRIN_SECRETS_SEED={} KESTRIN_SECRETS_CASES=1)\nvalues:", made.seed, made.seed);
    for (auto const& value : made.values)
        out += " " + printed(value);
    out += "\ninput: " + printed(made.input) + fmt::format("\ncuts: {}\nreleases after: {}", fmt::join(made.cuts, " "), fmt::join(made.releases, " "));
    return out;
}

// ---- Running ----

// The output's text and its lines, split as the standard-error pump splits them: a line feed of the text, or a
// replacement that stands for one, ends a line.
struct Output {
    std::string text;
    std::vector<std::string> lines;
    std::string line;
    // Lines given out by the time of the last release.
    std::size_t released_lines { 0 };
    // Where an empty line of the stream was lost, as the splitter's header says it may be: a release gave out a
    // value's line with its line feed, and the stream then broke the value off with an empty line, which the
    // splitter reads as the end of the value's last line.
    std::vector<std::size_t> lost_empty_lines;

    enum class From { Read, Release };

    void take(Pieces const& pieces, From from = From::Read)
    {
        for (auto const& piece : pieces) {
            text += piece.text;
            if (piece.kind == Kind::Replacement) {
                line += piece.text;
                released_line_feed = false;
                if (piece.line_feed) {
                    end_line(true);
                    released_line_feed = from == From::Release;
                }
                continue;
            }
            for (char c : piece.text)
                c == '\n' ? end_line(false) : line.push_back(c);
        }
    }

    // As the standard-error splitter reads the pieces: a replacement that holds a line feed ends its line, and a
    // line with nothing of its own right after it is inside that replacement.
    void end_line(bool replaced)
    {
        if (line.ends_with('\r'))
            line.pop_back();
        if (!std::exchange(after_replaced_line_feed, replaced) || !line.empty())
            lines.push_back(std::exchange(line, {}));
        else if (released_line_feed)
            lost_empty_lines.push_back(lines.size());
        released_line_feed = false;
    }

    bool after_replaced_line_feed { false };
    // The last piece is a replacement that a release gave out with its line feed.
    bool released_line_feed { false };

    void finish()
    {
        if (!line.empty())
            end_line(false);
    }

    // The lines as the ring keeps them: trimmed, empty ones dropped.
    std::vector<std::string> ring_lines() const
    {
        std::vector<std::string> out;
        for (auto const& each : lines)
            if (!text::trim(each).empty())
                out.emplace_back(text::trim(each));
        return out;
    }
};

Output run(std::shared_ptr<KnownSecrets const> const& secrets, std::string_view input, std::vector<std::size_t> const& cuts,
    std::vector<std::size_t> const& releases)
{
    KnownSecretRedactor redactor(secrets, std::string(kReplacement));
    Output out;
    std::size_t from = 0;
    for (auto cut : cuts) {
        out.take(redactor.feed(input.substr(from, cut - from)));
        from = cut;
        if (std::ranges::binary_search(releases, cut)) {
            out.take(redactor.release(), Output::From::Release);
            out.released_lines = out.lines.size();
        }
    }
    out.take(redactor.feed(input.substr(from)));
    out.take(redactor.finish());
    out.finish();
    return out;
}

// Whether `paused` gives the lines of `whole`, but for empty lines lost where the splitter's header says a pause
// may lose them, and nowhere else.
bool same_lines_but_for_lost_empty_ones(Output const& paused, Output const& whole)
{
    auto const& lost = paused.lost_empty_lines;
    auto const count = std::min<std::size_t>(lost.size(), 10);
    for (std::size_t subset = 0; subset < (std::size_t(1) << count); ++subset) {
        auto lines = paused.lines;
        // From the last, so that the earlier places still hold.
        for (auto index = count; index-- > 0;) {
            if ((subset >> index) & 1)
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lost[index]), "");
        }
        if (lines == whole.lines)
            return true;
    }
    return false;
}

// What went wrong with a case: which check, and what it saw.
struct Fault {
    std::string check;
    std::string seen;
};

std::string joined_lines(std::vector<std::string> const& lines) { return printed(fmt::format("{}", fmt::join(lines, "|"))); }

std::optional<Fault> fault_of(Case const& made)
{
    auto const secrets = std::make_shared<KnownSecrets const>(made.values);
    auto const whole = run(secrets, made.input, {}, {});
    if (auto const shown = shown_value(whole.text, made.values))
        return Fault { shown->without_first ? "a value shows without its first byte" : "a value shows",
            fmt::format("{} in {}", printed(shown->value), printed(whole.text)) };
    if (std::ranges::find(whole.lines, "") != whole.lines.end()) {
        Output stream;
        stream.take({ { Kind::Text, made.input } });
        stream.finish();
        if (std::ranges::find(stream.lines, "") == stream.lines.end())
            return Fault { "an empty line", joined_lines(whole.lines) };
    }
    for (auto const& [value, spelling] : made.spellings)
        if (std::ranges::find(made.values, value) != made.values.end() && whole.text.find(spelling) != std::string::npos)
            return Fault { "a spelling shows", fmt::format("{} in {}", printed(spelling), printed(whole.text)) };
    if (made.ordinary && whole.text != made.input)
        return Fault { "ordinary text changed", printed(whole.text) };
    auto const cut = run(secrets, made.input, made.cuts, {});
    if (cut.text != whole.text || cut.lines != whole.lines)
        return Fault { "cut", fmt::format("{} against whole {}", printed(cut.text), printed(whole.text)) };
    auto const paused = run(secrets, made.input, made.cuts, made.releases);
    if (paused.ring_lines() != whole.ring_lines())
        return Fault { "released lines", fmt::format("{} against whole {}", joined_lines(paused.ring_lines()), joined_lines(whole.ring_lines())) };
    if (!same_lines_but_for_lost_empty_ones(paused, whole))
        return Fault { "released raw lines", fmt::format("{} against whole {}", joined_lines(paused.lines), joined_lines(whole.lines)) };
    // No value holds a `%` or begins with a separator, so no match can be under way in the quiet line.
    if (!made.quiet_line.empty()
        && std::ranges::none_of(made.values, [](auto const& value) { return value.find('%') != std::string::npos; })) {
        auto const quiet = run(secrets, made.input, { made.input.size() }, { made.input.size() });
        if (quiet.released_lines == 0 || quiet.lines[quiet.released_lines - 1] != made.quiet_line)
            return Fault { "quiet line held", printed(quiet.text) };
    }
    return std::nullopt;
}

// `made` without the input bytes [from, to).
Case without(Case made, std::size_t from, std::size_t to)
{
    made.input.erase(from, to - from);
    auto const moved = [&](std::vector<std::size_t> const& points) {
        std::vector<std::size_t> out;
        for (auto point : points) {
            if (point <= from || point >= to)
                out.push_back(point <= from ? point : point - (to - from));
        }
        std::erase_if(out, [&](std::size_t point) { return point == 0 || point > made.input.size(); });
        out.erase(std::ranges::unique(out).begin(), out.end());
        return out;
    };
    made.cuts = moved(made.cuts);
    made.releases = moved(made.releases);
    if (!made.input.ends_with(made.quiet_line + "\n"))
        made.quiet_line.clear();
    return made;
}

// A smaller case that fails the same check: fewer values, cuts and releases, and fewer input bytes.
Case shrunk(Case made, std::string const& check)
{
    auto const fails = [&](Case const& smaller) {
        auto const fault = fault_of(smaller);
        return fault && fault->check == check;
    };
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t index = 0; made.values.size() > 1 && index < made.values.size(); ++index) {
            auto smaller = made;
            smaller.values.erase(smaller.values.begin() + static_cast<std::ptrdiff_t>(index));
            if (fails(smaller))
                made = std::move(smaller), progress = true, --index;
        }
        for (std::size_t index = 0; index < made.cuts.size(); ++index) {
            auto smaller = made;
            auto const cut = smaller.cuts[index];
            smaller.cuts.erase(smaller.cuts.begin() + static_cast<std::ptrdiff_t>(index));
            std::erase(smaller.releases, cut);
            if (fails(smaller))
                made = std::move(smaller), progress = true, --index;
        }
        for (std::size_t length = std::max<std::size_t>(made.input.size() / 2, 1);; length /= 2) {
            for (std::size_t from = 0; from + length <= made.input.size();) {
                auto smaller = without(made, from, from + length);
                if (fails(smaller))
                    made = std::move(smaller), progress = true;
                else
                    from += length;
            }
            if (length == 1)
                break;
        }
    }
    return made;
}

std::uint64_t from_environment(char const* name, std::uint64_t otherwise)
{
    auto const* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : otherwise;
}

TEST(KnownSecretsRandom, no_value_shows_and_output_does_not_depend_on_reads_or_pauses)
{
    auto const base = from_environment("KESTRIN_SECRETS_SEED", 104);
    auto const cases = from_environment("KESTRIN_SECRETS_CASES", 3000);
    auto const shown = from_environment("KESTRIN_SECRETS_SHOWN", 3);
    std::size_t failures = 0;
    for (std::uint64_t index = 0; index < cases; ++index) {
        auto const made = make_case(base + index);
        if (auto const fault = fault_of(made)) {
            if (failures++ < shown)
                ADD_FAILURE() << fault->check << ": " << fault->seen << "\n" << described(made) << "\nsmallest found:\n"
                              << described(shrunk(made, fault->check));
        }
    }
    EXPECT_EQ(failures, 0u) << "of " << cases << " cases from seed " << base;
}

}
}
