#pragma once
// Installing the pinned Codex package with npm below the Codex root, and signing Codex in. Failures are the
// bare codes "codex_installer_unavailable", "codex_install_failed" and "codex_login_failed".

#include "modules/local_mcp/codex/codex.h"

namespace kestrin::modules::local_mcp::codex {

// npm from PATH installs the pinned package under <root>/runtime from the settings' registry (https only,
// install scripts off); the installed package must then name the pinned version and hold the managed
// executable, which is returned.
shared::async::Task<ErrorOr<std::filesystem::path>> install(std::filesystem::path codex_root, SettingsHandle);
// Nothing when `codex login status` says signed in, else the result of `codex login`.
shared::async::Task<ErrorOr<void>> sign_in(std::filesystem::path executable, SettingsHandle);

}
