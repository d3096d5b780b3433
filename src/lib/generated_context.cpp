#include "lib/generated_context.h"

namespace kestrin::lib {

ApplicationContext generated_context(web_assets::WebAssetTable assets)
{
    auto configuration = config::application_config();
    auto pattern = configuration.security.pattern;
    return ApplicationContext {
        std::move(configuration),
        std::move(assets),
        config::default_window_icon(),
        config::package_description(),
        pattern,
        config::permission_manifests(),
        config::main_window_permissions(),
    };
}

}
