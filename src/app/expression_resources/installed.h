#pragma once
// The installed expression pack as the page sees it: read and validated again on every request, with the
// previews, actions and sounds carried inline (data URLs, parsed JSON) so the page needs no file access.

#include "app/expression_resources/catalog.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::app::expression_resources {

struct DesktopExpressionResource {
    std::string id;
    std::string label;
    std::string image;
    std::int32_t order { 0 };
    std::string image_name;
    bool has_action { false };
    bool has_sound { false };
};

struct DesktopCreatorActionResource {
    std::string id;
    std::string label;
    Json action_json;
};

struct DesktopCreatorSoundResource {
    std::string id;
    std::string label;
    std::string sound_data_url;
    std::string format;
};

struct DesktopExpressionResources {
    std::optional<std::string> installed_version;
    std::optional<std::string> content_hash;
    std::vector<DesktopExpressionResource> expressions;
    std::vector<DesktopCreatorActionResource> actions;
    std::vector<DesktopCreatorSoundResource> sounds;
};

void to_json(OrderedJson&, DesktopExpressionResource const&);
void to_json(OrderedJson&, DesktopCreatorActionResource const&);
void to_json(OrderedJson&, DesktopCreatorSoundResource const&);
void to_json(OrderedJson&, DesktopExpressionResources const&);

// The installed pack's directory below the application data directory; the data directory's failure becomes
// "无法定位桌面资源目录：{}".
ErrorOr<std::filesystem::path> resource_root(ErrorOr<std::filesystem::path> const& app_data_dir);

// The pack installed at `root`; nothing installed (nulls and empty lists) when the root cannot be inspected.
ErrorOr<DesktopExpressionResources> load_installed(std::filesystem::path const& root);

// One expression for the page; `expression` passed validation against `files`.
DesktopExpressionResource expression_view(CatalogExpression const& expression, PackFiles const& files);

}
