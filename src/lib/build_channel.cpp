#include "lib/build_channel.h"

#include "shared/text.h"

namespace kestrin::lib::commands {

bool is_test_channel(std::string_view channel) { return shared::text::trim(channel) == "test"; }

bool is_test_build() { return is_test_channel(kBuildChannel); }

}
