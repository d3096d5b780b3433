#include "modules/daemon/version.h"

#include "modules/daemon/control.h"
#include "modules/daemon/files.h"
#include "modules/daemon/identity.h"
#include "modules/daemon/service.h"
#include "modules/distribution/resource_location.h"
#include "shared/text.h"

#include <algorithm>

namespace kestrin::modules::daemon::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDeclaredVersion = "SDK 源码未声明有效的 __version__";

ErrorOr<std::string> source_version(shell::AppHandle& app, RuntimeSettings const& settings)
{
    auto root = locate_runtime_root(app, settings);
    if (!root)
        return Error::from_message("SDK source root unavailable");
    auto text = files::read_bytes(*root / "src" / "lumivox" / "__init__.py");
    if (!text)
        return Error::from_message("读取 SDK 源码版本失败: " + text.error().message);
    if (!shared::text::is_valid_utf8(*text))
        return Error::from_message("读取 SDK 源码版本失败: stream did not contain valid UTF-8");
    return declared_source_version(*text);
}

ErrorOr<std::string> packaged_version(shell::AppHandle& app, RuntimeSettings const& settings)
{
    auto resource_dir = app.resource_dir();
    auto resources = TRY(distribution::locate_application_store_resources(settings.app_root,
        resource_dir ? std::optional<fs::path>(*resource_dir) : std::nullopt));
    auto bytes = TRY(files::read_bytes(resources.resource_root / "runtime-build.json"));
    auto build = TRY(shared::json::parse(bytes));
    auto version = build.is_object() ? build.find("sdk_version") : build.end();
    if (version == build.end() || !version->is_string() || version->get_ref<std::string const&>().empty())
        return Error::from_message("Bundled Runtime version unavailable");
    return version->get<std::string>();
}

// Whether `path` lies in `area`, both canonical, compared component by component.
bool lies_within(fs::path const& path, fs::path const& area)
{
    auto mismatch = std::mismatch(area.begin(), area.end(), path.begin(), path.end());
    return mismatch.first == area.end();
}

}

ErrorOr<std::string> declared_source_version(std::string_view init_file)
{
    for (auto line : shared::text::split(init_file, '\n')) {
        auto equals = line.find('=');
        if (equals == std::string_view::npos || shared::text::trim(line.substr(0, equals)) != "__version__")
            continue;
        auto value = shared::text::trim(line.substr(equals + 1));
        if (value.empty() || (value.front() != '"' && value.front() != '\''))
            break;
        auto closing = value.find(value.front(), 1);
        if (closing == std::string_view::npos)
            break;
        auto version = value.substr(1, closing - 1);
        if (shared::text::trim(version).empty())
            break;
        return std::string(version);
    }
    return Error::from_message(std::string(kNoDeclaredVersion));
}

ErrorOr<std::string> bundled_runtime_version(shell::AppHandle& app, RuntimeSettings const& settings)
{
    if (dev_source_runtime_enabled())
        return source_version(app, settings);
    return packaged_version(app, settings);
}

ErrorOr<void> verify_update_runtime(shell::AppHandle& app, DaemonState const& state, LifecycleSettings const& settings)
{
    auto const port = control_port();
    auto probed = TRY(probe_running_daemon(port, explicit_daemon_external_port()));
    if (!probed)
        return {};
    auto const status = TRY(raw_control_request(port, "GET", "/daemon/status"));
    auto const bundles = TRY(runtime_instance_root()) / "bundles";

    shared::json::Json runtime = status.payload.is_object() ? status.payload.value("runtime", shared::json::Json()) : shared::json::Json();
    if (!runtime.is_object())
        runtime = shared::json::Json::object();
    if (runtime.value("source", shared::json::Json()) == "python")
        return {};
    auto const executable = runtime.value("executable", shared::json::Json());
    if (executable.is_string()) {
        // A path that cannot be resolved (one that no longer exists, say) does not count as inside.
        std::error_code executable_error;
        std::error_code area_error;
        auto const executable_path = fs::canonical(executable.get<std::string>(), executable_error);
        auto const bundle_area = fs::canonical(bundles, area_error);
        if (!executable_error && !area_error && lies_within(executable_path, bundle_area))
            return {};
    }
    return stop_daemon(app, state, settings);
}

}
