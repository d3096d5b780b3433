#include "bin/pairprobe/pairprobe.h"

#include "bin/pairprobe/output.h"
#include "modules/bluetooth/connect.h"
#include "modules/bluetooth/provision.h"
#include "modules/bluetooth/scan.h"
#include "modules/bluetooth/state.h"
#include "platform/ble/types.h"
#include "shared/text.h"

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <unistd.h>

namespace kestrin::pairprobe {

namespace asio = shared::async::asio;
namespace bluetooth = modules::bluetooth;
using shared::async::Task;
using shared::json::OrderedJson;

namespace {

// Progress lines, results and failures share a terminal, so every write is flushed at once.
void write_stream(std::FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void print_usage() { write_stream(stdout, usage() + "\n"); }

ErrorOr<std::string> read_standard_input()
{
    auto const unreadable = [] { return Error::from_message("Unable to read Wi-Fi password from stdin."); };
    std::string input;
    char buffer[4096];
    // One byte past the limit tells an input that is too long from one that just fits.
    while (input.size() <= password_input_limit) {
        auto const wanted = std::min(sizeof buffer, password_input_limit + 1 - input.size());
        auto count = ::read(STDIN_FILENO, buffer, wanted);
        if (count == 0)
            break;
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return unreadable();
        input.append(buffer, static_cast<std::size_t>(count));
    }
    if (input.size() > password_input_limit)
        return Error::from_message(fmt::format("Wi-Fi password from stdin is longer than {} bytes.", password_input_limit));
    if (!shared::text::is_valid_utf8(input))
        return unreadable();
    return input;
}

// The provisioning code's progress lines go to standard error here, so that standard output holds the JSON
// result alone and can be piped into another program.
std::shared_ptr<bluetooth::BluetoothState> probe_state(asio::any_io_executor executor, shared::env::Environment const& environment)
{
    return bluetooth::make_bluetooth_state(std::move(executor), environment, [](std::string const& line) { write_stream(stderr, line + "\n"); });
}

// The connect operation matches addresses as the scan prints them: in upper case.
std::string device_id_for_connect(std::string device_id)
{
    if (auto address = platform::ble::Address::parse(device_id))
        return address->text();
    return device_id;
}

ErrorOr<std::string> render_result(OrderedJson const& document, std::string_view what)
{
    try {
        return render_pretty(document);
    } catch (std::exception const& error) {
        return Error::from_message(fmt::format("Failed to render {} result JSON: {}", what, error.what()));
    }
}

// The file first: when it cannot be written, nothing is printed.
ErrorOr<void> deliver(std::string const& text, std::optional<std::string> const& output)
{
    if (output)
        TRY(write_output_file(*output, text));
    write_stream(stdout, text + "\n");
    return {};
}

}

Task<ErrorOr<void>> scan(ArgumentQueue arguments, shared::env::Environment const& environment)
{
    CO_TRY_ASSIGN(auto parsed, parse_scan_options(arguments));
    if (std::holds_alternative<HelpRequested>(parsed)) {
        print_usage();
        co_return ErrorOr<void> {};
    }
    auto options = std::get<ScanOptions>(std::move(parsed));

    auto state = probe_state(co_await asio::this_coro::executor, environment);
    CO_TRY_ASSIGN(auto devices, co_await bluetooth::commands::scan_devices(*state, options.timeout_ms, options.name_filter));

    auto document = OrderedJson::array();
    for (auto const& device : devices)
        document.push_back(device.to_json());
    CO_TRY_ASSIGN(auto text, render_result(document, "scan"));
    co_return deliver(text, options.output);
}

Task<ErrorOr<void>> provision(ArgumentQueue arguments, shared::env::Environment const& environment)
{
    CO_TRY_ASSIGN(auto parsed, parse_provision_options(arguments, read_standard_input));
    if (std::holds_alternative<HelpRequested>(parsed)) {
        print_usage();
        co_return ErrorOr<void> {};
    }
    auto options = std::get<ProvisionOptions>(std::move(parsed));
    CO_TRY(check_required_options(options));

    auto state = probe_state(co_await asio::this_coro::executor, environment);
    bluetooth::BluetoothConnectRequest connect { device_id_for_connect(*options.device_id), options.scan_timeout_ms,
        options.connect_timeout_ms };
    CO_TRY_ASSIGN(auto connected, co_await bluetooth::commands::bluetooth_connect_device(*state, std::move(connect)));

    // The device may have been named by its address; the stored connection answers to its id.
    bluetooth::BluetoothProvisionRequest request { std::move(connected.id), *options.ssid, std::move(options.password),
        options.clear_existing, std::nullopt, options.scan_timeout_ms, options.connect_timeout_ms, options.response_timeout_ms,
        options.status_timeout_ms };
    CO_TRY_ASSIGN(auto result, co_await bluetooth::commands::bluetooth_provision_wifi(*state, std::move(request)));

    OrderedJson document = result;
    CO_TRY_ASSIGN(auto text, render_result(document, "provision"));
    co_return deliver(text, options.output);
}

Task<int> run(std::vector<std::string> arguments, shared::env::Environment const& environment)
{
    ArgumentQueue queue(std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    if (queue.empty()) {
        write_stream(stderr, usage() + "\n");
        co_return 0;
    }
    auto command = std::move(queue.front());
    queue.pop_front();
    // Found before the options are parsed, so that their failures reach the file too.
    auto error_path = error_output_path(command, queue);

    ErrorOr<void> outcome;
    if (is_help_argument(command)) {
        print_usage();
        co_return 0;
    }
    if (command == "scan")
        outcome = co_await scan(std::move(queue), environment);
    else if (command == "provision")
        outcome = co_await provision(std::move(queue), environment);
    else
        outcome = Error::from_message(fmt::format("Unknown command: {}\n\n{}", command, usage()));
    if (outcome)
        co_return 0;

    auto const& message = outcome.error().message;
    // With a single "--output" this is the path the result write just failed on; a second failure stays silent.
    if (error_path) {
        auto written = write_output_file(*error_path, error_object(message));
        (void)written;
    }
    write_stream(stderr, message + "\n");
    co_return 1;
}

int main(std::vector<std::string> arguments)
{
    std::optional<shared::async::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (std::exception const& error) {
        write_stream(stderr, fmt::format("Failed building the Runtime: {}\n", error.what()));
        return 101;
    }
    auto finished = asio::co_spawn(shared::async::serialised(runtime->executor()), run(std::move(arguments), shared::env::process_environment()), asio::use_future);
    int status = finished.get();
    runtime->stop();
    return status;
}

}
