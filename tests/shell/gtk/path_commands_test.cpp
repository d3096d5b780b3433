#include "shell/gtk/path_commands.h"

#include "support/test_support.h"

namespace kestrin::shell::gtk::path_text {
namespace {

struct OneArgument {
    std::string_view path;
    std::string_view normalized;
    std::string_view directory;
    std::string_view name;
    std::string_view extension;
};

TEST(PathText, single_paths)
{
    OneArgument const cases[] {
        { "", ".", ".", "", "" },
        { "/", "/", "/", "", "" },
        { "//", "/", "/", "", "" },
        { "a", "a", ".", "a", "" },
        { "a/", "a", ".", "a", "" },
        { "/a", "/a", "/", "a", "" },
        { "/a/b.txt", "/a/b.txt", "/a", "b.txt", "txt" },
        { "a//b///", "a/b", "a", "b", "" },
        { "./a/./b/", "a/b", "./a/.", "b", "" },
        { "a/../..", "..", "a/..", "..", "" },
        { "../a/../../b", "../../b", "../a/../..", "b", "" },
        { "/../a/..", "/", "/../a", "..", "" },
        { "/x/archive.tar.gz", "/x/archive.tar.gz", "/x", "archive.tar.gz", "gz" },
        { "/x/.bashrc", "/x/.bashrc", "/x", ".bashrc", "" },
        { "/x/name.", "/x/name.", "/x", "name.", "" },
        { "/x.d/name", "/x.d/name", "/x.d", "name", "" },
        { "/目录/文件.中文", "/目录/文件.中文", "/目录", "文件.中文", "中文" },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.path);
        EXPECT_EQ(normalize(item.path), item.normalized);
        EXPECT_EQ(dirname(item.path), item.directory);
        EXPECT_EQ(basename(item.path), item.name);
        EXPECT_EQ(extname(item.path), item.extension);
        EXPECT_EQ(is_absolute(item.path), item.path.starts_with('/'));
    }
}

TEST(PathText, basename_drops_a_suffix_only_when_something_is_left)
{
    EXPECT_EQ(basename("/a/report.txt", ".txt"), "report");
    EXPECT_EQ(basename("/a/report.txt/", "txt"), "report.");
    EXPECT_EQ(basename("/a/.txt", ".txt"), ".txt");
    EXPECT_EQ(basename("/a/report.txt", ".md"), "report.txt");
    EXPECT_EQ(basename("/a/report.txt", ""), "report.txt");
}

TEST(PathText, join_appends_and_an_absolute_element_starts_over)
{
    struct Case {
        std::vector<std::string> elements;
        std::string_view joined;
    };
    Case const cases[] {
        { {}, "." },
        { { "", "" }, "." },
        { { "a", "b", "c.txt" }, "a/b/c.txt" },
        { { "/a/", "/b", "c" }, "/b/c" },
        { { "/a", "", "b/", "../c" }, "/a/c" },
        { { "a", "../../b" }, "../b" },
    };
    for (auto const& item : cases)
        EXPECT_EQ(join(item.elements), item.joined);
    EXPECT_EQ(resolve({}, "/work/dir"), "/work/dir");
    EXPECT_EQ(resolve({ "..", "x" }, "/work/dir"), "/work/x");
    EXPECT_EQ(resolve({ "/etc", ".." }, "/work/dir"), "/");
}

}
}
