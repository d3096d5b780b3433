#include "shared/url.h"

#include "shared/text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <unicode/uidna.h>

namespace kestrin::shared::url {

namespace {

constexpr int kEnd = -1;

Error failure(char const* text)
{
    return Error::with_code("invalid_url", text);
}

Error empty_host() { return failure("empty host"); }
Error invalid_idn() { return failure("invalid international domain name"); }
Error invalid_port() { return failure("invalid port number"); }
Error invalid_ipv4() { return failure("invalid IPv4 address"); }
Error invalid_ipv6() { return failure("invalid IPv6 address"); }
Error invalid_domain_character() { return failure("invalid domain character"); }
Error relative_without_base() { return failure("relative URL without a base"); }
Error too_long() { return failure("URLs more than 4 GB are not supported"); }

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return text::hex_digit_value(static_cast<char32_t>(c)) >= 0; }
int hex_value(int c) { return text::hex_digit_value(static_cast<char32_t>(c)); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The percent-encode sets, each a superset of the one before it.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c)
{
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c)
{
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c)
{
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^')
        || c == '|';
}

// Non-ASCII input arrives as UTF-8, so encoding byte by byte is the same as encoding code points.
void append_encoded(std::string& output, unsigned char c, bool (*in_set)(unsigned char))
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!in_set(c)) {
        output.push_back(static_cast<char>(c));
        return;
    }
    output.push_back('%');
    output.push_back(kHex[c >> 4]);
    output.push_back(kHex[c & 0xF]);
}

std::string percent_decode(std::string_view input)
{
    std::string output;
    output.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
            output.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
            continue;
        }
        output.push_back(input[i]);
    }
    return output;
}

bool is_forbidden_host_code_point(unsigned char c)
{
    switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c)
{
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_windows_drive_letter(std::string_view text)
{
    return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text)
{
    return is_windows_drive_letter(text) && text[1] == ':';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_single_dot_segment(std::string_view segment)
{
    return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment)
{
    return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") || equals_ignoring_ascii_case(segment, "%2e.")
        || equals_ignoring_ascii_case(segment, "%2e%2e");
}

// An IPv4 part: decimal, "0x" hexadecimal or "0" octal. Values beyond 32 bits saturate, which every caller
// refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input)
{
    if (input.empty())
        return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        int digit = -1;
        if (radix == 16 && is_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && is_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        if (digit < 0)
            return std::nullopt;
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t { 1 } << 40);
    }
    return value;
}

bool ends_in_a_number(std::string_view input)
{
    auto parts = text::split(input, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit))
        return true;
    return parse_ipv4_number(last).has_value();
}

ErrorOr<std::uint32_t> parse_ipv4(std::string_view input)
{
    auto parts = text::split(input, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return invalid_ipv4();
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return invalid_ipv4();
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return invalid_ipv4();
    }
    if (numbers.back() >= (std::uint64_t { 1 } << (8 * (5 - numbers.size()))))
        return invalid_ipv4();
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "."
        + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

using Ipv6Address = std::array<std::uint16_t, 8>;

ErrorOr<Ipv6Address> parse_ipv6(std::string_view input)
{
    Ipv6Address address {};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    auto at = [&](std::size_t index) -> int { return index < input.size() ? static_cast<unsigned char>(input[index]) : kEnd; };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':')
            return invalid_ipv6();
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != kEnd) {
        if (piece_index == 8)
            return invalid_ipv6();
        if (at(pointer) == ':') {
            if (compress)
                return invalid_ipv6();
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_hex(at(pointer))) {
            value = value * 16 + hex_value(at(pointer));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0)
                return invalid_ipv6();
            pointer -= length;
            if (piece_index > 6)
                return invalid_ipv6();
            int numbers_seen = 0;
            while (at(pointer) != kEnd) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) != '.' || numbers_seen >= 4)
                        return invalid_ipv6();
                    ++pointer;
                }
                if (!is_digit(at(pointer)))
                    return invalid_ipv6();
                while (is_digit(at(pointer))) {
                    unsigned number = at(pointer) - '0';
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return invalid_ipv6();
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return invalid_ipv6();
                    ++pointer;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return invalid_ipv6();
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == kEnd)
                return invalid_ipv6();
        } else if (at(pointer) != kEnd) {
            return invalid_ipv6();
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return invalid_ipv6();
    }
    return address;
}

std::string serialize_ipv6(Ipv6Address const& address)
{
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t length = 0;
        while (i + length < 8 && address[i + length] == 0)
            ++length;
        if (length > best_length) {
            best_length = length;
            compress = i;
        }
        i += std::max<std::size_t>(length, 1);
    }
    std::string output = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0)
            continue;
        ignore_zero = false;
        if (compress == i) {
            output += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        std::string piece;
        for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4)
            piece.insert(piece.begin(), kHex[value & 0xF]);
        output += piece;
        if (i != 7)
            output += ":";
    }
    output += "]";
    return output;
}

