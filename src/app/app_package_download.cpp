#include "app/app_package_download.h"

#include "shared/crypto.h"
#include "shared/text.h"

#include <algorithm>
#include <fmt/format.h>

namespace kestrin::app::commands {

namespace {

constexpr char kDefaultFileName[] = "downloaded-app.kestrinapp";

Error too_large(std::uint64_t size)
{
    return Error::from_message(fmt::format("App package is too large: {} bytes > {} bytes", size, MAX_APP_PACKAGE_BYTES));
}

bool is_plain_header_text(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}

shared::json::OrderedJson AppPackageDownloadResult::to_json() const
{
    shared::json::OrderedJson json;
    json["fileName"] = file_name;
    json["mimeType"] = mime_type ? shared::json::OrderedJson(*mime_type) : shared::json::OrderedJson(nullptr);
    json["sizeBytes"] = size_bytes;
    json["base64"] = base64;
    return json;
}

std::string file_name_from_url(shared::url::Url const& url)
{
    auto const path = url.path();
    if (path.empty() || path.front() != '/')
        return kDefaultFileName;
    auto const name = shared::text::trim(std::string_view(path).substr(path.rfind('/') + 1));
    if (name.empty())
        return kDefaultFileName;
    return std::string(name);
}

ErrorOr<AppPackageDownloadResult> fetch_app_package(std::string_view url, shared::http::ClientOptions options)
{
    auto const trimmed = shared::text::trim(url);
    if (trimmed.empty())
        return Error::from_message("URL cannot be empty.");
    auto parsed = shared::url::Url::parse(trimmed);
    if (!parsed)
        return Error::from_message("Invalid URL: " + parsed.error().message);
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return Error::from_message("Only http(s) URLs are supported.");

    auto client = shared::http::Client::build(std::move(options));
    if (!client)
        return Error::from_message("Download request failed: " + client.error().message);

    // The body is read only for a 2xx answer that does not declare too large a length, and never past the
    // first byte over the limit.
    std::optional<shared::http::ResponseHead> head;
    std::string body;
    shared::http::StreamHandlers handlers;
    handlers.on_head = [&](shared::http::ResponseHead const& response) {
        head = response;
        bool const success = response.status >= 200 && response.status <= 299;
        bool const declared_too_large = response.content_length && *response.content_length > MAX_APP_PACKAGE_BYTES;
        return success && !declared_too_large ? shared::http::Flow::Continue : shared::http::Flow::Stop;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        auto const room = MAX_APP_PACKAGE_BYTES + 1 - body.size();
        body.append(chunk.substr(0, std::min<std::uint64_t>(chunk.size(), room)));
        return body.size() > MAX_APP_PACKAGE_BYTES ? shared::http::Flow::Stop : shared::http::Flow::Continue;
    };
    auto sent = client->stream({ .method = "GET", .url = parsed->href() }, handlers);
    if (!sent && !head)
        return Error::from_message("Download request failed: " + sent.error().message);

    if (head->status < 200 || head->status > 299)
        return Error::from_message("Download failed with HTTP " + shared::http::status_text(head->status));
    if (head->content_length && *head->content_length > MAX_APP_PACKAGE_BYTES)
        return too_large(*head->content_length);
    std::optional<std::string> mime_type;
    if (auto content_type = head->header("Content-Type"); content_type && is_plain_header_text(*content_type))
        mime_type = std::string(*content_type);
    if (!sent)
        return Error::from_message("Failed to read response body: " + sent.error().message);
    if (body.size() > MAX_APP_PACKAGE_BYTES)
        return too_large(body.size());

    return AppPackageDownloadResult {
        .file_name = file_name_from_url(*parsed),
        .mime_type = std::move(mime_type),
        .size_bytes = body.size(),
        .base64 = shared::crypto::base64_encode(body),
    };
}

shared::async::Task<ErrorOr<AppPackageDownloadResult>> download_app_package(std::string url,
    shared::http::ClientOptions options)
{
    auto job = [url = std::move(url), options = std::move(options)]() mutable {
        return fetch_app_package(url, std::move(options));
    };
    co_return co_await shared::async::spawn_blocking(std::move(job));
}

}
