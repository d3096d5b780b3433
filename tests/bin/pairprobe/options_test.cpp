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
    StdinReader read_stdin = [&] {
        ++reads;
        return input;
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

}
}
