#pragma once
// pairprobe's command line: the usage text, the argument queue and the options of its two commands. Every parse
// failure is one message for standard error (and the error-output file).

#include "shared/error.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrin::pairprobe {

using ArgumentQueue = std::deque<std::string>;

// The most standard input "--password-stdin" reads; Wi-Fi passwords are at most 63 characters.
inline constexpr std::size_t password_input_limit = 4096;

// All of standard input as text, or the message that refuses it: more than password_input_limit bytes, or input
// that cannot be read or is not valid UTF-8 ("Unable to read Wi-Fi password from stdin.").
using StdinReader = std::function<ErrorOr<std::string>()>;

// The seventeen lines of help, each ended by a line feed.
std::string const& usage();

// "-h" or "--help".
bool is_help_argument(std::string_view);

// Asked for with "-h" or "--help" among a command's options: print the usage text and succeed.
struct HelpRequested { };

struct ScanOptions {
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::string> name_filter; // untrimmed
    std::optional<std::string> output;
};

struct ProvisionOptions {
    std::optional<std::string> device_id;
    std::optional<std::string> ssid;
    std::string password;
    bool clear_existing { true };
    std::optional<std::uint64_t> scan_timeout_ms;
    std::optional<std::uint64_t> connect_timeout_ms;
    std::optional<std::uint64_t> response_timeout_ms;
    std::optional<std::uint64_t> status_timeout_ms;
    std::optional<std::string> output;
};

template<typename Options>
using Parsed = ErrorOr<std::variant<Options, HelpRequested>>;

// Where a failure of `command` writes its error object: the value of the first "--output" option among
// `arguments` (those that follow the command), read with the command's own options, so that a word that is
// another option's value is never taken for it. Reading goes past words the command refuses, so that a
// failure of the option parsing reaches the file too. An unknown command is read with the options of both.
std::optional<std::string> error_output_path(std::string_view command, ArgumentQueue arguments);

// Takes the next argument, whatever it is; "Missing value for {option}." when none is left.
ErrorOr<std::string> option_value(ArgumentQueue&, std::string_view option);

// ASCII digits after at most one "+", within 64 bits, not 0.
ErrorOr<std::uint64_t> parse_positive_ms(std::string_view value, std::string_view option);

// Both consume the queue up to the first failure or help request.
Parsed<ScanOptions> parse_scan_options(ArgumentQueue&);
// `read_stdin` is called once per "--password-stdin". An SSID or password that is not valid UTF-8 could not be
// sent to the robot: it fails with "--ssid must be valid UTF-8 text." (or "--password ..."), never showing it.
Parsed<ProvisionOptions> parse_provision_options(ArgumentQueue&, StdinReader const& read_stdin);

// A usable (not blank) device id and SSID, else "Missing --device-id." or "Missing --ssid." with the usage text.
ErrorOr<void> check_required_options(ProvisionOptions const&);

}
