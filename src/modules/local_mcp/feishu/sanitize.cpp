#include "modules/local_mcp/feishu/sanitize.h"

#include "shared/paths.h"
#include "shared/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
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
