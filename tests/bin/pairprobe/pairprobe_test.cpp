// pairprobe as a user runs it: the built tool in a child process, with the simulated Bluetooth central.

#include "shared/json.h"
#include "shared/spawn.h"
#include "support/test_support.h"
#include "support/test_command.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <sstream>
#include <sys/stat.h>

namespace kestrin {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using shared::json::Json;
using testing::TempDir;

std::string const kUsage = "Usage:\n"
                           "  pairprobe scan [--timeout-ms 4500] [--name-filter REZ_AVIDE]\n"
                           "  pairprobe provision --device-id <id|address> --ssid <ssid> [--password <password>] [--no-clear]\n"
                           "\n"
                           "Options:\n"
                           "  --timeout-ms <ms>            BLE scan timeout for scan mode.\n"
                           "  --name-filter <name>         Optional scan name filter.\n"
                           "  --device-id <id|address>     Device id or address returned by scan mode.\n"
                           "  --ssid <ssid>                Wi-Fi SSID to send in provision mode.\n"
                           "  --password <password>        Wi-Fi password. Defaults to empty.\n"
                           "  --password-stdin             Read the Wi-Fi password from stdin without exposing it in process arguments.\n"
                           "  --no-clear                   Do not send cfg.wifi.clear before cfg.wifi.set.\n"
                           "  --scan-timeout-ms <ms>       Provisioning device lookup timeout.\n"
                           "  --connect-timeout-ms <ms>    Provisioning connect/service discovery timeout.\n"
                           "  --response-timeout-ms <ms>   Protocol ack timeout.\n"
                           "  --status-timeout-ms <ms>     Wi-Fi status report timeout after credentials are accepted.\n"
                           "  --output <path>              Also write the JSON result to a file.\n";

// The built-in scenario's robot, and the robot of the scenario files.
constexpr std::string_view kRobotId = "00000000-0000-0000-0000-c0ffee003f2a";
constexpr std::string_view kRobotAddress = "C0:FF:EE:00:3F:2A";
constexpr std::string_view kFixtureRobotId = "00000000-0000-0000-0000-c0ffee000001";
constexpr std::string_view kPassword = "s3cr3t-pass";

std::string scenario_file(std::string_view name) { return (kestrin::testing::fixtures_dir() / "pairprobe" / fmt::format("{}.json", name)).string(); }

struct Invocation {
    std::vector<std::string> arguments;
    std::string simulator { "robot" }; // a built-in scenario or a scenario file
    std::optional<std::string> input;  // standard input; nothing: /dev/null
    std::optional<std::filesystem::path> directory;
};

struct Finished {
    int status { -1 };
    std::string out;
    std::string err;
};

Finished pairprobe(Invocation const& invocation)
{
    // This executable's own environment passes to the child; only the tests change it, one run at a time.
    ::setenv("KESTRIN_BLE_SIMULATOR", invocation.simulator.c_str(), 1);

    auto command = kestrin::testing::test_command({ PAIRPROBE_BINARY });
    // The tests read how standard error ends.
    command.stderr_policy = shared::process::StreamPolicy::keep_tail(1024 * 1024);
    command.argv.insert(command.argv.end(), invocation.arguments.begin(), invocation.arguments.end());
    command.working_directory = invocation.directory;
    if (invocation.input) {
        command.stdin_mode = shared::process::Stdin::Pipe;
        command.stdin_data = *invocation.input;
    }
    command.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto output = shared::process::run(command);
    if (!output) {
        ADD_FAILURE() << output.error().message;
        return {};
    }
    EXPECT_EQ(output->ending, shared::process::Ending::Exited);
    return Finished { output->exit_code, std::move(output->stdout_bytes), std::move(output->stderr_bytes) };
}

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// A command that did its Bluetooth work prints the JSON document and a line feed, nothing else, so that its
// output can be piped into a JSON reader; its progress lines go to standard error. Returns the document.
std::string document_of(Finished const& finished)
{
    EXPECT_THAT(finished.out, EndsWith("\n"));
    auto document = finished.out.substr(0, finished.out.empty() ? 0 : finished.out.size() - 1);
    EXPECT_TRUE(Json::accept(document)) << "standard output is no JSON document: " << finished.out;
    for (auto const& line : lines_of(finished.err))
        EXPECT_THAT(line, StartsWith("[KestrinBluetooth] "));
    return document;
}

TEST(Pairprobe, PrintsTheUsageWhenAskedOrGivenNothing)
{
    TempDir directory;
    struct Case {
        std::vector<std::string> arguments;
        bool on_standard_error;
    };
    Case const cases[] = {
        { {}, true },
        { { "-h" }, false },
        { { "--help", "scan", "--bogus" }, false },
        { { "scan", "--output", "help.json", "--help" }, false },
        { { "scan", "--timeout-ms", "300", "-h", "--bogus" }, false },
        { { "provision", "--help" }, false },
        { { "provision", "--output", "help.json", "--ssid", "Home", "-h" }, false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(test.arguments, " ")));
        auto finished = pairprobe({ .arguments = test.arguments, .directory = directory.path() });
        EXPECT_EQ(finished.status, 0);
        EXPECT_EQ(test.on_standard_error ? finished.err : finished.out, kUsage + "\n");
        EXPECT_EQ(test.on_standard_error ? finished.out : finished.err, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory.path())) << "help writes no file";
}

