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

Error unknown_option(std::string_view command, std::string_view argument)
{
    return Error::from_message(fmt::format("Unknown {} option: {}\n\n{}", command, argument, usage()));
}

ErrorOr<std::uint64_t> milliseconds_value(ArgumentQueue& queue, std::string_view option)
{
    auto value = TRY(option_value(queue, option));
    return parse_positive_ms(value, option);
}

ErrorOr<std::string> password_with_stdin(std::string password, StdinReader const& read_stdin)
{
    auto input = read_stdin();
    if (!input)
        return Error::from_message("Unable to read Wi-Fi password from stdin.");
    password += *input;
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

std::optional<std::string> error_output_path(ArgumentQueue const& arguments)
{
    auto output = std::find(arguments.begin(), arguments.end(), "--output");
    if (output == arguments.end() || std::next(output) == arguments.end())
        return std::nullopt;
    return *std::next(output);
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
        auto argument = pop_front(queue);
        if (argument == "--timeout-ms")
            options.timeout_ms = TRY(milliseconds_value(queue, argument));
        else if (argument == "--name-filter")
            options.name_filter = TRY(option_value(queue, argument));
        else if (argument == "--output")
            options.output = TRY(option_value(queue, argument));
        else if (is_help_argument(argument))
            return HelpRequested {};
        else
            return unknown_option("scan", argument);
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
        auto argument = pop_front(queue);
        auto timeout = std::find_if(std::begin(milliseconds), std::end(milliseconds), [&](auto const& entry) { return entry.first == argument; });
        if (timeout != std::end(milliseconds))
            *timeout->second = TRY(milliseconds_value(queue, argument));
        else if (argument == "--device-id")
            options.device_id = TRY(option_value(queue, argument));
        else if (argument == "--ssid")
            options.ssid = TRY(option_value(queue, argument));
        else if (argument == "--password")
            options.password = TRY(option_value(queue, argument));
        else if (argument == "--password-stdin")
            options.password = TRY(password_with_stdin(std::move(options.password), read_stdin));
        else if (argument == "--no-clear")
            options.clear_existing = false;
        else if (argument == "--output")
            options.output = TRY(option_value(queue, argument));
        else if (is_help_argument(argument))
            return HelpRequested {};
        else
            return unknown_option("provision", argument);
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
