#pragma once
// A `UrlOpener` for tests: records the URLs it is given, or fails with a set text.

#include "platform/url_opener/url_opener.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::platform::url_opener {

class FakeUrlOpener final : public UrlOpener {
public:
    ErrorOr<void> open(std::string_view url) override;

    // Every later open fails with `message` (nothing: they succeed again).
    void fail_with(std::optional<std::string> message);
    std::vector<std::string> opened() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_opened;
    std::optional<std::string> m_failure;
};

}
