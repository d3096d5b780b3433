#pragma once
// How a request of the page's URL scheme maps onto the embedded assets, and what content type answers it.

#include "web_assets/web_asset_table.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::web_assets {

// "%XX" sequences become their byte; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// The asset key a request path names: one trailing "/" removed, percent-decoded (bytes that are not valid UTF-8
// become U+FFFD), then "/index.html" when nothing is left, else exactly one leading "/".
std::string request_key(std::string_view path);

struct ServedAsset {
    std::string key; // the key that answered, after fallbacks
    std::string bytes;
};

// Answers a request path: its key, else the key with ".html" appended, else with "/index.html" appended, else
// "/index.html". A stream that does not decompress counts as missing. Nothing when even the index page fails.
std::optional<ServedAsset> resolve_request(WebAssetTable const&, std::string_view path);

// The MIME type to send for an asset: by the key's extension, else by the leading bytes of well-known binary
// formats, else "application/octet-stream".
std::string_view content_type(std::string_view key, std::string_view bytes);

}
