#include "app/updates/updates.h"

#include "config/application_config.h"
#include "config/build_settings.h"
#include "desktop_region/desktop_region.h"
#include "shared/blocking.h"
#include "shared/platform.h"
#include "shared/text.h"

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <iconv.h>

namespace kestrin::app::updates {

namespace {

namespace http = shared::http;

// This build's platform name, written where the page is told which system it runs on.
constexpr std::string_view kNoUpdater = "Sparkle is unavailable in development mode. Build the Linux .app bundle to test updates.";
// What a signed appcast holds; nothing else of its XML is looked at.
constexpr std::array<std::string_view, 4> kAppcastMarkers { "<rss", "<channel", "<enclosure", "sparkle:edSignature=" };
// A feed larger than this is refused unread, so a broken or hostile server cannot fill the memory.
constexpr std::uint64_t kMaxAppcastBytes = 16 * 1024 * 1024;

AppUpdateCheckResult started() { return { std::string(shared::platform::kName), "started", std::nullopt, std::nullopt }; }

// The charset parameter of a Content-Type value, ASCII-lower-cased and unquoted.
std::optional<std::string> charset_of(std::string_view content_type)
{
    auto parameters = content_type.substr(std::min(content_type.size(), content_type.find(';')));
    while (!parameters.empty()) {
        parameters.remove_prefix(1);
        auto parameter = parameters.substr(0, parameters.find(';'));
        parameters.remove_prefix(parameter.size());
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos)
            continue;
        if (shared::text::ascii_lower(shared::text::trim(parameter.substr(0, equals))) != "charset")
            continue;
        auto value = shared::text::trim(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return shared::text::ascii_lower(value);
    }
    return std::nullopt;
}

// The body as UTF-8 text, decoded from the charset its content type names. Bytes that do not decode become
// U+FFFD; a charset this system does not know reads as UTF-8, as does a body without one.
std::string body_text(std::string const& body, std::optional<std::string_view> content_type)
{
    auto charset = content_type ? charset_of(*content_type) : std::nullopt;
    if (!charset || *charset == "utf-8" || *charset == "utf8")
        return body;
    iconv_t converter = ::iconv_open("UTF-8", charset->c_str());
    if (converter == reinterpret_cast<iconv_t>(-1))
        return body;
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string text;
    std::array<char, 4096> buffer;
    auto* input = const_cast<char*>(body.data());
    std::size_t input_left = body.size();
    while (input_left > 0) {
        char* output = buffer.data();
        std::size_t output_left = buffer.size();
        auto result = ::iconv(converter, &input, &input_left, &output, &output_left);
        text.append(buffer.data(), output);
        if (result != static_cast<std::size_t>(-1) || errno == E2BIG)
            continue;
        text += kReplacement;
        if (errno != EILSEQ)
            break;
        ++input;
        --input_left;
    }
    ::iconv_close(converter);
    return text;
}

// Why the feed does not pass, or nothing when it does.
std::optional<std::string> feed_failure(http::Client const& client, Feed const& feed)
{
    auto response = client.fetch(http::Request { .url = feed.url }, kMaxAppcastBytes);
    if (!response)
        return response.error().message;
    if (auto status = http::check_status(*response); !status)
        return status.error().message;
    if (response->body_over_limit)
        return fmt::format("update feed is larger than {} bytes", kMaxAppcastBytes);
    auto text = body_text(response->body, response->header("Content-Type"));
    for (auto marker : kAppcastMarkers) {
        if (text.find(marker) == std::string::npos)
            return "invalid Sparkle appcast";
    }
    return std::nullopt;
}

ErrorOr<std::string> read_feeds(std::vector<Feed> const& feeds, http::ClientOptions const& options)
{
    auto client = TRY(http::Client::build(options));
    std::vector<std::string> failures;
    for (auto const& feed : feeds) {
        auto failure = feed_failure(client, feed);
        if (!failure)
            return feed.url;
        failures.push_back(fmt::format("{}: {}", feed.label, *failure));
    }
    return Error::from_message(fmt::format("Unable to read the update feed from DEZ: {}", fmt::join(failures, " | ")));
}

// The checked feed's URL becomes the updater's feed, and the updater is told to go on.
void point_updater_at(Updater& updater, std::string url)
{
    updater.set_feed_url_override(std::move(url));
    updater.set_proceed_answer(Proceed::Yes);
}

}

UpdateSettings UpdateSettings::for_this_build()
{
    UpdateSettings settings;
    settings.region = desktop_region::build_region();
    settings.version = config::kVersion;
    settings.feed_host = config::kUpdateDownloadHost;
    return settings;
}

void to_json(shared::json::OrderedJson& json, AppUpdateSupport const& support)
{
    json = {
        { "sourceMode", support.source_mode },
        { "testBuild", support.test_build },
        { "region", support.region },
        { "version", support.version },
        { "platform", support.platform },
        { "sparkleSupported", support.sparkle_supported },
        { "shellUpdaterSupported", support.shell_updater_supported },
        { "updateSupported", support.update_supported },
        { "canCheckForUpdates", support.can_check_for_updates },
    };
}

void to_json(shared::json::OrderedJson& json, AppUpdateCheckResult const& result)
{
    json = {
        { "platform", result.platform },
        { "status", result.status },
        { "version", result.version ? shared::json::OrderedJson(*result.version) : nullptr },
        { "notes", result.notes ? shared::json::OrderedJson(*result.notes) : nullptr },
    };
}

ErrorOr<void> ensure_app_updates_allowed(UpdateContext const& context)
{
    if (context.settings.test_build)
        return Error::from_message("测试版本不支持 OTA 更新，请手动安装新版本。");
    if (context.daemon->source_runtime_enabled())
        return Error::from_message("源码运行不支持检查或安装更新，请使用安装包。");
    return {};
}

Feed sparkle_feed_urls(UpdateSettings const& settings)
{
    return { "DEZ", fmt::format("https://{}/Lumivox/desktop/{}/macos-dmg-ota/stable/appcast.xml", settings.feed_host, settings.region) };
}

Task<ErrorOr<std::string>> fetch_appcast(std::vector<Feed> feeds, http::ClientOptions options)
{
    auto read = [feeds = std::move(feeds), options = std::move(options)] { return read_feeds(feeds, options); };
    co_return co_await shared::async::spawn_blocking(std::move(read));
}

AppUpdateSupport get_app_update_support(UpdateContext const& context)
{
    AppUpdateSupport support;
    support.source_mode = context.daemon->source_runtime_enabled();
    support.test_build = context.settings.test_build;
    support.region = context.settings.region;
    support.version = context.settings.version;
    support.platform = shared::platform::kName;
    if (support.source_mode || support.test_build)
        return support;
    support.sparkle_supported = true;
    support.update_supported = context.updater != nullptr;
    support.can_check_for_updates = context.updater && context.updater->can_check_for_updates();
    return support;
}

Task<ErrorOr<AppUpdateCheckResult>> check_for_app_updates(UpdateContext context)
{
    CO_TRY(ensure_app_updates_allowed(context));
    if (!context.updater)
        co_return Error::from_message(std::string(kNoUpdater));
    if (context.updater->session_in_progress())
        co_return started();
    std::vector<Feed> feeds { sparkle_feed_urls(context.settings) };
    CO_TRY_ASSIGN(auto url, co_await fetch_appcast(std::move(feeds), context.settings.client_options));
    point_updater_at(*context.updater, std::move(url));
    context.updater->check_for_update_information();
    co_return started();
}

Task<ErrorOr<AppUpdateCheckResult>> install_app_update(UpdateContext context, std::optional<std::string>)
{
    CO_TRY(ensure_app_updates_allowed(context));
    if (!context.updater)
        co_return Error::from_message(std::string(kNoUpdater));
    std::vector<Feed> feeds { sparkle_feed_urls(context.settings) };
    CO_TRY_ASSIGN(auto url, co_await fetch_appcast(std::move(feeds), context.settings.client_options));

    auto verify = [daemon = context.daemon] { return daemon->verify_update_runtime(); };
    CO_TRY(co_await shared::async::spawn_blocking_or_message(std::move(verify), "blocking task failed: "));

    point_updater_at(*context.updater, std::move(url));
    context.updater->check_for_updates();
    co_return started();
}

}
