#pragma once
// One GET of the music service's web API: no redirects, the request's total time limit, the body cap checked
// while the body arrives, the query pairs form-encoded in their order, and the site root as referer.

#include "modules/local_mcp/netease/context.h"
#include "shared/error.h"
#include "shared/json.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::modules::local_mcp::netease {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: "a=b&c=d" with spaces as "+".
std::string form_encode(QueryPairs const&);

// The JSON body of a 2xx answer; an error (whose text is not shown to anyone) for anything else. Blocking.
ErrorOr<shared::json::Json> get_json(Context const&, std::string_view path, QueryPairs const&, std::uint64_t max_body_bytes);

// Whether an answer says it succeeded: an object whose "code" is the integer 200.
bool reports_success(shared::json::Json const& answer);

}
