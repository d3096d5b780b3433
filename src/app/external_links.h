#pragma once
// Command bodies for the page's links and diagnostics: opening a web link in the user's browser, and
// writing one line of the page's own log to the program's console.

#include "platform/url_opener/url_opener.h"
#include "shared/error.h"

#include <iostream>
#include <string_view>

namespace kestrin::app::commands {

// Opens an http or https link through `opener`, in its normalised form. Failures: "Invalid URL: {reason}",
// "Only http(s) URLs are supported." and "Failed to open external URL: {system error}".
ErrorOr<void> open_external_url(platform::url_opener::UrlOpener& opener, std::string_view url);

// Writes the trimmed `text` and a line feed to `error` when the trimmed, upper-cased `level` is "WARN" or
// "ERROR", else to `output`. Nothing is added to the line.
void debug_log(std::string_view level, std::string_view text, std::ostream& output = std::cout,
    std::ostream& error = std::cerr);

}
