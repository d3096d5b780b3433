#pragma once
// The runtime version this desktop program carries, and the check before a program update that stops a daemon
// still running from files the update will replace.

#include "modules/daemon/lifecycle.h"
#include "shared/error.h"
#include "shell/app_handle.h"

#include <string>
#include <string_view>

namespace kestrin::modules::daemon::service {

// The version that a runtime source package's __init__.py declares: the first line whose key before "=" is
// "__version__" must assign a non-blank text in single or double quotes; "SDK 源码未声明有效的 __version__"
// otherwise.
ErrorOr<std::string> declared_source_version(std::string_view init_file);

// Source mode: the declared version of the runtime checkout. Packaged mode: "sdk_version" of the packaged
// resources' runtime-build.json.
ErrorOr<std::string> bundled_runtime_version(shell::AppHandle&, RuntimeSettings const& = RuntimeSettings::for_this_program());

// Before a program update: a daemon that runs from source or from the instance root's "bundles" is left alone;
// any other one is stopped. Nothing is stopped when the daemon cannot be identified (its refusal is returned).
ErrorOr<void> verify_update_runtime(shell::AppHandle&, DaemonState const&, LifecycleSettings const& = LifecycleSettings::for_this_program());

}
