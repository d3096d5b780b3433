#pragma once
// Fetching a small application package over http(s) for the page: the body comes back in base64 inside
// the answer. Nothing is written to disk.

#include "shared/async.h"
#include "shared/error.h"
#include "shared/http.h"
#include "shared/json.h"
#include "shared/url.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::app::commands {

// Bodies up to this size are accepted; one byte more is refused.
inline constexpr std::uint64_t MAX_APP_PACKAGE_BYTES = 65536;

struct AppPackageDownloadResult {
    std::string file_name;
    // The Content-Type as received, when it holds only visible ASCII characters and tabs.
    std::optional<std::string> mime_type;
    std::uint64_t size_bytes { 0 };
    std::string base64;

    // {"fileName", "mimeType", "sizeBytes", "base64"}, in that order, all present.
    shared::json::OrderedJson to_json() const;
};

// The last segment of the URL's path, trimmed and still percent-encoded; "downloaded-app.kestrinapp" when
// there is none.
std::string file_name_from_url(shared::url::Url const&);

// Downloads the package, blocking. `options` are the client's settings; the program's bound the time to
// connect and the whole exchange, whose end is reported like any other failure of its phase.
// Failures are the page's texts: "URL cannot be empty.", "Invalid URL: {}", "Only http(s) URLs are
// supported.", "Download request failed: {}", "Download failed with HTTP {}", "App package is too large: {}
// bytes > {} bytes" and "Failed to read response body: {}".
ErrorOr<AppPackageDownloadResult> fetch_app_package(std::string_view url,
    shared::http::ClientOptions options = shared::http::limited_client_options());

// The command body: `fetch_app_package` on the blocking pool.
shared::async::Task<ErrorOr<AppPackageDownloadResult>> download_app_package(std::string url,
    shared::http::ClientOptions options = shared::http::limited_client_options());

}
