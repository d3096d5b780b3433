#pragma once
// The Linux back end of `UrlOpener`: xdg-open with the URL as its one argument, started directly (no
// shell) with the program's environment. The helper is reaped in the background, so no call leaves a
// zombie behind; its output is passed on to the program's own standard output and error.

#include "platform/url_opener/url_opener.h"

#include <string>

namespace kestrin::platform::url_opener {

class XdgOpenUrlOpener final : public UrlOpener {
public:
    // `program` is looked up in PATH unless it holds a "/".
    explicit XdgOpenUrlOpener(std::string program = "xdg-open");

    ErrorOr<void> open(std::string_view url) override;

private:
    std::string m_program;
};

}
