#pragma once
// Hands links to the user's default browser, outside the program's own window.

#include "shared/error.h"

#include <string_view>

namespace kestrin::platform::url_opener {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Starts the hand-over of `url` and returns without waiting for it to finish; what the browser then does
    // is not reported. Fails, with the system's error text, only when the hand-over cannot be started.
    virtual ErrorOr<void> open(std::string_view url) = 0;
};

}
