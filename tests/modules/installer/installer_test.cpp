#include "modules/installer/installer.h"

#include "support/test_support.h"

#include <fmt/format.h>

namespace kestrin::modules::installer {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
namespace fs = std::filesystem;

// Stand-in tools in a directory that is the whole PATH. Each logs "<its path> <arguments>" as it starts and
// then runs its shell body; only shell built-ins are used, since nothing else is on PATH.
class FakeTools {
public:
    // `where` is below the directory: "node" is on PATH, "found/node" is not.
    fs::path install(std::string const& where, std::string const& body)
    {
        return write_file(m_directory / where,
            fmt::format("#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> '{}'\n{}\n", log_path().string(), body), 0755);
    }

    // A `which` that knows the given names and prints the given lines for them.
    void install_which(std::map<std::string, std::string> const& answers)
    {
        std::string cases;
        for (auto const& [name, printed] : answers)
            cases += fmt::format("  {}) printf '{}'; exit 0;;\n", name, printed);
        install("which", "case \"$1\" in\n" + cases + "esac\nexit 1");
    }

    fs::path path(std::string const& where) const { return m_directory / where; }

    // The probes started so far, with this directory shortened to "~".
    std::vector<std::string> calls() const
    {
        std::vector<std::string> calls;
        auto log = testing::read_file(log_path());
        std::string_view rest = log;
        auto directory = m_directory.path().string() + "/";
        while (!rest.empty()) {
            auto line = std::string(rest.substr(0, rest.find('\n')));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            if (line.starts_with(directory))
                line = "~/" + line.substr(directory.size());
            calls.push_back(line);
        }
        return calls;
    }

    ToolOptions options(std::chrono::milliseconds time_limit = 10s) const
    {
        ToolOptions options;
        options.time_limit = time_limit;
        options.environment = std::map<std::string, std::string> { { "PATH", m_directory.path().string() } };
        return options;
    }

private:
    fs::path log_path() const { return m_directory / "calls.log"; }

