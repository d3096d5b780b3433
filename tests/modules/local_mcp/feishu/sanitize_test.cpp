// Redaction of texts from outside programs.

#include "modules/local_mcp/feishu/sanitize.h"

#include "shared/paths.h"
#include "support/test_support.h"

#include <fmt/format.h>

namespace kestrin::modules::local_mcp::feishu {
namespace {

struct Case {
    char const* name;
    std::string input;
    std::optional<std::string> expected;
};

std::string repeated(std::string_view word, int count)
{
    std::string result;
    for (int index = 0; index < count; ++index) {
        if (index > 0)
            result += ' ';
        result += word;
    }
    return result;
}

TEST(SanitizeDetail, table)
{
    std::string const text_180 = repeated("abcd", 35) + " abcde";
    ASSERT_EQ(text_180.size(), 180u);
    std::vector<Case> const cases {
        { "bearer word", "Authorization: Bearer abc.def", "Authorization: Bearer [redacted]" },
        { "bearer in capitals", "BEARER xyz", "Bearer [redacted]" },
        { "bearer at the end stays", "send with Bearer", "send with Bearer" },
        { "the word after bearer is redacted whatever it is", "bearer bearer next", "Bearer [redacted] next" },
        { "open id and token= in parentheses", "send to ou_12ab failed (token=abc)",
            "send to [redacted] failed [redacted]" },
        { "chat id and app id", "chat oc_77 app cli_a1 tenant t-x user U-Y", "chat [redacted] app [redacted] tenant [redacted] user [redacted]" },
        { "u- word in parentheses", "(u-abc)", "[redacted]" },
        { "assignments in any case", "SECRET=1 password=2 Authorization=3 cookie=4 x", "[redacted] [redacted] [redacted] [redacted] x" },
        { "jwt", "eyJhbGciOi.x ok", "[redacted] ok" },
        { "home-directory paths", "file /Users/someone/notes.md missing", "file [redacted] missing" },
        { "other private paths", "/home/a /var/b /etc/c /usr/d", "[redacted] [redacted] [redacted] /usr/d" },
        { "windows paths", "C:\\Users\\x \\\\server\\share", "[redacted] [redacted]" },
        { "hyphenated uuid kept", "id 123e4567-e89b-12d3-a456-426614174000", "id 123e4567-e89b-12d3-a456-426614174000" },
        { "32 hex digits kept", "id 0123456789abcdef0123456789ABCDEF", "id 0123456789abcdef0123456789ABCDEF" },
        { "40 hex digits redacted", "id " + std::string(40, 'a'), "id [redacted]" },
        { "long word with a colon kept", std::string(39, 'a') + ":", std::string(39, 'a') + ":" },
        { "31 opaque characters kept", std::string(31, 'Z'), std::string(31, 'Z') },
        { "200 letters are one opaque word", std::string(200, 'q'), "[redacted]" },
        { "url query", "see (\"https://x.test/a/b?key=1&v=2\") now", "see https://x.test/a/b?[redacted] now" },
        { "url without query kept", "<https://x.test/a>", "<https://x.test/a>" },
        { "line break and tabs become single spaces", "  one\r\n\ttwo\u3000three\u0085four  ", "one two three four" },
        { "white space only", " \t\n\u00a0", std::nullopt },
        { "empty", "", std::nullopt },
        { "60 words are cut at 180 characters", repeated("abcd", 60), repeated("abcd", 36) + "..." },
        { "exactly 180 characters unchanged", text_180, text_180 },
        { "cut counts characters, not bytes", repeated("äöü", 61), repeated("äöü", 45) + "..." },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(sanitize_detail(test.input), test.expected);
    }
}

TEST(SanitizeDetail, the_running_users_home_and_roots_are_home_paths)
{
    auto const home = shared::paths::process_context().home;
    ASSERT_TRUE(home && home->is_absolute() && *home != "/") << "the tests run with a home directory";
    auto const own = home->native();
    std::vector<Case> const cases {
        { "below root's home", "open /root/.ssh/id_rsa failed", "open [redacted] failed" },
        { "root's home itself, quoted", "cd '/root' denied", "cd [redacted] denied" },
        { "a sibling of root's home", "/rooted/x /root2", "/rooted/x /root2" },
        { "below the running user's home", "open " + own + "/.ssh/id_rsa: no such file", "open [redacted] no such file" },
        { "the running user's home itself", "HOME is " + own, "HOME is [redacted]" },
        { "written with a trailing slash", "(" + own + "/)", "[redacted]" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(sanitize_detail(test.input), test.expected);
    }
}

}
}
