#include "modules/daemon/version.h"

#include "support/test_support.h"

namespace kestrin::modules::daemon {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOkAndHolds;

TEST(SourceVersion, the_first_version_line_must_assign_a_quoted_text)
{
    struct Case {
        std::string file;
        std::optional<std::string> version;
    };
    Case const cases[] = {
        { "__version__ = \"1.2.3\"  # release\n", "1.2.3" },
        { "__version__='4.0'\n", "4.0" },
        { "name = \"x\"\nimport os\n__version__ = \"2.0.1\"\n", "2.0.1" },
        { "  __version__\t=  ' 5 '  \n", " 5 " },
        { "__version__ = \"1\" + '2'\n", "1" },
        { "__version__ = 1.2.3\n", std::nullopt },
        { "__version__ = \"\"\n", std::nullopt },
        { "__version__ = \"  \"\n", std::nullopt },
        { "__version__ = \"1.2.3'\n", std::nullopt },
        { "__version__ = \"\n__version__ = \"1.0\"\n", std::nullopt },
        { "version = \"1.0\"\n", std::nullopt },
        { "__version__: str\n", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.file);
        auto version = service::declared_source_version(each.file);
        if (each.version)
            EXPECT_THAT(version, IsOkAndHolds(*each.version));
        else
            EXPECT_THAT(version, ErrorMessage("SDK 源码未声明有效的 __version__"));
    }
}

}
}