    TempDir m_directory;
};

ComponentStatus const kMissing { false, std::nullopt, std::nullopt, "missing" };

TEST(CheckEnvironment, runs_the_probes_in_order_and_reports_what_is_found)
{
    FakeTools tools;
    auto node = tools.install("found/node", "echo v22.3.0");
    tools.install_which({ { "node", node.string() + "\\n" } });
    tools.install("curl", "exit 0");
    tools.install("tar", "exit 0");

    auto status = check_environment(tools.options());

    EXPECT_EQ(status,
        (EnvironmentStatus { "linux", { true, "22.3.0", node.string(), "ready" },
            { false, std::nullopt, std::nullopt, "server-managed" }, { true, true, true } }));
    EXPECT_THAT(tools.calls(),
        ElementsAre("~/which node", "~/found/node --version", "~/which node", "~/curl --help", "~/tar --help"));
}

TEST(CheckEnvironment, writes_every_key_in_order_with_nulls)
{
    EnvironmentStatus status { "linux", kMissing, { false, std::nullopt, std::nullopt, "server-managed" }, { true, false, true } };
    EXPECT_EQ(shared::json::dump_compact(shared::json::OrderedJson(status)),
        R"({"platform":"linux","nodejs":{"installed":false,"version":null,"path":null,"status":"missing"},)"
        R"("openclaw":{"installed":false,"version":null,"path":null,"status":"server-managed"},)"
        R"("tools":{"curl":true,"tar":false,"ca_certificates":true}})");
}

struct NodeCase {
    char const* name;
    std::function<void(FakeTools&)> install;
    std::function<ComponentStatus(FakeTools const&)> expected;
    // Short only where the probe must run out of time: a probe that answers gets a limit no loaded machine reaches.
    std::chrono::milliseconds time_limit = 10s;
};

TEST(CheckEnvironment, node_probe_cases)
{
    NodeCase const cases[] = {
        { "nowhere", [](FakeTools& tools) { tools.install_which({}); }, [](auto&) { return kMissing; } },
        { "only the bare name runs",
            [](FakeTools& tools) {
                tools.install_which({});
                tools.install("node", "echo v20.1.0");
            },
            [](auto&) { return ComponentStatus { true, "20.1.0", std::nullopt, "ready" }; } },
        { "version only on standard error",
            [](FakeTools& tools) {
                tools.install_which({});
                tools.install("node", "echo v16.4.0 >&2");
            },
            [](auto&) { return ComponentStatus { true, "16.4.0", std::nullopt, "ready" }; } },
        { "every leading v goes",
            [](FakeTools& tools) {
                tools.install_which({});
                tools.install("node", "printf ' vv1.2.3\\n'");
            },
            [](auto&) { return ComponentStatus { true, "1.2.3", std::nullopt, "ready" }; } },
        { "blank output is an empty version",
            [](FakeTools& tools) {
                tools.install_which({});
                tools.install("node", "printf ' \\n\\t'");
            },
            [](auto&) { return ComponentStatus { true, "", std::nullopt, "ready" }; } },
        { "a probe that hangs counts as absent",
            [](FakeTools& tools) {
                tools.install_which({});
                tools.install("node", "exec /bin/sleep 30");
            },
            [](auto&) { return kMissing; }, 300ms },
    };
    for (auto const& node_case : cases) {
        SCOPED_TRACE(node_case.name);
        FakeTools tools;
        node_case.install(tools);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(check_environment(tools.options(node_case.time_limit)).nodejs, node_case.expected(tools));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

// Every fallback taken: the most probes that can run, in their order.
TEST(CheckEnvironment, tools_fall_back_to_the_lookup)
{
    FakeTools tools;
    auto broken_node = tools.install("found/node", "exit 1");
    tools.install("node", "echo v20.0.0");
    tools.install("curl", "exit 2");
    tools.install("tar", "exec /bin/sleep 30");
    tools.install_which({ { "node", broken_node.string() }, { "curl", "/usr/bin/curl\\n" } });

    // The hanging tar costs the whole limit; the probes that answer stay far within it on a loaded machine too.
    auto status = check_environment(tools.options(2s), {});

    EXPECT_EQ(status.nodejs, (ComponentStatus { true, "20.0.0", broken_node.string(), "ready" }));
    EXPECT_EQ(status.tools, (ToolsStatus { true, false, false }));
    EXPECT_THAT(tools.calls(),
        ElementsAre("~/which node", "~/found/node --version", "~/node --version", "~/which node", "~/curl --help",
            "~/which curl", "~/tar --help", "~/which tar"));
}

TEST(CheckEnvironment, any_certificate_location_that_exists_counts)
{
    TempDir directory;
    write_file(directory / "bundle.crt", "");
    fs::create_directory(directory / "store");
    fs::create_directory_symlink(directory / "store", directory / "linked-store");
    fs::create_symlink(directory / "gone", directory / "dangling.crt");
    FakeTools tools;
    auto has_certificates = [&](std::vector<std::string> const& names) {
        std::vector<std::string> paths;
        for (auto const& name : names)
            paths.push_back((directory / name).string());
        std::vector<std::string_view> locations(paths.begin(), paths.end());
        return check_environment(tools.options(), locations).tools.ca_certificates;
    };

    EXPECT_FALSE(has_certificates({ "missing.crt", "dangling.crt", "missing-dir" }));
    EXPECT_TRUE(has_certificates({ "missing.crt", "missing.crt", "store" }));
    EXPECT_TRUE(has_certificates({ "bundle.crt" }));
    EXPECT_TRUE(has_certificates({ "linked-store" }));
}

TEST(LocateTool, takes_the_first_non_blank_line_of_which)
{
    FakeTools tools;
    tools.install_which({ { "node", " \\n\\t /opt/node/bin/node \\r\\n/usr/bin/node\\n" }, { "odd", "/opt/a\\377b\\n" }, { "blank", " \\n" } });

    EXPECT_THAT(locate_tool("node", tools.options()), Optional(std::string("/opt/node/bin/node")));
    EXPECT_THAT(locate_tool("odd", tools.options()), Optional(std::string("/opt/a\uFFFDb")));
    EXPECT_EQ(locate_tool("blank", tools.options()), std::nullopt);
    EXPECT_EQ(locate_tool("unknown", tools.options()), std::nullopt);
}

TEST(LocateTool, a_path_answers_itself_when_it_names_a_regular_file)
{
    TempDir directory;
    auto file = write_file(directory / "bin" / "tool", "", 0755);
    fs::create_symlink(file, directory / "link");
    FakeTools tools;
    tools.install_which({});

    EXPECT_THAT(locate_tool(file.string(), tools.options()), Optional(file.string()));
    EXPECT_THAT(locate_tool((directory / "link").string(), tools.options()), Optional((directory / "link").string()));
    EXPECT_EQ(locate_tool((directory / "bin").string(), tools.options()), std::nullopt);
    EXPECT_EQ(locate_tool((directory / "none").string(), tools.options()), std::nullopt);
    EXPECT_THAT(tools.calls(), IsEmpty());
}

}
}
