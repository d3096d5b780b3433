#pragma once
// The music service's desktop application as the NetEase provider drives it: whether it is installed and
// running, whether this program may control it, its menu bar, pressing a menu item, and handing it a play
// address in the background. The application exists only on the other desktop build; the Linux back end
// reports it not installed, so the rest of the interface is never reached there. Tests use the scripted fake.

#include "shared/error.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestrin::platform::music {

inline constexpr std::string_view kBundleIdentifier = "com.netease.163music";

// One item of the menu bar tree: a menu-bar item, a menu below it, or a menu item of that menu.
struct MenuItem {
    // Absent when the title cannot be read.
    std::optional<std::string> title;
    std::vector<MenuItem> children;
    // Child indices from the menu bar down to this item; what `press` names it by.
    std::vector<std::size_t> path;
};

// The accessibility handle of one running application, its messaging time-out already set. Everything it
// obtains is released by the time a call returns; the handle itself is released when the object goes.
class ApplicationElement {
public:
    virtual ~ApplicationElement() = default;
    // The menu-bar items with their menus and menu items; nothing when the application has no readable menu bar.
    virtual std::optional<std::vector<MenuItem>> menu_bar() = 0;
    // Performs the press action on the item; false when the application refuses it.
    virtual bool press(MenuItem const&) = 0;
};

class MusicDesktopApp {
public:
    virtual ~MusicDesktopApp() = default;

    virtual bool installed() = 0;
    // The process id (above 0) of the first running instance; nothing when none runs.
    virtual std::optional<pid_t> running_pid() = 0;
    // Whether this program is allowed to control other applications; never asks the user.
    virtual bool control_allowed() = 0;
    // The application element of `pid` with every later call bounded by `messaging_timeout`; null when the
    // element cannot be made.
    virtual std::unique_ptr<ApplicationElement> open_application(pid_t pid, std::chrono::milliseconds messaging_timeout) = 0;
    // Hands `address` to the application without bringing it to the front and waits at most `limit` for the
    // hand-over to finish; an error when it cannot start, fails or takes longer.
    virtual ErrorOr<void> open_in_background(std::string_view address, std::chrono::milliseconds limit) = 0;
};

// The application as this build sees it: never installed.
std::shared_ptr<MusicDesktopApp> installed_app();

}
