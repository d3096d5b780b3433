#include "bin/pairprobe/options.h"

#include "support/test_support.h"

#include <variant>

namespace kestrin::pairprobe {
namespace {

using ::testing::Eq;
using testing::ErrorMessage;

// The password a provision command line ends up with, given what standard input holds (nothing: unreadable).
ErrorOr<std::string> password_from(ArgumentQueue arguments, std::optional<std::string> input)
{
    int reads = 0;
    StdinReader read_stdin = [&]() -> ErrorOr<std::string> {
        ++reads;
        if (!input)
            return Error::from_message("Unable to read Wi-Fi password from stdin.");
        return *input;
    };
    auto parsed = parse_provision_options(arguments, read_stdin);
    if (!parsed)
        return parsed.error();
    EXPECT_LE(reads, 1);
    return std::get<ProvisionOptions>(*parsed).password;
}

TEST(PasswordStdin, AppendsTheInputAndDropsTrailingLineBreaksOnly)
{
    struct Case {
        ArgumentQueue arguments;
        std::string input;
        std::string password;
    };
    Case const cases[] = {
        { { "--password-stdin" }, "pa ss \r\n\n\r", "pa ss " },
        { { "--password-stdin" }, "first\nsecond\n", "first\nsecond" },
        { { "--password-stdin" }, "", "" },
        { { "--password", "ab", "--password-stdin" }, "cd\r\n", "abcd" },
        { { "--password", "ab\n", "--password-stdin" }, "", "ab" },
        { { "--password-stdin", "--password", "later" }, "ignored", "later" },
        { { "--password-stdin" }, "密码\n", "密码" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.input);
        EXPECT_THAT(password_from(test.arguments, test.input), testing::IsOkAndHolds(Eq(test.password)));
    }
}

TEST(PasswordStdin, UnreadableInputFailsTheCommand)
{
    EXPECT_THAT(password_from({ "--password", "ab", "--password-stdin" }, std::nullopt),
        ErrorMessage(Eq("Unable to read Wi-Fi password from stdin.")));
}

TEST(ProvisionOptions, ANameOrPasswordThatIsNotUtf8IsRefusedWithoutShowingIt)
{
    struct Case {
        ArgumentQueue arguments;
        std::string message;
    };
    Case const cases[] = {
        { { "--device-id", "d", "--ssid", "Ho\xffme" }, "--ssid must be valid UTF-8 text." },
        { { "--ssid", "Home", "--password", "pa\xc3(ss" }, "--password must be valid UTF-8 text." },
        { { "--password", "unfinished\xe5\xae", "--ssid", "Home" }, "--password must be valid UTF-8 text." },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.message);
        auto arguments = test.arguments;
        auto parsed = parse_provision_options(arguments, [] { return ErrorOr<std::string>(std::string()); });
        EXPECT_THAT(parsed, ErrorMessage(Eq(test.message)));
    }
}

TEST(ErrorOutputPath, IsTheFirstOutputOptionAsTheCommandReadsItsOptions)
{
    struct Case {
        std::string command;
        ArgumentQueue arguments;
        std::optional<std::string> path;
    };
    Case const cases[] = {
        { "scan", { "--timeout-ms", "300", "--output", "a.json", "--output", "b.json" }, "a.json" },
        { "provision", { "--output", "a.json", "--bogus", "--output", "b.json" }, "a.json" },
        { "scan", { "--output", "a.json", "--output" }, "a.json" },
        { "provision", { "--device-id", "AA", "--password", "--output", "notes.txt" }, std::nullopt },
        { "provision", { "--ssid", "--output", "--output", "err.json" }, "err.json" },
        { "provision", { "--no-clear", "--bogus", "--output", "err.json" }, "err.json" },
        { "provision", { "--password-stdin", "--output" }, std::nullopt },
        { "scan", { "--name-filter", "--output", "x" }, std::nullopt },
        // "--ssid" is no scan option: its neighbour stands alone.
        { "scan", { "--ssid", "--output", "err.json" }, "err.json" },
        { "bogus", { "--password", "--output", "--output", "err.json" }, "err.json" },
        { "bogus", { "--timeout-ms", "--output" }, std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.command);
        EXPECT_EQ(error_output_path(test.command, test.arguments), test.path);
    }
}

}
}
