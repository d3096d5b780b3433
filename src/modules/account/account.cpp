#include "modules/account/account.h"

#include "modules/account/region.h"
#include "modules/account/secure_store.h"
#include "platform/keychain/keychain.h"
#include "shared/blocking.h"
#include "shared/guarded.h"
#include "shared/ids.h"

#include <functional>
#include <variant>

namespace kestrin::modules::account {

namespace {

// Serialises every session operation of the process, whatever the region.
shared::Guarded<std::monostate> LOCK;

template<typename T>
using Operation = std::function<ErrorOr<T>(secure_store::Store&)>;

// Runs `operation` on the region's store on the blocking pool, under LOCK.
template<typename T>
shared::async::Task<ErrorOr<T>> run(std::optional<std::string> region, Operation<T> operation)
{
    auto service = region::service(region);
    if (!service)
        co_return service.error();
    auto job = [service = std::move(*service), operation = std::move(operation)]() -> ErrorOr<T> {
        auto locked = LOCK.lock("account");
        if (!locked)
            return Error::from_message(secure_store::kUnavailable);
        secure_store::NativeStore store(platform::keychain::installed(), service);
        return operation(store);
    };
    co_return co_await shared::async::spawn_blocking_or(std::move(job), Error::from_message(secure_store::kUnavailable));
}

}

shared::async::Task<ErrorOr<std::optional<std::string>>> session_read(std::optional<std::string> region)
{
    Operation<std::optional<std::string>> operation = [](secure_store::Store& store) { return secure_store::read(store); };
    co_return co_await run(std::move(region), std::move(operation));
}

shared::async::Task<ErrorOr<void>> session_write(std::string value, std::optional<std::string> region)
{
    Operation<void> operation = [value = std::move(value), prefix = shared::ids::uuid_v4()](secure_store::Store& store) {
        return secure_store::write(store, value, prefix);
    };
    co_return co_await run(std::move(region), std::move(operation));
}

shared::async::Task<ErrorOr<void>> session_remove(std::optional<std::string> region)
{
    Operation<void> operation = [](secure_store::Store& store) { return secure_store::clear(store); };
    co_return co_await run(std::move(region), std::move(operation));
}

}
