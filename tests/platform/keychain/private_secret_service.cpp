#include "platform/keychain/private_secret_service.h"

#include "shared/process.h"
#include "shared/spawn.h"
#include "shared/text.h"
#include "support/test_support.h"
#include "support/test_command.h"

#include <cstdlib>
#include <unistd.h>

namespace kestrin::testing {

namespace {
std::string script() { return (fixtures_dir() / "secret_service" / "secret_service.sh").string(); }
}

void PrivateSecretService::SetUp()
{
    auto command = kestrin::testing::test_command({ "/bin/sh", script(), "start", std::to_string(::getpid()) });
    command.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto output = shared::process::run(command);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    ASSERT_TRUE(output->success()) << output->stderr_bytes;
    m_directory = std::string(shared::text::trim(output->stdout_bytes));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + m_directory + "/bus").c_str(), 1);
}

void PrivateSecretService::TearDown()
{
    if (m_directory.empty())
        return;
    auto command = kestrin::testing::test_command({ "/bin/sh", script(), "stop", m_directory });
    static_cast<void>(shared::process::run(command));
}

}
