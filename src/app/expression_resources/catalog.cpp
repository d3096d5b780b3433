#include "app/expression_resources/catalog.h"

#include "app/expression_resources/texts.h"
#include "shared/crypto.h"
#include "shared/text.h"

#include <limits>

namespace kestrin::app::expression_resources {

namespace {

struct TextPosition {
    std::size_t line { 0 };
    std::size_t column { 0 };
};

// Reads `text` again with the parser's own lexer, calling `on_value(path, position)` as each value begins
// (containers at their opening bracket, other values at their last byte), `on_object_end(path, position)` at
// each closing brace and `on_key(key, repeated, position)` at each key; a callback that returns true ends the
// walk, as does the end of the text or a syntax error. The parsed document keeps no positions, so failures
// find theirs this way.
template<typename OnValue, typename OnObjectEnd, typename OnKey>
void walk_text(std::string_view text, OnValue on_value, OnObjectEnd on_object_end, OnKey on_key)
{
    auto input = nlohmann::detail::input_adapter(text.data(), text.data() + text.size());
    nlohmann::detail::lexer<Json, decltype(input)> lexer(std::move(input));
    using Token = decltype(lexer)::token_type;
    struct Frame {
        bool object { false };
        bool key_next { true };
        std::size_t next_index { 0 };
        std::string key;
        std::set<std::string, std::less<>> keys;
    };
    std::vector<Frame> frames;
    std::vector<std::string> path;
    auto here = [&] {
        auto const position = lexer.get_position();
        return TextPosition { position.lines_read + 1, position.chars_read_current_line };
    };
    auto child_path = [&] {
        auto child = path;
        if (frames.empty())
            return child;
        auto& frame = frames.back();
        child.push_back(frame.object ? frame.key : std::to_string(frame.next_index++));
        return child;
    };
    while (true) {
        auto const token = lexer.scan();
        switch (token) {
        case Token::begin_object:
        case Token::begin_array: {
            auto child = child_path();
            if (on_value(child, here()))
                return;
            path = std::move(child);
            frames.push_back({ .object = token == Token::begin_object });
            continue;
        }
        case Token::end_object:
        case Token::end_array:
            if (frames.empty())
                return;
            if (token == Token::end_object && on_object_end(path, here()))
                return;
            frames.pop_back();
            if (!frames.empty())
                path.pop_back();
            continue;
        case Token::value_string:
            if (!frames.empty() && frames.back().object && frames.back().key_next) {
                auto& frame = frames.back();
                frame.key = lexer.get_string();
                frame.key_next = false;
                if (on_key(frame.key, !frame.keys.insert(frame.key).second, here()))
                    return;
                continue;
            }
            [[fallthrough]];
        case Token::value_unsigned:
        case Token::value_integer:
        case Token::value_float:
        case Token::literal_true:
        case Token::literal_false:
        case Token::literal_null:
            if (on_value(child_path(), here()))
                return;
            continue;
        case Token::name_separator:
            continue;
        case Token::value_separator:
            if (!frames.empty() && frames.back().object)
                frames.back().key_next = true;
            continue;
        default:
            return;
        }
    }
}

std::vector<std::string> pointer_components(std::string const& pointer)
{
    std::vector<std::string> components;
    for (auto component : shared::text::split(pointer, '/'))
        components.emplace_back(component);
    if (!components.empty())
        components.erase(components.begin());
    return components;
}

enum class Anchor { Value, ObjectEnd };

// Where the value at `pointer` stands in `text`, or the closing brace of the object there.
std::optional<TextPosition> position_of(std::string_view text, std::string const& pointer, Anchor anchor)
{
    auto const target = pointer_components(pointer);
    std::optional<TextPosition> found;
    auto never = [](auto const&...) { return false; };
    auto at = [&](std::vector<std::string> const& path, TextPosition position) {
        if (path != target)
            return false;
        found = position;
        return true;
    };
    if (anchor == Anchor::Value)
        walk_text(text, at, never, never);
    else
        walk_text(text, never, at, never);
    return found;
}

// The first key repeated in one object, with its position.
std::optional<std::pair<std::string, TextPosition>> first_repeated_key(std::string_view text)
{
    std::optional<std::pair<std::string, TextPosition>> found;
    auto never = [](auto const&...) { return false; };
    walk_text(text, never, never, [&](std::string const& key, bool repeated, TextPosition position) {
        if (repeated)
            found.emplace(key, position);
        return repeated;
    });
    return found;
}

// Decodes the records from a parsed document. A failure names the key, the JSON pointer of the object it
// belongs to and the line and column where it stands in the text.
class RecordReader {
public:
    explicit RecordReader(std::string_view text)
        : m_text(text)
    {
    }

