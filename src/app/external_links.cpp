#include "app/external_links.h"

#include "shared/text.h"
#include "shared/url.h"

#include <algorithm>
#include <string>

namespace kestrin::app::commands {

ErrorOr<void> open_external_url(platform::url_opener::UrlOpener& opener, std::string_view url)
{
    auto parsed = shared::url::Url::parse(shared::text::trim(url));
    if (!parsed)
        return Error::from_message("Invalid URL: " + parsed.error().message);
    if ((parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->host())
        return Error::from_message("Only http(s) URLs are supported.");
    auto opened = opener.open(parsed->href());
    if (!opened)
        return Error::from_message("Failed to open external URL: " + opened.error().message);
    return {};
}

void debug_log(std::string_view level, std::string_view text, std::ostream& output, std::ostream& error)
{
    std::string upper(shared::text::trim(level));
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    });
    std::string line(shared::text::trim(text));
    line += '\n';
    auto& stream = (upper == "WARN" || upper == "ERROR") ? error : output;
    // One write per line, so lines from different calls do not interleave.
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.flush();
}

}
