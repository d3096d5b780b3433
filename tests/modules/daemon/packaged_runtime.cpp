#include "packaged_runtime.h"

#include "support/test_support.h"

#include <string>

namespace kestrin::modules::daemon::testing {

namespace fs = std::filesystem;
using kestrin::testing::write_file;

void write_packaged_runtime(fs::path const& directory)
{
    fs::create_directories(directory);
    fs::copy_file(kestrin::testing::fixtures_dir() / "runtime" / "kestrin-runtime", directory / "kestrin-runtime");
    write_file(directory / "app-runtime" / "runtime.json", "{}\n");
    write_file(directory / "kestrin-distribution", "#!/bin/sh\nexit 0\n", 0755);
    write_file(directory / "default-application" / "app.json", R"({"id": "kestrin_default"})");
    for (auto const* name : { "system", "asr", "tts", "llm", "scheduler", "accessory_modes", "ai_status_map", "mcp", "mcp.secrets" })
        write_file(directory / "config" / (std::string(name) + ".example.json"), "{}\n");
    write_file(directory / "kestrin-weather-mcp", "#!/bin/sh\n", 0755);
}

}