    ErrorOr<Catalog> catalog(Json const& value)
    {
        TRY(expect_object(value, ""));
        Catalog catalog;
        catalog.schema_version = TRY(unsigned_field<std::uint32_t>(value, "", "schema_version", "u32"));
        catalog.format = TRY(text_field(value, "", "format"));
        catalog.version = TRY(text_field(value, "", "version"));
        catalog.content_hash = TRY(text_field(value, "", "content_hash"));
        auto const& expressions = *TRY(required(value, "", "expressions"));
        if (!expressions.is_array())
            return invalid_type(expressions, "a sequence", "/expressions");
        for (std::size_t index = 0; index < expressions.size(); ++index)
            catalog.expressions.push_back(TRY(expression(expressions[index], "/expressions/" + std::to_string(index))));
        return catalog;
    }

private:
    std::string where(std::string const& pointer, Anchor anchor) const
    {
        auto named = pointer.empty() ? std::string("the top level") : pointer;
        auto position = position_of(m_text, pointer, anchor);
        if (!position)
            return named;
        return fmt::format("{}, line {} column {}", named, position->line, position->column);
    }

    static std::string found(Json const& value)
    {
        switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean `" + value.dump() + "`";
        case Json::value_t::string:
            return "string " + shared::json::dump_compact(value);
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
        }
    }

    Error invalid_type(Json const& value, std::string_view expected, std::string const& pointer) const
    {
        return Error::from_message(fmt::format("invalid type: {}, expected {} at {}", found(value), expected, where(pointer, Anchor::Value)));
    }

    ErrorOr<void> expect_object(Json const& value, std::string const& pointer)
    {
        if (!value.is_object())
            return invalid_type(value, "a map", pointer);
        return {};
    }

    ErrorOr<Json const*> required(Json const& object, std::string const& pointer, std::string_view key)
    {
        auto found_key = object.find(key);
        if (found_key == object.end())
            return Error::from_message(fmt::format("missing field `{}` at {}", key, where(pointer, Anchor::ObjectEnd)));
        return &*found_key;
    }

    ErrorOr<std::string> text_field(Json const& object, std::string const& pointer, std::string_view key)
    {
        auto const& value = *TRY(required(object, pointer, key));
        if (!value.is_string())
            return invalid_type(value, "a string", pointer + "/" + std::string(key));
        return value.get<std::string>();
    }

    template<typename Unsigned>
    ErrorOr<Unsigned> unsigned_value(Json const& value, std::string const& pointer, std::string_view word)
    {
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<Unsigned>::max())
            return invalid_type(value, word, pointer);
        return static_cast<Unsigned>(value.get<std::uint64_t>());
    }

    template<typename Unsigned>
    ErrorOr<Unsigned> unsigned_field(Json const& object, std::string const& pointer, std::string_view key, std::string_view word)
    {
        auto const& value = *TRY(required(object, pointer, key));
        return unsigned_value<Unsigned>(value, pointer + "/" + std::string(key), word);
    }

    ErrorOr<std::optional<CatalogCreatorAsset>> asset(Json const& creator, std::string const& pointer, std::string_view key)
    {
        auto found_key = creator.find(key);
        if (found_key == creator.end() || found_key->is_null())
            return std::optional<CatalogCreatorAsset> {};
        auto const& value = *found_key;
        auto const here = pointer + "/" + std::string(key);
        TRY(expect_object(value, here));
        CatalogCreatorAsset result;
        result.path = TRY(text_field(value, here, "path"));
        result.kind = TRY(text_field(value, here, "kind"));
        result.sha256 = TRY(text_field(value, here, "sha256"));
        result.size = TRY(unsigned_field<std::uint64_t>(value, here, "size", "u64"));
        result.format = TRY(text_field(value, here, "format"));
        return std::optional<CatalogCreatorAsset> { std::move(result) };
    }

