#include "web_assets/request.h"

#include "shared/text.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <utility>

namespace kestrin::web_assets {

namespace {

constexpr std::string_view kIndexKey = "/index.html";

int hex_value(char digit) { return shared::text::hex_digit_value(static_cast<unsigned char>(digit)); }

using ExtensionType = std::pair<std::string_view, std::string_view>;

constexpr ExtensionType kTypesByExtension[] = {
    { "avif", "image/avif" },
    { "css", "text/css" },
    { "gif", "image/gif" },
    { "glb", "model/gltf-binary" },
    { "gltf", "model/gltf+json" },
    { "htm", "text/html" },
    { "html", "text/html" },
    { "ico", "image/vnd.microsoft.icon" },
    { "jpeg", "image/jpeg" },
    { "jpg", "image/jpeg" },
    { "js", "text/javascript" },
    { "json", "application/json" },
    { "map", "application/json" },
    { "mjs", "text/javascript" },
    { "mp3", "audio/mpeg" },
    { "mp4", "video/mp4" },
    { "ogg", "audio/ogg" },
    { "otf", "font/otf" },
    // Raw samples without a header: no audio type can describe them without a rate the file does not carry.
    { "pcm", "application/octet-stream" },
    { "png", "image/png" },
    { "stl", "model/stl" },
    { "svg", "image/svg+xml" },
    { "ttf", "font/ttf" },
    { "txt", "text/plain" },
    { "wasm", "application/wasm" },
    { "wav", "audio/wav" },
    { "webm", "video/webm" },
    { "webmanifest", "application/manifest+json" },
    { "webp", "image/webp" },
    { "woff", "font/woff" },
    { "woff2", "font/woff2" },
};

struct Signature {
    std::size_t offset;
    std::string_view magic;
    std::string_view type;
};

constexpr Signature kSignatures[] = {
    { 0, "\x89PNG\r\n\x1a\n", "image/png" },
    { 0, "GIF8", "image/gif" },
    { 8, "WEBP", "image/webp" },
    { 0, "\xff\xd8\xff", "image/jpeg" },
    { 0, "glTF", "model/gltf-binary" },
    { 0, std::string_view("\0asm", 4), "application/wasm" },
    { 0, "wOF2", "font/woff2" },
};

}

std::string percent_decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
            continue;
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

std::string request_key(std::string_view path)
{
    if (path.ends_with('/'))
        path.remove_suffix(1);
    auto decoded = shared::text::decode_lossy_utf8(percent_decode(path));
    if (decoded.empty())
        return std::string(kIndexKey);
    std::string_view rest = decoded;
    if (rest.starts_with('/'))
        rest.remove_prefix(1);
    return fmt::format("/{}", rest);
}

std::optional<ServedAsset> resolve_request(WebAssetTable const& table, std::string_view path)
{
    auto key = request_key(path);
    std::array<std::string, 4> candidates { key, key + ".html", key + "/index.html", std::string(kIndexKey) };
    for (auto& candidate : candidates) {
        if (auto bytes = table.lookup(candidate))
            return ServedAsset { std::move(candidate), std::move(*bytes) };
    }
    return std::nullopt;
}

std::string_view content_type(std::string_view key, std::string_view bytes)
{
    auto name = key.substr(key.rfind('/') + 1);
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        auto extension = shared::text::ascii_lower(name.substr(dot + 1));
        auto known = std::ranges::find(kTypesByExtension, std::string_view(extension), &ExtensionType::first);
        if (known != std::end(kTypesByExtension))
            return known->second;
    }
    for (auto const& signature : kSignatures) {
        if (bytes.size() >= signature.offset + signature.magic.size() && bytes.substr(signature.offset, signature.magic.size()) == signature.magic)
            return signature.type;
    }
    return "application/octet-stream";
}

}
