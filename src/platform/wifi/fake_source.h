#pragma once
// A WifiSource for tests: answers with whatever the test scripted.

#include "platform/wifi/wifi_source.h"

#include <functional>
#include <memory>
#include <utility>

namespace kestrin::platform::wifi {

class FakeWifiSource final : public WifiSource {
public:
    using Behaviour = std::function<SourceResult(std::chrono::steady_clock::time_point deadline)>;

    explicit FakeWifiSource(Behaviour behaviour)
        : m_behaviour(std::move(behaviour))
    {
    }

    static std::shared_ptr<WifiSource const> returning(SourceResult result)
    {
        return std::make_shared<FakeWifiSource const>([result = std::move(result)](auto) { return result; });
    }

    SourceResult collect(std::chrono::steady_clock::time_point deadline) const override { return m_behaviour(deadline); }

private:
    Behaviour m_behaviour;
};

}
