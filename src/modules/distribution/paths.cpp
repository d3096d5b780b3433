#include "modules/distribution/paths.h"

#include "shared/atomic.h"
#include "shared/file.h"
#include "shared/text.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kestrin::modules::distribution {

ErrorOr<std::optional<SelectedApplicationRecord>> read_selected_application(ApplicationStorePaths const& paths)
{
    auto const file = paths.selected_record();
    auto text = shared::file::read_whole(file);
    if (!text) {
        if (errno == ENOENT)
            return std::optional<SelectedApplicationRecord>();
        return Error::from_message(fmt::format("cannot read selected.json: {}", text.error().message));
    }
    if (!shared::text::is_valid_utf8(*text))
        return Error::from_message("cannot read selected.json: stream did not contain valid UTF-8");
    auto record = SelectedApplicationRecord::from_json(*text);
    if (!record)
        return Error::from_message(fmt::format("selected.json is invalid: {}", record.error().message));
    TRY(validate_selected_application(*record));
    return std::optional(std::move(*record));
}

ErrorOr<void> publish_selected_application(ApplicationStorePaths const& paths, SelectedApplicationRecord const& record)
{
    TRY(validate_selected_application(record));
    return shared::atomic::write_json_atomic(paths.selected_record(), shared::json::OrderedJson(record));
}

ErrorOr<void> clear_selected_application(ApplicationStorePaths const& paths)
{
    if (::unlink(paths.selected_record().c_str()) != 0) {
        if (errno == ENOENT)
            return {};
        return Error::from_message(fmt::format("cannot remove selected.json: {}", std::strerror(errno)));
    }
    return shared::atomic::sync_parent_directory(paths.store_root());
}

}
