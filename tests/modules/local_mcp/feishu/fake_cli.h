#pragma once
// The fake `lark-cli` (tests/fixtures/feishu/lark-cli) on this process's PATH, with its scenario and its run log.
// It changes the process environment, so only test executables of their own use it.

#include "shared/json.h"
#include "support/test_support.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrin::modules::local_mcp::feishu::testing {

class FakeCli {
public:
    FakeCli();
    ~FakeCli();
    FakeCli(FakeCli const&) = delete;
    FakeCli& operator=(FakeCli const&) = delete;

    // Replaces the scenario: {"cases": [...], "default": {...}} as the fixture describes.
    void scenario(shared::json::Json const&);
    // Every run so far, oldest first: {"argv", "env", "pid", "grandchild"}.
    std::vector<shared::json::Json> runs() const;
    // The argument lists of the runs.
    std::vector<std::vector<std::string>> argvs() const;
    // Whether some live process runs the fake from this directory (its grandchildren included); waits up to ten
    // seconds for such processes to go.
    bool processes_left() const;
    // Takes the program off PATH.
    void uninstall();

    std::filesystem::path const& directory() const { return m_directory.path(); }

private:
    kestrin::testing::TempDir m_directory;
    std::optional<std::string> m_saved_path;
};

// Whether the process exists and is not a zombie.
bool process_alive(pid_t);
// Waits up to ten seconds for the process to go; true when it is gone.
bool process_gone_soon(pid_t);

}
