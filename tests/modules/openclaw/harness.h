#pragma once
// A fake application with the gateway chat's state over a temporary installation, and helpers to run its tasks
// and read what it emitted.

#include "modules/openclaw/connection.h"
#include "modules/openclaw/handshake.h"
#include "shell/testing/fake_app.h"
#include "support_openclaw/openclaw_fixture.h"

#include <boost/asio/use_future.hpp>

namespace kestrin::modules::openclaw::testing {

using namespace kestrin::testing;
using namespace std::chrono_literals;

// Runs the task on the app's runtime, on a strand as the program does; use_future needs a default-constructible result, hence the optional.
template<typename T>
std::future<std::optional<T>> start_task(shell::testing::FakeApp& app, asio::awaitable<T> task)
{
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    return asio::co_spawn(shared::async::serialised(app.runtime().executor()), wrapped(std::move(task)), asio::use_future);
}

template<typename T>
T wait(shell::testing::FakeApp& app, asio::awaitable<T> task)
{
    auto future = start_task(app, std::move(task));
    if (future.wait_for(60s) != std::future_status::ready)
        throw std::runtime_error("the task did not end");
    return std::move(*future.get());
}

class ChatHarness : public ::testing::Test {
protected:
    ChatHarness() { install.environment->set("OPENCLAW_GATEWAY_TOKEN", "s3cret-token"); }

    std::shared_ptr<OpenClawChatState> state()
    {
        if (!m_state)
            m_state = std::make_shared<OpenClawChatState>(app.runtime().executor(), install.host());
        return m_state;
    }
    void start(Json scenario)
    {
        auto started = FakeGateway::start(scenario, install);
        if (!started)
            throw std::runtime_error(started.error().message);
        gateway = std::move(*started);
    }
    std::vector<Json> payloads(std::string_view event) const
    {
        std::vector<Json> found;
        for (auto const& emitted : app.events_named(event))
            found.push_back(Json::parse(emitted.payload));
        return found;
    }
    std::vector<std::string> statuses() const
    {
        std::vector<std::string> found;
        for (auto const& payload : payloads("openclaw-chat-status"))
            found.push_back(payload["status"].get<std::string>() + " " + payload["summary"].get<std::string>());
        return found;
    }
    std::vector<std::string> debug_lines(std::string_view level) const
    {
        std::vector<std::string> found;
        for (auto const& payload : payloads("openclaw-chat-debug")) {
            if (payload["level"] == level)
                found.push_back(payload["message"]);
        }
        return found;
    }

    OpenClawInstall install;
    shell::testing::FakeApp app;
    std::unique_ptr<FakeGateway> gateway;

private:
    std::shared_ptr<OpenClawChatState> m_state;
};

// Opens connections straight through the handshake, without the managed state.
class ConnectionHarness : public ChatHarness {
protected:
    ErrorOr<GatewayConnection, GatewayFailure> connect() { return wait(app, connect_gateway(app, install.host())); }
    bool wait_for_status_count(std::size_t count) { return app.wait_for_events("openclaw-chat-status", count, 10s); }
};

}