TEST(Pairprobe, RefusesBadCommandLinesBeforeAnyBluetoothWork)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
        std::optional<std::string> input {};
    };
    auto const not_positive = [](std::string const& option) { return option + " must be a positive integer."; };
    auto const zero = [](std::string const& option) { return option + " must be greater than 0."; };
    std::vector<Case> cases = {
        { { "bogus" }, "Unknown command: bogus\n\n" + kUsage },
        { { "Scan" }, "Unknown command: Scan\n\n" + kUsage },
        { { "--output", "out.json", "scan" }, "Unknown command: --output\n\n" + kUsage },
        { { "scan", "--device-id", "x" }, "Unknown scan option: --device-id\n\n" + kUsage },
        { { "scan", "--timeout-ms", "300", "--help-me" }, "Unknown scan option: --help-me\n\n" + kUsage },
        { { "provision", "--name-filter", "x" }, "Unknown provision option: --name-filter\n\n" + kUsage },
        { { "provision", "--timeout-ms", "300" }, "Unknown provision option: --timeout-ms\n\n" + kUsage },
        { { "scan", "--name-filter" }, "Missing value for --name-filter." },
        { { "provision", "--device-id", "d", "--ssid" }, "Missing value for --ssid." },
        { { "scan", "--timeout-ms", "0", "--help" }, zero("--timeout-ms") },
        { { "provision", "--device-id", "d", "--ssid", "Home", "--status-timeout-ms", "+0" }, zero("--status-timeout-ms") },
        { { "provision", "--scan-timeout-ms", "000" }, zero("--scan-timeout-ms") },
        { { "provision", "--connect-timeout-ms", "x" }, not_positive("--connect-timeout-ms") },
        { { "provision", "--response-timeout-ms", "-5" }, not_positive("--response-timeout-ms") },
        { { "provision", "--ssid", "Home" }, "Missing --device-id.\n\n" + kUsage },
        { { "provision", "--device-id", " \t ", "--ssid", "Home" }, "Missing --device-id.\n\n" + kUsage },
        { { "provision", "--device-id", std::string(kRobotId) }, "Missing --ssid.\n\n" + kUsage },
        { { "provision", "--device-id", std::string(kRobotId), "--ssid", "\u3000 " }, "Missing --ssid.\n\n" + kUsage },
        { { "provision", "--device-id", std::string(kRobotId), "--ssid", "Home", "--password-stdin" },
            "Unable to read Wi-Fi password from stdin.", std::string("\xff\xfe\n") },
        { { "provision", "--device-id", std::string(kRobotId), "--ssid", "Ho\xffme" }, "--ssid must be valid UTF-8 text." },
        { { "provision", "--device-id", std::string(kRobotId), "--ssid", "Home", "--password", std::string(kPassword) + "\xc3" },
            "--password must be valid UTF-8 text." },
        { { "provision", "--ssid", "Home", "--password-stdin" }, "Wi-Fi password from stdin is longer than 4096 bytes.",
            std::string(4097, 'p') },
        { { "provision", "--ssid", "Home", "--password-stdin" }, "Wi-Fi password from stdin is longer than 4096 bytes.",
            std::string(1 << 20, 'p') },
        // Just within the limit: the password is taken and the next check speaks.
        { { "provision", "--ssid", "Home", "--password-stdin" }, "Missing --device-id.\n\n" + kUsage, std::string(4096, 'p') },
    };
    for (std::string value : { " 5", "5ms", "", "+", "++5", "1.5", "18446744073709551616" })
        cases.push_back({ { "scan", "--timeout-ms", value }, not_positive("--timeout-ms") });

    TempDir directory;
    for (auto const& test : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(test.arguments, " ")));
        auto finished = pairprobe({ .arguments = test.arguments, .input = test.input, .directory = directory.path() });
        EXPECT_EQ(finished.status, 1);
        EXPECT_EQ(finished.err, test.message + "\n");
        EXPECT_EQ(finished.out, "");
        EXPECT_THAT(finished.err, Not(HasSubstr(kPassword)));
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory.path())) << "an \"--output\" before the command names no file";
}