// UTS #46 processing as browsers apply it: non-transitional, bidi and joiner checks on, hyphen and DNS
// length checks off.
ErrorOr<std::string> domain_to_ascii(std::string const& domain)
{
    bool plain_ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (plain_ascii) {
        bool has_ace_label = false;
        for (auto label : text::split(domain, '.'))
            has_ace_label = has_ace_label || (label.size() >= 4 && equals_ignoring_ascii_case(label.substr(0, 4), "xn--"));
        if (!has_ace_label) {
            std::string result = domain;
            std::transform(result.begin(), result.end(), result.begin(), lower);
            return result;
        }
    }

    static UIDNA const* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII
                | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
    }();
    if (idna == nullptr || domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4))
        return invalid_idn();

    constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
        | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
        | UIDNA_ERROR_HYPHEN_3_4;
    std::string output(domain.size() * 4 + 64, '\0');
    while (true) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        auto length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), output.data(),
            static_cast<int32_t>(output.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            output.resize(static_cast<std::size_t>(length) + 1);
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0 || length <= 0)
            return invalid_idn();
        output.resize(static_cast<std::size_t>(length));
        return output;
    }
}

struct Host {
    std::string text;
    HostKind kind;
};

ErrorOr<Host> parse_host(std::string_view input, bool is_opaque)
{
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return invalid_ipv6();
        auto address = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        return Host { serialize_ipv6(address), HostKind::Ipv6 };
    }
    if (is_opaque) {
        if (std::any_of(input.begin(), input.end(), [](char c) { return is_forbidden_host_code_point(c); }))
            return invalid_domain_character();
        std::string encoded;
        for (char c : input)
            append_encoded(encoded, static_cast<unsigned char>(c), in_c0_control_set);
        auto kind = encoded.empty() ? HostKind::Empty : HostKind::Opaque;
        return Host { std::move(encoded), kind };
    }
    auto ascii = TRY(domain_to_ascii(percent_decode(input)));
    if (std::any_of(ascii.begin(), ascii.end(), [](char c) { return is_forbidden_domain_code_point(c); }))
        return invalid_domain_character();
    if (ends_in_a_number(ascii)) {
        auto address = TRY(parse_ipv4(ascii));
        return Host { serialize_ipv4(address), HostKind::Ipv4 };
    }
    return Host { std::move(ascii), HostKind::Domain };
}

bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
        || scheme == "file";
}

}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(m_scheme); }

std::optional<std::uint16_t> Url::port_or_default() const
{
    if (m_port)
        return m_port;
    return default_port(m_scheme);
}

std::string Url::path() const
{
    if (m_opaque_path)
        return *m_opaque_path;
    std::string output;
    for (auto const& segment : m_path_segments) {
        output += '/';
        output += segment;
    }
    return output;
}

void Url::serialize()
{
    m_href = m_scheme + ":";
    if (m_host) {
        m_href += "//";
        if (!m_username.empty() || !m_password.empty()) {
            m_href += m_username;
            if (!m_password.empty())
                m_href += ":" + m_password;
            m_href += "@";
        }
        m_href += *m_host;
        if (m_port)
            m_href += ":" + std::to_string(*m_port);
    }
    // Keeps "web+demo:/.//not-a-host/" from reading back as a URL with a host.
    if (!m_host && !m_opaque_path && m_path_segments.size() > 1 && m_path_segments.front().empty())
        m_href += "/.";
    m_href += path();
    if (m_query)
        m_href += "?" + *m_query;
    if (m_fragment)
        m_href += "#" + *m_fragment;
}

// The basic URL parser without a base URL or a state override, one state per case.
class Parser {
public:
    static ErrorOr<Url> run(std::string_view raw);

private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        PathOrAuthority,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };
};

