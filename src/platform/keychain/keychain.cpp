#include "platform/keychain/keychain.h"

#include "platform/keychain/secret_service.h"

#include <mutex>

namespace kestrin::platform::keychain {

namespace {
std::mutex g_mutex;
std::shared_ptr<Keychain> g_installed;
}

std::shared_ptr<Keychain> installed()
{
    std::lock_guard lock(g_mutex);
    if (!g_installed)
        g_installed = std::make_shared<SecretServiceKeychain>();
    return g_installed;
}

void install(std::shared_ptr<Keychain> keychain)
{
    std::lock_guard lock(g_mutex);
    g_installed = std::move(keychain);
}

}