    ErrorOr<CatalogExpression> expression(Json const& value, std::string const& pointer)
    {
        TRY(expect_object(value, pointer));
        CatalogExpression result;
        result.id = TRY(text_field(value, pointer, "id"));
        result.display_name = TRY(text_field(value, pointer, "display_name"));
        result.preview = TRY(text_field(value, pointer, "preview"));
        result.preview_sha256 = TRY(text_field(value, pointer, "preview_sha256"));
        if (auto order = value.find("order"); order != value.end()) {
            auto const here = pointer + "/order";
            if (!order->is_number_integer())
                return invalid_type(*order, "i32", here);
            if (order->is_number_unsigned() ? order->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int32_t>::max())
                                            : order->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min())
                return invalid_type(*order, "i32", here);
            result.order = static_cast<std::int32_t>(order->get<std::int64_t>());
        }
        if (auto creator = value.find("creator"); creator != value.end()) {
            auto const here = pointer + "/creator";
            TRY(expect_object(*creator, here));
            result.creator.action = TRY(asset(*creator, here, "action"));
            result.creator.sound = TRY(asset(*creator, here, "sound"));
        }
        auto const& device = *TRY(required(value, pointer, "device"));
        auto const device_pointer = pointer + "/device";
        TRY(expect_object(device, device_pointer));
        result.device.image_name = TRY(text_field(device, device_pointer, "image_name"));
        if (auto assets = device.find("assets"); assets != device.end()) {
            TRY(expect_object(*assets, device_pointer + "/assets"));
            result.device.assets = *assets;
        }
        return result;
    }

    std::string_view m_text;
};

OrderedJson asset_to_json(std::optional<CatalogCreatorAsset> const& asset)
{
    if (!asset)
        return nullptr;
    return OrderedJson {
        { "path", asset->path },
        { "kind", asset->kind },
        { "sha256", asset->sha256 },
        { "size", asset->size },
        { "format", asset->format },
    };
}

std::optional<std::string_view> preview_extension(std::uint32_t schema_version, std::string_view format)
{
    if (schema_version == 1 && format == texts::kMobileFormat)
        return "gif";
    if (schema_version == 2 && format == texts::kDesktopFormat)
        return "webp";
    if (schema_version == 3 && format == texts::kResourceFormat)
        return "webp";
    return std::nullopt;
}

}

ErrorOr<Catalog> read_catalog(std::string_view bytes)
{
    auto document = shared::json::parse(bytes, shared::json::DuplicateKeys::Refuse);
    if (!document) {
        // The parser's own texts carry their line and column; a repeated key is found again to give its own.
        if (auto repeated = first_repeated_key(bytes))
            return Error::from_message(fmt::format("duplicate key \"{}\" at line {} column {}", repeated->first, repeated->second.line,
                repeated->second.column));
        return document.error();
    }
    RecordReader reader(bytes);
    return reader.catalog(*document);
}

OrderedJson catalog_to_json(Catalog const& catalog)
{
    auto expressions = OrderedJson::array();
    for (auto const& expression : catalog.expressions) {
        expressions.push_back(OrderedJson {
            { "id", expression.id },
            { "display_name", expression.display_name },
            { "preview", expression.preview },
            { "preview_sha256", expression.preview_sha256 },
            { "order", expression.order },
            { "creator", OrderedJson { { "action", asset_to_json(expression.creator.action) }, { "sound", asset_to_json(expression.creator.sound) } } },
            { "device", OrderedJson { { "image_name", expression.device.image_name }, { "assets", OrderedJson(expression.device.assets) } } },
        });
    }
    return OrderedJson {
        { "schema_version", catalog.schema_version },
        { "format", catalog.format },
        { "version", catalog.version },
        { "content_hash", catalog.content_hash },
        { "expressions", std::move(expressions) },
    };
}

std::string write_catalog(Catalog const& catalog)
{
    auto text = shared::json::dump_pretty(catalog_to_json(catalog));
    if (text.ends_with('\n'))
        text.pop_back();
    return text;
}

