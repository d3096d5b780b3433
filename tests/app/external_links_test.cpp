#include "app/external_links.h"

#include "platform/url_opener/fake_url_opener.h"
#include "support/test_support.h"

#include <sstream>

namespace kestrin::app::commands {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using platform::url_opener::FakeUrlOpener;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(OpenExternalUrl, opens_web_links_in_their_normalised_form)
{
    struct Case {
        char const* given;
        char const* opened;
    };
    for (auto const& [given, opened] : {
             Case { "  https://example.com/docs?a=1#top \n", "https://example.com/docs?a=1#top" },
             Case { "HTTP://EXAMPLE.COM/Path", "http://example.com/Path" },
             Case { "https://example.com", "https://example.com/" },
             Case { "http://example.com:80/a b", "http://example.com/a%20b" },
         }) {
        FakeUrlOpener opener;
        EXPECT_THAT(open_external_url(opener, given), IsOk()) << given;
        EXPECT_THAT(opener.opened(), ElementsAre(opened)) << given;
    }
}

TEST(OpenExternalUrl, refuses_everything_but_web_links)
{
    struct Case {
        char const* given;
        char const* message;
    };
    for (auto const& [given, message] : {
             Case { "example.com", "Invalid URL: relative URL without a base" },
             Case { "   ", "Invalid URL: relative URL without a base" },
             Case { "http://", "Invalid URL: empty host" },
             Case { "https://example.com:99999/", "Invalid URL: invalid port number" },
             Case { "mailto:someone@example.com", "Only http(s) URLs are supported." },
             Case { "file:///etc/passwd", "Only http(s) URLs are supported." },
             Case { "ftp://example.com/file", "Only http(s) URLs are supported." },
             Case { "javascript:alert(1)", "Only http(s) URLs are supported." },
         }) {
        FakeUrlOpener opener;
        EXPECT_THAT(open_external_url(opener, given), ErrorMessage(std::string(message))) << given;
        EXPECT_THAT(opener.opened(), IsEmpty()) << given;
    }
}

TEST(OpenExternalUrl, a_hand_over_that_cannot_start_names_the_system_error)
{
    FakeUrlOpener opener;
    opener.fail_with("No such file or directory");
    EXPECT_THAT(open_external_url(opener, "https://example.com/"),
        ErrorMessage(std::string("Failed to open external URL: No such file or directory")));
}

TEST(DebugLog, warnings_and_errors_go_to_standard_error_and_the_rest_to_standard_output)
{
    struct Case {
        char const* level;
        char const* text;
        char const* output;
        char const* error;
    };
    for (auto const& [level, text, expected_output, expected_error] : {
             Case { " error ", " disk full ", "", "disk full\n" },
             Case { "Warn", "careful", "", "careful\n" },
             Case { "\xE3\x80\x80WARN\t", "wide space", "", "wide space\n" },
             Case { "warning", "not a warn", "not a warn\n", "" },
             Case { "info", "[page] ready", "[page] ready\n", "" },
             Case { "", "no level", "no level\n", "" },
             Case { "debug", " \t ", "\n", "" },
         }) {
        std::ostringstream output;
        std::ostringstream error;
        debug_log(level, text, output, error);
        EXPECT_EQ(output.str(), expected_output) << level;
        EXPECT_EQ(error.str(), expected_error) << level;
    }
}

}
}
