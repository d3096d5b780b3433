#include "app/expression_resources/installed.h"

#include "app/expression_resources/texts.h"
#include "shared/crypto.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrin::app::expression_resources {

namespace fs = std::filesystem;

namespace {

ErrorOr<std::string> read_bytes(fs::path const& path)
{
    auto system_error = [] { return Error::from_message(std::error_code(errno, std::system_category()).message()); };
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return system_error();
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        auto const read = ::read(descriptor, buffer, sizeof buffer);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0) {
            auto error = system_error();
            ::close(descriptor);
            return error;
        }
        if (read == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(read));
    }
    ::close(descriptor);
    return bytes;
}

}

void to_json(OrderedJson& json, DesktopExpressionResource const& resource)
{
    json = {
        { "id", resource.id },
        { "label", resource.label },
        { "image", resource.image },
        { "order", resource.order },
        { "imageName", resource.image_name },
        { "hasAction", resource.has_action },
        { "hasSound", resource.has_sound },
    };
}

void to_json(OrderedJson& json, DesktopCreatorActionResource const& resource)
{
    json = { { "id", resource.id }, { "label", resource.label }, { "actionJson", OrderedJson(resource.action_json) } };
}

void to_json(OrderedJson& json, DesktopCreatorSoundResource const& resource)
{
    json = {
        { "id", resource.id },
        { "label", resource.label },
        { "soundDataUrl", resource.sound_data_url },
        { "format", resource.format },
    };
}

void to_json(OrderedJson& json, DesktopExpressionResources const& resources)
{
    json = {
        { "installedVersion", resources.installed_version ? OrderedJson(*resources.installed_version) : OrderedJson(nullptr) },
        { "contentHash", resources.content_hash ? OrderedJson(*resources.content_hash) : OrderedJson(nullptr) },
        { "expressions", resources.expressions },
        { "actions", resources.actions },
        { "sounds", resources.sounds },
    };
}

ErrorOr<fs::path> resource_root(ErrorOr<fs::path> const& app_data_dir)
{
    if (!app_data_dir)
        return failure(texts::kLocateRoot, app_data_dir.error().message);
    return *app_data_dir / texts::kRootName;
}

DesktopExpressionResource expression_view(CatalogExpression const& expression, PackFiles const& files)
{
    auto preview = files.find(lookup_key(expression.preview));
    std::string_view bytes = preview == files.end() ? std::string_view {} : std::string_view(preview->second);
    auto const subtype = expression.preview.ends_with(".gif") ? "gif" : "webp";
    return {
        .id = expression.id,
        .label = expression.display_name,
        .image = fmt::format(fmt::runtime(texts::kImageDataUrl), subtype, shared::crypto::base64_encode(bytes)),
        .order = expression.order,
        .image_name = expression.device.image_name,
        .has_action = expression.device.has_asset("action"),
        .has_sound = expression.device.has_asset("sound"),
    };
}

ErrorOr<DesktopExpressionResources> load_installed(fs::path const& root)
{
    std::error_code error;
    auto const status = fs::status(root, error);
    if (error || status.type() == fs::file_type::not_found)
        return DesktopExpressionResources {};

    auto catalog_bytes = read_bytes(root / texts::kCatalogFile);
    if (!catalog_bytes)
        return failure(texts::kReadInstalledCatalog, catalog_bytes.error().message);
    auto catalog = read_catalog(*catalog_bytes);
    if (!catalog)
        return failure(texts::kInstalledCatalogDamaged, catalog.error().message);

    PackFiles files;
    files.emplace(texts::kCatalogFile, std::move(*catalog_bytes));
    for (auto const& expression : catalog->expressions) {
        std::vector<std::string_view> paths { expression.preview };
        if (expression.creator.action)
            paths.push_back(expression.creator.action->path);
        if (expression.creator.sound)
            paths.push_back(expression.creator.sound->path);
        for (auto path : paths) {
            TRY(safe_entry_path(path));
            auto bytes = read_bytes(root / std::string(path));
            if (!bytes)
                return failure(texts::kReadResource, expression.id, bytes.error().message);
            files.insert_or_assign(lookup_key(path), std::move(*bytes));
        }
    }
    TRY(validate_catalog(*catalog, files));

    // By order, equal orders in catalogue order.
    std::vector<std::pair<std::int32_t, std::size_t>> by_order;
    for (std::size_t index = 0; index < catalog->expressions.size(); ++index)
        by_order.emplace_back(catalog->expressions[index].order, index);
    std::sort(by_order.begin(), by_order.end());
    DesktopExpressionResources resources;
    for (auto const& [order, index] : by_order)
        resources.expressions.push_back(expression_view(catalog->expressions[index], files));
    for (auto const& expression : catalog->expressions) {
        auto const& action = expression.creator.action;
        if (!action)
            continue;
        auto parsed = shared::json::parse(files.find(lookup_key(action->path))->second);
        if (!parsed)
            return failure(texts::kActionFormat, expression.id, parsed.error().message);
        resources.actions.push_back({ expression.id, expression.display_name, std::move(*parsed) });
    }
    for (auto const& expression : catalog->expressions) {
        auto const& sound = expression.creator.sound;
        if (!sound)
            continue;
        auto const& bytes = files.find(lookup_key(sound->path))->second;
        resources.sounds.push_back({ expression.id, expression.display_name,
            std::string(texts::kSoundDataUrlPrefix) + shared::crypto::base64_encode(bytes), sound->format });
    }
    resources.installed_version = catalog->version;
    resources.content_hash = catalog->content_hash;
    return resources;
}

}
