#pragma once
// Absolute URLs parsed and serialised the way browsers do (the WHATWG URL rules): the scheme and the host
// of special schemes are lower-cased, international domain names become Punycode, IPv4 and IPv6 hosts are
// normalised, dot segments are resolved, characters outside the allowed sets are percent-encoded, and a
// port equal to the scheme's default is dropped. Relative references (a base URL) are not supported.

#include "shared/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shared::url {

enum class HostKind {
    Domain, // an ASCII domain name, lower case
    Ipv4,
    Ipv6,   // serialised in brackets
    Opaque, // the host of a non-special scheme, kept percent-encoded
    Empty,  // "file:///x" or "foo:///x"
};

class Url {
public:
    // Parses an absolute URL. The error's message is one of "empty host", "invalid international domain
    // name", "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain
    // character", "relative URL without a base" and "URLs more than 4 GB are not supported".
    static ErrorOr<Url> parse(std::string_view input);

    // The whole URL in its normalised form.
    std::string const& href() const { return m_href; }
    std::string const& scheme() const { return m_scheme; }
    // http, https, ws, wss, ftp and file.
    bool is_special() const;
    std::string const& username() const { return m_username; }
    std::string const& password() const { return m_password; }
    // The serialised host (IPv6 in brackets), or nothing for a URL without one ("mailto:a@b").
    std::optional<std::string> const& host() const { return m_host; }
    std::optional<HostKind> host_kind() const { return m_host_kind; }
    // The port, or nothing when none was given or it equals the scheme's default.
    std::optional<std::uint16_t> port() const { return m_port; }
    // The port, else the scheme's default port (nothing for schemes without one).
    std::optional<std::uint16_t> port_or_default() const;
    // The serialised path: "/a/b" for hierarchical URLs, the rest after "scheme:" for opaque ones.
    std::string path() const;
    bool has_opaque_path() const { return m_opaque_path.has_value(); }
    // Without the leading "?" / "#"; nothing when absent (an empty text when only the mark was given).
    std::optional<std::string> const& query() const { return m_query; }
    std::optional<std::string> const& fragment() const { return m_fragment; }

    bool operator==(Url const& other) const { return m_href == other.m_href; }

private:
    friend class Parser;
    void serialize();

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;
    std::optional<HostKind> m_host_kind;
    std::optional<std::uint16_t> m_port;
    std::vector<std::string> m_path_segments;
    std::optional<std::string> m_opaque_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
    std::string m_href;
};

// The default port of a special scheme (80 for http, 443 for https, ...), else nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}
