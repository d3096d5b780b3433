#pragma once
// Atomic record files: written to a hidden temporary file beside the target (".<name>.<uuid>.tmp"), flushed,
// then renamed over the target (or, in the no-clobber form, published only where no target exists), and the
// directory flushed. Failures leave the old file whole and no temporary file behind.

#include "shared/error.h"
#include "shared/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kestrin::shared::atomic {

enum class Clobber { Replace, Refuse };

// Errors are plain texts: "record path has no parent directory", "cannot create record directory: {}",
// "record filename is invalid", "cannot serialize record: {}", "cannot create temporary record: {}",
// "cannot write temporary record: {}", "cannot flush temporary record: {}",
// "cannot atomically replace record: {}", "cannot flush record directory: {}".
ErrorOr<void> write_json_atomic(std::filesystem::path const& target, json::OrderedJson const& record, Clobber = Clobber::Replace);
ErrorOr<void> write_json_atomic(std::filesystem::path const& target, json::Json const& record, Clobber = Clobber::Replace);

// The same for any text, written as it stands. The file gets exactly `exact_mode` when given, else
// 0666 less the umask.
ErrorOr<void> write_text_atomic(std::filesystem::path const& target, std::string_view contents, Clobber = Clobber::Replace,
    std::optional<mode_t> exact_mode = std::nullopt);

ErrorOr<std::filesystem::path> temporary_path(std::filesystem::path const& target);
ErrorOr<void> replace_file(std::filesystem::path const& temporary, std::filesystem::path const& target);
ErrorOr<void> sync_parent_directory(std::filesystem::path const& directory);

}