TEST(Pairprobe, ScanPrintsTheDevicesRobotsFirstAsPrettyJson)
{
    std::string const robot = R"(  {
    "id": "00000000-0000-0000-0000-c0ffee003f2a",
    "address": "C0:FF:EE:00:3F:2A",
    "name": "REZ_AVIDE_3F2A",
    "rssi": -48,
    "isKestrin": true,
    "kestrinDeviceId": "LV-3F2A-0000-C0FF-EE01"
  })";
    std::string const headphones = R"(  {
    "id": "00000000-0000-0000-0000-5a1122334455",
    "address": "5A:11:22:33:44:55",
    "name": "Headphones",
    "rssi": -62,
    "isKestrin": false,
    "kestrinDeviceId": null
  })";
    struct Case {
        std::vector<std::string> options;
        std::string logged; // how the scan's first progress line shows the options
        std::string document;
    };
    Case const cases[] = {
        { { "--timeout-ms", "+300" }, "timeout_ms=Some(300), name_filter=None", "[\n" + robot + ",\n" + headphones + "\n]" },
        { { "--name-filter", "  headPHONES ", "--timeout-ms", "300" }, R"(timeout_ms=Some(300), name_filter=Some("  headPHONES "))",
            "[\n" + headphones + "\n]" },
        { { "--timeout-ms", "300", "--name-filter", "nothing nearby" }, R"(timeout_ms=Some(300), name_filter=Some("nothing nearby"))", "[]" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.logged);
        std::vector<std::string> arguments { "scan" };
        arguments.insert(arguments.end(), test.options.begin(), test.options.end());
        auto finished = pairprobe({ .arguments = arguments });
        EXPECT_EQ(finished.status, 0) << finished.err;
        EXPECT_THAT(finished.err, StartsWith("[KestrinBluetooth] scan request started: generation=1, " + test.logged + "\n"));
        EXPECT_EQ(document_of(finished), test.document);
    }
}

TEST(Pairprobe, ProvisionPrintsTheResultAndWritesTheFileButNeverThePassword)
{
    TempDir directory;
    auto const file = directory / "result.json";
    auto finished = pairprobe({ .arguments = { "provision", "--device-id", std::string(kRobotId), "--ssid", "  Home Net  ", "--password-stdin",
                                    "--response-timeout-ms", "+3000", "--status-timeout-ms", "18446744073709551615", "--output", file.string() },
        .input = std::string(kPassword) + "\r\n" });
    EXPECT_EQ(finished.status, 0) << finished.err;
    auto document = document_of(finished);
    EXPECT_EQ(testing::read_file(file), document) << "the file holds the document alone, without a final line feed";

    auto result = Json::parse(document);
    EXPECT_EQ(result["device"]["id"], kRobotId);
    EXPECT_EQ(result["device"]["address"], kRobotAddress);
    EXPECT_EQ(result["settings"], (Json { { "ssid", "Home Net" }, { "clearExisting", false }, { "scanTimeoutMs", 4500 },
                                      { "connectTimeoutMs", 12000 }, { "responseTimeoutMs", 3000 },
                                      { "statusTimeoutMs", std::numeric_limits<std::uint64_t>::max() } }));
    EXPECT_EQ(result["ack"]["type"], "sys.ack");
    EXPECT_EQ(result["status"]["status"], "connected");
    EXPECT_EQ(result["status"]["ssid"], "Home Net");
    EXPECT_EQ(result["rawMessages"].back(), result["status"]["raw"]);
    // Member order and nulls as a reader of the document sees them.
    EXPECT_THAT(document, StartsWith("{\n  \"device\": {\n    \"id\": "));
    EXPECT_THAT(document, HasSubstr("\n  \"ack\": {\n    \"type\": \"sys.ack\",\n    \"code\": null,\n    \"commandId\": "));
    EXPECT_THAT(document, HasSubstr("\n  \"rawMessages\": [\n    \"{\\\"data\\\":"));

    EXPECT_THAT(finished.out + finished.err + testing::read_file(file), Not(HasSubstr(kPassword)));
}

