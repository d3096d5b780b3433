#pragma once
// The "kestrin" URL scheme: every request of the page is answered from the embedded web assets.

#include "web_assets/web_asset_table.h"

#include <webkit2/webkit2.h>

namespace kestrin::shell::gtk {

inline constexpr char const* kAssetScheme = "kestrin";

// Registers the scheme on `context` as secure and CORS-enabled. Lookups and decompression run on the blocking
// pool; the response is finished on the main thread. A request no asset answers fails with "not found".
void register_asset_scheme(WebKitWebContext* context, web_assets::WebAssetTable table);

}
