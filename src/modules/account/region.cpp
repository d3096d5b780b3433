#include "modules/account/region.h"

namespace kestrin::modules::account::region {

namespace {
constexpr char kGlobalService[] = "ai.tessary.lumivox.account.v1";
}

ErrorOr<std::string> service(std::optional<std::string> const& region)
{
    if (!region || *region == "GLOBAL")
        return std::string(kGlobalService);
    if (*region == "CN")
        return std::string(kGlobalService) + ".cn";
    return Error::from_message(kInvalidRegion);
}

}