std::string lookup_key(std::string_view path)
{
    std::string key(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

std::optional<std::string_view> extension_of(std::string_view path)
{
    auto const slash = path.rfind('/');
    auto const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

std::string sha256_hex(std::string_view bytes) { return shared::crypto::sha256_hex(bytes); }

ErrorOr<std::filesystem::path> safe_entry_path(std::string_view path)
{
    auto refuse = [&] { return failure(texts::kUnsafePath, path); };
    if (path.empty() || path.front() == '/')
        return refuse();
    std::filesystem::path result;
    bool first = true;
    for (auto component : shared::text::split(path, '/')) {
        if (component.empty())
            continue;
        if (component == "..")
            return refuse();
        if (component == ".") {
            if (first)
                return refuse();
            continue;
        }
        first = false;
        result /= std::string(component);
    }
    if (result.empty())
        return refuse();
    return result;
}

ErrorOr<void> check_catalog_asset(std::string_view id, std::string_view label, CatalogCreatorAsset const& asset,
    PackFiles const& files, std::string_view kind, std::string_view extension, std::string_view format,
    std::uint64_t largest_length, std::set<std::string, std::less<>>& referenced)
{
    TRY(safe_entry_path(asset.path));
    if (extension_of(asset.path) != extension || asset.kind != kind || asset.format != format)
        return failure(texts::kAssetFormat, id, label);
    auto key = lookup_key(asset.path);
    referenced.insert(key);
    auto file = files.find(key);
    if (file == files.end())
        return failure(texts::kMissingAsset, id, label);
    auto const length = file->second.size();
    if (length < 1 || length > largest_length || length != asset.size || sha256_hex(file->second) != asset.sha256)
        return failure(texts::kAssetChecksum, id, label);
    return {};
}

ErrorOr<void> validate_catalog(Catalog const& catalog, PackFiles const& files)
{
    auto const extension = preview_extension(catalog.schema_version, catalog.format);
    if (!extension)
        return failure(texts::kUnsupportedFormat);
    if (shared::text::is_blank(catalog.version) || catalog.expressions.empty())
        return failure(texts::kMissingVersionOrExpressions);

    std::set<std::string, std::less<>> referenced { std::string(texts::kCatalogFile) };
    std::set<std::string_view> ids;
    for (auto const& expression : catalog.expressions) {
        auto const& id = expression.id;
        using shared::text::is_blank;
        if (is_blank(id) || is_blank(expression.display_name) || is_blank(expression.device.image_name) || !ids.insert(id).second)
            return failure(texts::kInvalidOrDuplicateId);
        TRY(safe_entry_path(expression.preview));
        if (extension_of(expression.preview) != *extension)
            return failure(texts::kPreviewFormat, id);
        auto key = lookup_key(expression.preview);
        referenced.insert(key);
        auto preview = files.find(key);
        if (preview == files.end())
            return failure(texts::kMissingPreview, id);
        if (preview->second.size() > kMaxPreviewBytes || sha256_hex(preview->second) != expression.preview_sha256)
            return failure(texts::kPreviewChecksum, id);
        auto const& action = expression.creator.action;
        auto const& sound = expression.creator.sound;
        if (catalog.schema_version == 3
            && (action.has_value() != expression.device.has_asset("action") || sound.has_value() != expression.device.has_asset("sound")))
            return failure(texts::kCreatorDeviceMismatch, id);
        if (action) {
            TRY(check_catalog_asset(id, texts::kLabelAction, *action, files, "action", "json", texts::kActionAssetFormat,
                kMaxActionBytes, referenced));
            auto parsed = shared::json::parse(files.find(lookup_key(action->path))->second);
            if (!parsed)
                return failure(texts::kActionJson, id, parsed.error().message);
        }
        if (sound) {
            TRY(check_catalog_asset(id, texts::kLabelSound, *sound, files, "sfx", "pcm", texts::kSoundAssetFormat,
                kMaxSoundBytes, referenced));
            if (files.find(lookup_key(sound->path))->second.size() % 2 != 0)
                return failure(texts::kSoundNotPcm, id);
        }
    }

    if (referenced.size() != files.size())
        return failure(texts::kUnreferencedFile);
    for (auto const& [key, bytes] : files) {
        if (!referenced.contains(key))
            return failure(texts::kUnreferencedFile);
    }
    return {};
}

}
