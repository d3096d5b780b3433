#pragma once
// The web interface built into this executable. Each table library that kestrin_web_asset_table() generates
// defines this function, so an executable links exactly one of them: the program the front end of
// KESTRIN_WEB_DIST (kestrin_web_assets_embedded), a test or benchmark its own fixture.

#include "web_assets/web_asset_table.h"

namespace kestrin::web_assets {

WebAssetTable embedded_web_asset_table();

}