ErrorOr<Url> Parser::run(std::string_view raw)
{
    if (raw.size() > std::numeric_limits<std::uint32_t>::max())
        return too_long();

    // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
        raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r')
            input.push_back(c);
    }

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    auto const length = static_cast<std::ptrdiff_t>(input.size());
    auto at = [&](std::ptrdiff_t index) -> int {
        return index >= 0 && index < length ? static_cast<unsigned char>(input[index]) : kEnd;
    };
    auto special = [&] { return is_special_scheme(url.m_scheme); };
    auto ends_authority = [&](int c) { return c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\'); };
    auto set_host = [&](Host host) {
        url.m_host = std::move(host.text);
        url.m_host_kind = host.kind;
    };
    // "?" and "#" open the query and the fragment from every path state.
    auto opens_query_or_fragment = [&](int c) {
        if (c == '?') {
            url.m_query = std::string {};
            state = State::Query;
            return true;
        }
        if (c == '#') {
            url.m_fragment = std::string {};
            state = State::Fragment;
            return true;
        }
        return false;
    };

    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        int const c = at(pointer);
        switch (state) {
        case State::SchemeStart:
            if (is_alpha(c)) {
                buffer.push_back(lower(static_cast<char>(c)));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --pointer;
            }
            break;
        case State::Scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer.push_back(lower(static_cast<char>(c)));
            } else if (c == ':') {
                url.m_scheme = std::move(buffer);
                buffer.clear();
                if (url.m_scheme == "file") {
                    state = State::File;
                } else if (special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (at(pointer + 1) == '/') {
                    state = State::PathOrAuthority;
                    ++pointer;
                } else {
                    url.m_opaque_path = std::string {};
                    state = State::OpaquePath;
                }
            } else {
                buffer.clear();
                state = State::NoScheme;
                pointer = -1;
            }
            break;
        case State::NoScheme:
            return relative_without_base();
        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && at(pointer + 1) == '/')
                ++pointer;
            else
                --pointer;
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer;
            }
            break;
        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --pointer;
            }
            break;
        case State::Authority:
            if (c == '@') {
                if (at_sign_seen)
                    buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char b : buffer) {
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.m_password : url.m_username, static_cast<unsigned char>(b),
                        in_userinfo_set);
                }
                buffer.clear();
            } else if (ends_authority(c)) {
                if (at_sign_seen && buffer.empty())
                    return empty_host();
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::Host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return empty_host();
                set_host(TRY(parse_host(buffer, !special())));
                buffer.clear();
                state = State::Port;
            } else if (ends_authority(c)) {
                --pointer;
                if (special() && buffer.empty())
                    return empty_host();
                set_host(TRY(parse_host(buffer, !special())));
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::Port:
            if (is_digit(c)) {
                buffer.push_back(static_cast<char>(c));
            } else if (ends_authority(c)) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char digit : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                        if (port > 65535)
                            return invalid_port();
                    }
                    if (default_port(url.m_scheme) != port)
                        url.m_port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --pointer;
            } else {
                return invalid_port();
            }
            break;
        case State::File:
        case State::FileSlash:
            if (state == State::File)
                set_host(Host { {}, HostKind::Empty });
            if (c == '/' || c == '\\') {
                state = state == State::File ? State::FileSlash : State::FileHost;
            } else {
                state = State::Path;
                --pointer;
            }
            break;
        case State::FileHost:
            if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer;
                if (is_windows_drive_letter(buffer)) {
                    // The drive letter stays in the buffer and becomes the first path segment.
                    state = State::Path;
                } else if (buffer.empty()) {
                    state = State::PathStart;
                } else {
                    auto host = TRY(parse_host(buffer, false));
                    if (host.text == "localhost") {
                        host.text.clear();
                        host.kind = HostKind::Empty;
                    }
                    set_host(std::move(host));
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::PathStart:
            if (special()) {
                state = State::Path;
                if (c != '/' && c != '\\')
                    --pointer;
            } else if (!opens_query_or_fragment(c) && c != kEnd) {
                state = State::Path;
                if (c != '/')
                    --pointer;
            }
            break;
        case State::Path:
            if (c == kEnd || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                bool const slash = c == '/' || (special() && c == '\\');
                auto& path = url.m_path_segments;
                if (is_double_dot_segment(buffer)) {
                    bool keeps_drive = url.m_scheme == "file" && path.size() == 1
                        && is_normalized_windows_drive_letter(path.front());
                    if (!path.empty() && !keeps_drive)
                        path.pop_back();
                    if (!slash)
                        path.emplace_back();
                } else if (is_single_dot_segment(buffer) && !slash) {
                    path.emplace_back();
                } else if (!is_single_dot_segment(buffer)) {
                    if (url.m_scheme == "file" && path.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    path.push_back(buffer);
                }
                buffer.clear();
                opens_query_or_fragment(c);
            } else {
                append_encoded(buffer, static_cast<unsigned char>(c), in_path_set);
            }
            break;
        case State::OpaquePath:
            if (!opens_query_or_fragment(c) && c != kEnd) {
                append_encoded(*url.m_opaque_path, static_cast<unsigned char>(c), in_c0_control_set);
            }
            break;
        case State::Query:
            if (c == '#' || c == kEnd) {
                auto in_set = special() ? in_special_query_set : in_query_set;
                for (char b : buffer)
                    append_encoded(*url.m_query, static_cast<unsigned char>(b), in_set);
                buffer.clear();
                if (c == '#') {
                    url.m_fragment = std::string {};
                    state = State::Fragment;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::Fragment:
            if (c != kEnd)
                append_encoded(*url.m_fragment, static_cast<unsigned char>(c), in_fragment_set);
            break;
        }
        if (pointer >= length)
            break;
    }

    url.serialize();
    if (url.m_href.size() > std::numeric_limits<std::uint32_t>::max())
        return too_long();
    return url;
}

ErrorOr<Url> Url::parse(std::string_view input)
{
    return Parser::run(input);
}

}