TEST(Pairprobe, ProvisionClearsAStoredNetworkUnlessToldNotTo)
{
    struct Case {
        std::vector<std::string> options;
        std::string ssid;
        bool cleared;
    };
    Case const cases[] = {
        { { "--ssid", "Home" }, "Home", true },
        { { "--ssid", "Home", "--no-clear" }, "Home", false },
        { { "--ssid", "--no-clear" }, "--no-clear", true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(test.options, " ")));
        std::vector<std::string> arguments { "provision", "--device-id", std::string(kFixtureRobotId), "--scan-timeout-ms", "500" };
        arguments.insert(arguments.end(), test.options.begin(), test.options.end());
        auto finished = pairprobe({ .arguments = arguments, .simulator = scenario_file("robot-with-network") });
        EXPECT_EQ(finished.status, 0) << finished.err;
        auto result = Json::parse(document_of(finished));
        EXPECT_EQ(result["settings"]["ssid"], test.ssid);
        EXPECT_EQ(result["settings"]["clearExisting"], test.cleared);
        EXPECT_EQ(result["settings"]["scanTimeoutMs"], 500);
        EXPECT_EQ(result["rawMessages"].size(), test.cleared ? 3u : 2u);
    }
}

TEST(Pairprobe, ProvisionFindsTheDeviceByItsIdOrByItsAddressInEitherCase)
{
    std::string lower_address(kRobotAddress);
    std::ranges::transform(lower_address, lower_address.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto const& device_id : { std::string(kRobotId), std::string(kRobotAddress), lower_address }) {
        SCOPED_TRACE(device_id);
        auto finished = pairprobe({ .arguments = { "provision", "--device-id", device_id, "--ssid", "Home", "--no-clear", "--scan-timeout-ms", "500" } });
        EXPECT_EQ(finished.status, 0) << finished.err;
        auto result = Json::parse(document_of(finished));
        EXPECT_EQ(result["device"]["id"], kRobotId);
        EXPECT_EQ(result["status"]["status"], "connected");
    }
}

TEST(Pairprobe, AnOutputWordThatIsTheValueOfAnotherOptionNamesNoFile)
{
    TempDir directory;
    auto const notes = testing::write_file(directory / "notes.txt", "keep me\n").string();
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    Case const cases[] = {
        { { "provision", "--device-id", "AA", "--password", "--output", notes }, "Unknown provision option: " + notes + "\n\n" + kUsage },
        { { "provision", "--ssid", "--output", notes }, "Unknown provision option: " + notes + "\n\n" + kUsage },
        { { "scan", "--name-filter", "--output", notes, "--timeout-ms", "300" }, "Unknown scan option: " + notes + "\n\n" + kUsage },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(test.arguments, " ")));
        auto finished = pairprobe({ .arguments = test.arguments, .directory = directory.path() });
        EXPECT_EQ(finished.status, 1);
        EXPECT_EQ(finished.err, test.message + "\n");
        EXPECT_EQ(testing::read_file(notes), "keep me\n");
    }
}

TEST(Pairprobe, BluetoothFailuresAreReportedWithTheOperationsMessage)
{
    struct Case {
        std::string situation;
        std::string simulator;
        std::vector<std::string> arguments;
        std::string message;
    };
    auto const provision = [](std::string device_id) {
        return std::vector<std::string> { "provision", "--device-id", std::move(device_id), "--ssid", "Home", "--password", std::string(kPassword),
            "--scan-timeout-ms", "300" };
    };
    std::string const not_found = "Unable to find the selected BLE device. Make sure Kestrin is powered on and nearby.";
    std::string const powered_off = "Bluetooth adapter is not powered on (PoweredOff). Turn on Bluetooth and try again.";
    std::string const no_adapter = "No Bluetooth adapter was found on this computer.";
    Case const cases[] = {
        { "an unknown device", "robot", provision("00000000-0000-0000-0000-000000000000"), not_found },
        { "an id with surrounding spaces", "robot", provision(fmt::format(" {} ", kRobotId)), not_found },
        { "the robot refuses the network", scenario_file("refusing-robot"), provision(std::string(kFixtureRobotId)), "ssid too long" },
        { "provision without an adapter", "no-adapter", provision(std::string(kRobotId)), no_adapter },
        { "provision with the adapter off", "powered-off", provision(std::string(kRobotId)), powered_off },
        { "scan without an adapter", "no-adapter", { "scan" }, no_adapter },
        { "scan with the adapter off", "powered-off", { "scan", "--timeout-ms", "300" }, powered_off },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.situation);
        TempDir directory;
        auto arguments = test.arguments;
        arguments.insert(arguments.end(), { "--output", (directory / "error.json").string() });
        auto finished = pairprobe({ .arguments = arguments, .simulator = test.simulator });
        EXPECT_EQ(finished.status, 1);
        EXPECT_THAT("\n" + finished.err, EndsWith("\n" + test.message + "\n")) << "the message ends standard error";
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(testing::read_file(directory / "error.json"), fmt::format(R"({{"error":"{}"}})", test.message));
        EXPECT_THAT(finished.out + finished.err, Not(HasSubstr(kPassword)));
    }
}

