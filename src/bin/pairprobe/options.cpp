#include "bin/pairprobe/options.h"

#include "shared/text.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <utility>

namespace kestrin::pairprobe {

namespace {

struct OptionHelp {
    std::string_view option;
    std::string_view help;
};

constexpr OptionHelp kOptionHelp[] = {
    { "--timeout-ms <ms>", "BLE scan timeout for scan mode." },
    { "--name-filter <name>", "Optional scan name filter." },
    { "--device-id <id|address>", "Device id or address returned by scan mode." },
    { "--ssid <ssid>", "Wi-Fi SSID to send in provision mode." },
    { "--password <password>", "Wi-Fi password. Defaults to empty." },
    { "--password-stdin", "Read the Wi-Fi password from stdin without exposing it in process arguments." },
    { "--no-clear", "Do not send cfg.wifi.clear before cfg.wifi.set." },
    { "--scan-timeout-ms <ms>", "Provisioning device lookup timeout." },
    { "--connect-timeout-ms <ms>", "Provisioning connect/service discovery timeout." },
    { "--response-timeout-ms <ms>", "Protocol ack timeout." },
    { "--status-timeout-ms <ms>", "Wi-Fi status report timeout after credentials are accepted." },
    { "--output <path>", "Also write the JSON result to a file." },
};

std::string build_usage()
{
    std::string text = "Usage:\n"
                       "  pairprobe scan [--timeout-ms 4500] [--name-filter REZ_AVIDE]\n"
                       "  pairprobe provision --device-id <id|address> --ssid <ssid> [--password <password>] [--no-clear]\n"
                       "\n"
                       "Options:\n";
    for (auto const& [option, help] : kOptionHelp)
        text += fmt::format("  {:<29}{}\n", option, help);
    return text;
}

std::string pop_front(ArgumentQueue& queue)
{
    auto front = std::move(queue.front());
    queue.pop_front();
    return front;
}

// The options of each command that take the next argument as their value. Parsing and the search for the
// error-output path read the arguments by these same lists.
constexpr std::string_view kScanValueOptions[] = { "--timeout-ms", "--name-filter", "--output" };
constexpr std::string_view kProvisionValueOptions[] = { "--device-id", "--ssid", "--password", "--scan-timeout-ms",
    "--connect-timeout-ms", "--response-timeout-ms", "--status-timeout-ms", "--output" };

bool takes_value(std::string_view command, std::string_view option)
{
    auto const listed = [option](auto const& options) { return std::ranges::find(options, option) != std::end(options); };
    if (command == "scan")
        return listed(kScanValueOptions);
    if (command == "provision")
        return listed(kProvisionValueOptions);
    return listed(kScanValueOptions) || listed(kProvisionValueOptions);
}

Error unknown_option(std::string_view command, std::string_view argument)
{
    return Error::from_message(fmt::format("Unknown {} option: {}\n\n{}", command, argument, usage()));
}

// The next option, with its value when it takes one.
struct OptionWord {
    std::string name;
    std::string value;
};

ErrorOr<OptionWord> next_option(ArgumentQueue& queue, std::string_view command)
{
    OptionWord word { pop_front(queue), {} };
    if (takes_value(command, word.name))
        word.value = TRY(option_value(queue, word.name));
    return word;
}

ErrorOr<std::string> utf8_value(std::string value, std::string_view option)
{
    if (!shared::text::is_valid_utf8(value))
        return Error::from_message(fmt::format("{} must be valid UTF-8 text.", option));
    return value;
}

ErrorOr<std::string> password_with_stdin(std::string password, StdinReader const& read_stdin)
{
    password += TRY(read_stdin());
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n'))
        password.pop_back();
    return password;
}

bool is_blank(std::optional<std::string> const& value) { return !value || shared::text::trim(*value).empty(); }

}

bool is_help_argument(std::string_view argument) { return argument == "-h" || argument == "--help"; }

std::string const& usage()
{
    static std::string const text = build_usage();
    return text;
}

std::optional<std::string> error_output_path(std::string_view command, ArgumentQueue arguments)
{
    while (!arguments.empty()) {
        auto word = pop_front(arguments);
        // Flags, help and words the command does not know stand alone.
        if (!takes_value(command, word))
            continue;
        if (arguments.empty())
            return std::nullopt;
        auto value = pop_front(arguments);
        if (word == "--output")
            return value;
    }
    return std::nullopt;
}

ErrorOr<std::string> option_value(ArgumentQueue& queue, std::string_view option)
{
    if (queue.empty())
        return Error::from_message(fmt::format("Missing value for {}.", option));
    return pop_front(queue);
}

ErrorOr<std::uint64_t> parse_positive_ms(std::string_view value, std::string_view option)
{
    auto digits = value;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    std::uint64_t number = 0;
    bool const only_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto const [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (!only_digits || status != std::errc {} || end != digits.data() + digits.size())
        return Error::from_message(fmt::format("{} must be a positive integer.", option));
    if (number == 0)
        return Error::from_message(fmt::format("{} must be greater than 0.", option));
    return number;
}

Parsed<ScanOptions> parse_scan_options(ArgumentQueue& queue)
{
    ScanOptions options;
    while (!queue.empty()) {
        auto [option, value] = TRY(next_option(queue, "scan"));
        if (option == "--timeout-ms")
            options.timeout_ms = TRY(parse_positive_ms(value, option));
        else if (option == "--name-filter")
            options.name_filter = std::move(value);
        else if (option == "--output")
            options.output = std::move(value);
        else if (is_help_argument(option))
            return HelpRequested {};
        else
            return unknown_option("scan", option);
    }
    return options;
}

Parsed<ProvisionOptions> parse_provision_options(ArgumentQueue& queue, StdinReader const& read_stdin)
{
    ProvisionOptions options;
    std::pair<std::string_view, std::optional<std::uint64_t>*> const milliseconds[] = {
        { "--scan-timeout-ms", &options.scan_timeout_ms },
        { "--connect-timeout-ms", &options.connect_timeout_ms },
        { "--response-timeout-ms", &options.response_timeout_ms },
        { "--status-timeout-ms", &options.status_timeout_ms },
    };
    while (!queue.empty()) {
        auto [option, value] = TRY(next_option(queue, "provision"));
        auto timeout = std::ranges::find_if(milliseconds, [&](auto const& entry) { return entry.first == option; });
        if (timeout != std::end(milliseconds))
            *timeout->second = TRY(parse_positive_ms(value, option));
        else if (option == "--device-id")
            options.device_id = std::move(value);
        else if (option == "--ssid")
            options.ssid = TRY(utf8_value(std::move(value), option));
        else if (option == "--password")
            options.password = TRY(utf8_value(std::move(value), option));
        else if (option == "--password-stdin")
            options.password = TRY(password_with_stdin(std::move(options.password), read_stdin));
        else if (option == "--no-clear")
            options.clear_existing = false;
        else if (option == "--output")
            options.output = std::move(value);
        else if (is_help_argument(option))
            return HelpRequested {};
        else
            return unknown_option("provision", option);
    }
    return options;
}

ErrorOr<void> check_required_options(ProvisionOptions const& options)
{
    if (is_blank(options.device_id))
        return Error::from_message(fmt::format("Missing --device-id.\n\n{}", usage()));
    if (is_blank(options.ssid))
        return Error::from_message(fmt::format("Missing --ssid.\n\n{}", usage()));
    return {};
}

}
