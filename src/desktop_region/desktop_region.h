#pragma once
// The release-region table built into the program: one record per region ("cn", "global"), of which the
// program reads only the catalogue provider of the region this build serves.

#include "shared/error.h"
#include "shared/json.h"

#include <string>
#include <string_view>

namespace kestrin::desktop_region {

// The region this build serves, fixed when the program is built ("cn" unless the build says otherwise).
std::string_view build_region();

// The table as built into the program.
std::string_view region_table_text();

// The parsed table: parsed once, on the first call from any thread. A table that is not one JSON document ends
// the program with "validated desktop region configuration: " and the parser's reason.
shared::json::Json const& region_table();

// The catalogue provider of the build's region. A table without a string "provider" for that region ends the
// program with "region provider".
std::string const& provider();

// The web address of a marketplace space at a commit, by the provider's template: "<gitee base>/{space}/tree/{commit}"
// for "gitee", "<huggingface base>/spaces/{space}/tree/{commit}" for any other provider. Nothing is escaped.
std::string space_source_url(std::string_view space_id, std::string_view commit);
std::string space_source_url_for(std::string_view provider, std::string_view space_id, std::string_view commit);

// The provider of `region` in `table_text`, or the text `provider()` would end the program with.
ErrorOr<std::string> provider_of(std::string_view table_text, std::string_view region);

}