TEST(Pairprobe, ErrorObjectGoesToTheFirstOutputAndResultsToTheLast)
{
    TempDir directory;
    auto const first = directory / "first.json";
    auto const second = directory / "second.json";

    auto failed = pairprobe({ .arguments = { "scan", "--output", first.string(), "--output", second.string() }, .simulator = "no-adapter" });
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(testing::read_file(first), R"({"error":"No Bluetooth adapter was found on this computer."})");
    EXPECT_FALSE(std::filesystem::exists(second));

    std::filesystem::remove(first);
    auto succeeded = pairprobe({ .arguments = { "scan", "--timeout-ms", "300", "--output", first.string(), "--output", second.string() } });
    EXPECT_EQ(succeeded.status, 0) << succeeded.err;
    EXPECT_EQ(testing::read_file(second), document_of(succeeded));
    EXPECT_FALSE(std::filesystem::exists(first));
}

TEST(Pairprobe, CommandLineFailuresReachTheErrorFile)
{
    TempDir directory;
    auto const file = directory / "error.json";
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    Case const cases[] = {
        { { "bogus", "--output", file.string() }, "Unknown command: bogus\n\n" + kUsage },
        { { "provision", "--output", file.string(), "--device-id", std::string(kRobotId), "--ssid" }, "Missing value for --ssid." },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.message);
        auto finished = pairprobe({ .arguments = test.arguments });
        EXPECT_EQ(finished.status, 1);
        auto written = testing::read_file(file);
        EXPECT_EQ(Json::parse(written), (Json { { "error", test.message } }));
        EXPECT_THAT(written, AllOf(StartsWith("{\"error\":\""), Not(HasSubstr("\n")))) << "compact, line breaks escaped";
    }
}

TEST(Pairprobe, AnUnwritableOutputFileFailsTheCommandAndNothingIsPrinted)
{
    TempDir directory;
    auto const blocker = testing::write_file(directory / "not-a-directory", "");
    auto const path = (blocker / "result.json").string();
    auto finished = pairprobe({ .arguments = { "scan", "--timeout-ms", "300", "--output", path } });
    EXPECT_EQ(finished.status, 1);
    EXPECT_THAT(finished.err, EndsWith(fmt::format("\nFailed to write output file {}: Not a directory\n", path)));
    EXPECT_EQ(finished.out, "");
}

TEST(Pairprobe, AnOutputFifoThatNobodyReadsFailsAtOnce)
{
    TempDir directory;
    auto const fifo = directory / "result.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    std::string const cause = fmt::format("Failed to write output file {}: No such device or address", fifo.string());
    struct Case {
        std::string situation;
        std::string simulator;
        std::vector<std::string> arguments;
        std::string message;
    };
    Case const cases[] = {
        { "a command line failure", "robot", { "bogus", "--output", fifo.string() }, "Unknown command: bogus\n\n" + kUsage },
        { "a Bluetooth failure", "no-adapter", { "scan", "--output", fifo.string() }, "No Bluetooth adapter was found on this computer." },
        { "a result", "robot", { "scan", "--timeout-ms", "300", "--output", fifo.string() }, cause },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.situation);
        // A write that waited for a reader would hold the tool until the run's deadline kills it.
        auto finished = pairprobe({ .arguments = test.arguments, .simulator = test.simulator });
        EXPECT_EQ(finished.status, 1);
        EXPECT_THAT("\n" + finished.err, EndsWith("\n" + test.message + "\n"));
        EXPECT_EQ(finished.out, "");
    }
}

}
}
