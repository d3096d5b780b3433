#include "modules/local_mcp/codex/install.h"

#include "shared/url.h"
#include "shared/file.h"

#include <system_error>

namespace kestrin::modules::local_mcp::codex {

namespace fs = std::filesystem;

namespace {

// The version the installed package declares; nothing when its package.json cannot be read.
std::optional<std::string> installed_version(fs::path const& prefix)
{
    auto text = shared::file::read_whole(prefix / "node_modules" / "@openai" / "codex" / "package.json");
    if (!text)
        return std::nullopt;
    auto parsed = shared::json::parse(*text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto version = parsed->find("version");
    if (version == parsed->end() || !version->is_string())
        return std::nullopt;
    return version->get<std::string>();
}

}

shared::async::Task<ErrorOr<fs::path>> install(fs::path codex_root, SettingsHandle settings)
{
    auto npm = on_path("npm", *settings->environment);
    if (!npm)
        co_return code_error("codex_installer_unavailable");
    // Downloaded code is run later; it must at least have come over an authenticated connection.
    auto registry = shared::url::Url::parse(settings->npm_registry);
    if (!registry || registry->scheme() != "https")
        co_return code_error("codex_install_failed");
    std::error_code error;
    fs::create_directories(codex_root, error);
    if (error)
        co_return code_error("codex_install_failed");

    auto prefix = codex_root / "runtime";
    auto run = command(*npm);
    run.argv.insert(run.argv.end(), { "install", "--prefix", prefix.string(), "--no-audit", "--no-fund", "--ignore-scripts",
        "--include=optional", "--registry=" + settings->npm_registry, std::string(kPackage) });
    run.working_directory = codex_root;
    if (!co_await run_status(std::move(run), settings->timing.install))
        co_return code_error("codex_install_failed");
    if (installed_version(prefix) != kPackageVersion)
        co_return code_error("codex_install_failed");
    auto managed = managed_executable(codex_root);
    if (!fs::is_regular_file(managed, error))
        co_return code_error("codex_install_failed");
    co_return managed;
}

shared::async::Task<ErrorOr<void>> sign_in(fs::path executable, SettingsHandle settings)
{
    if (co_await login_status(executable, settings))
        co_return ErrorOr<void> {};
    auto login = command(executable);
    login.argv.push_back("login");
    if (!co_await run_status(std::move(login), settings->timing.login))
        co_return code_error("codex_login_failed");
    co_return ErrorOr<void> {};
}

}
