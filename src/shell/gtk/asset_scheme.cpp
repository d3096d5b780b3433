#include "shell/gtk/asset_scheme.h"

#include "shared/async.h"
#include "shell/gtk/main_thread.h"
#include "web_assets/request.h"

#include <memory>
#include <string>

namespace kestrin::shell::gtk {

namespace {

void finish(WebKitURISchemeRequest* request, std::string const& path, std::optional<web_assets::ServedAsset> served)
{
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No asset answers %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto type = std::string(web_assets::content_type(served->key, served->bytes));
    auto* bytes_owner = new std::string(std::move(served->bytes));
    auto size = bytes_owner->size();
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_owner->data(), size, [](gpointer data) { delete static_cast<std::string*>(data); }, bytes_owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer data)
{
    auto const& table = *static_cast<web_assets::WebAssetTable const*>(data);
    char const* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "";
    g_object_ref(request);
    // A large asset takes long to decompress; the main thread keeps serving the window meanwhile.
    shared::async::run_blocking([table, path, request] {
        auto served = std::make_shared<std::optional<web_assets::ServedAsset>>();
        try {
            *served = web_assets::resolve_request(table, path);
        } catch (std::bad_alloc const&) {
            // Answered as missing below; the page must not wait for ever.
        }
        post_to_main([request, path, served] {
            finish(request, path, std::move(*served));
            g_object_unref(request);
        });
    });
}

}

void register_asset_scheme(WebKitWebContext* context, web_assets::WebAssetTable table)
{
    webkit_web_context_register_uri_scheme(context, kAssetScheme, serve, new web_assets::WebAssetTable(std::move(table)),
        [](gpointer data) { delete static_cast<web_assets::WebAssetTable*>(data); });
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

}
