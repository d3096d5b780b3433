#include "platform/x11/x11_key_grabs.h"

#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <xcb/xinput.h>

namespace kestrin::platform::x11 {

namespace {

template<typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The slave keyboards attached to a master, from the answer to a query of all devices: those whose presses reach
// the masters. A floating one's never do.
std::vector<std::uint16_t> slave_keyboards(xcb_connection_t* xcb, xcb_input_xi_query_device_cookie_t cookie)
{
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(xcb, cookie, &error), &std::free);
    std::free(error);
    std::vector<std::uint16_t> devices;
    if (!reply)
        return devices;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
        if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD)
            devices.push_back(it.data->deviceid);
    }
    return devices;
}

// How the server answered an XInput 2 passive grab: the X error, or the code of the first refusal other than
// another client's grab, 0 for none; and whether another client's grab refused it.
struct XiAnswer {
    std::uint8_t error { 0 };
    bool taken { false };
};

XiAnswer answer_of(xcb_connection_t* xcb, xcb_input_xi_passive_grab_device_cookie_t cookie)
{
    XiAnswer answer;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_input_xi_passive_grab_device_reply_t> reply(xcb_input_xi_passive_grab_device_reply(xcb, cookie, &error), &std::free);
    if (error) {
        answer.error = error->error_code;
        answer.taken = error->error_code == XCB_ACCESS;
        std::free(error);
    }
    // A refusal comes as an X error or in the reply's list of the modifier combinations refused, each with why:
    // a grab status or an X error code (the X.Org server gives BadAccess there).
    int refusals = reply ? xcb_input_xi_passive_grab_device_modifiers_length(reply.get()) : 0;
    auto const* refused = reply ? xcb_input_xi_passive_grab_device_modifiers(reply.get()) : nullptr;
    for (int i = 0; i < refusals; ++i) {
        if (refused[i].status == XCB_GRAB_STATUS_ALREADY_GRABBED || refused[i].status == XCB_ACCESS)
            answer.taken = true;
        else if (answer.error == 0)
            answer.error = refused[i].status;
    }
    return answer;
}

}

KeyGrabs::KeyGrabs(Connection const& connection, bool xinput2)
    : m_connection(connection)
    , m_xinput2(xinput2)
{
}

// Takes the key by a core grab for each lock variant and by one XInput 2 grab of them all for the master devices:
// the server refuses a grab only for another of the same kind. Every answer is taken, so none is left behind in
// XCB.
//
// Another client's XInput 2 grab made for one slave keyboard takes that keyboard's presses before ours, and the
// server refuses our grab for the masters only for one for all devices, all masters or a master. So once those
// are granted, each slave keyboard is tried by a grab of its own, given back at once, the requests of all trials
// written together. A press of the shortcut that the server takes between a trial and its give-back makes the
// trial active and freezes that keyboard until the replay that follows, and the press is lost; should the server
// take the keys' releases before that replay, the master never sees them go up, and Ctrl or Alt stays down for
// the whole desktop until pressed again. The server takes input between two requests of one write only when
// input came in meanwhile: on Xvfb with XTest it was not seen in 27,172 presses. A shortcut held until the map
// moved its key takes the new one without the trial, as a user is often at the keys then; a grab for one slave
// keyboard on that key is not seen, as one made after ours is not.
ErrorOr<void> KeyGrabs::take(Grab const& grab, SlaveTrial trial) const
{
    xcb_connection_t* xcb = m_connection.xcb();
    xcb_window_t root = DefaultRootWindow(m_connection.display());
    std::vector<std::uint32_t> modifiers;
    for (auto variant : grab.variants)
        modifiers.push_back(grab.mask | variant);
    auto passive_grab = [&](std::uint16_t device, std::uint8_t mode) {
        std::uint32_t events = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
        return xcb_input_xi_passive_grab_device(xcb, XCB_CURRENT_TIME, root, XCB_NONE, grab.code, device,
            static_cast<std::uint16_t>(modifiers.size()), 1, XCB_INPUT_GRAB_TYPE_KEYCODE, mode, XCB_INPUT_GRAB_MODE_22_ASYNC,
            XCB_INPUT_GRAB_OWNER_NO_OWNER, &events, modifiers.data());
    };

    std::vector<xcb_void_cookie_t> core;
    for (auto modifier : modifiers)
        core.push_back(xcb_grab_key_checked(xcb, 0, root, static_cast<std::uint16_t>(modifier), grab.code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::optional<xcb_input_xi_passive_grab_device_cookie_t> xi;
    std::optional<xcb_input_xi_query_device_cookie_t> devices;
    if (m_xinput2) {
        xi = passive_grab(XCB_INPUT_DEVICE_ALL_MASTER, XCB_INPUT_GRAB_MODE_22_ASYNC);
        if (trial == SlaveTrial::Yes)
            devices = xcb_input_xi_query_device(xcb, XCB_INPUT_DEVICE_ALL);
    }
    std::uint8_t core_error = 0;
    for (auto cookie : core) {
        auto error = error_of(xcb, cookie);
        if (core_error == 0)
            core_error = error;
    }
    XiAnswer master = xi ? answer_of(xcb, *xi) : XiAnswer {};
    auto const slaves = devices ? slave_keyboards(xcb, *devices) : std::vector<std::uint16_t> {};
    if (m_connection.lost())
        return m_connection.lost_error();
    if (core_error != 0 || master.error != 0 || master.taken)
        return refused(grab, core_error == XCB_ACCESS || master.taken, core_error ? core_error : master.error);

    struct Trial {
        xcb_input_xi_passive_grab_device_cookie_t grab;
        xcb_void_cookie_t give_back;
        xcb_void_cookie_t replay;
    };
    std::vector<Trial> trials;
    for (auto device : slaves) {
        auto trial_grab = passive_grab(device, XCB_INPUT_GRAB_MODE_22_SYNC);
        auto give_back = xcb_input_xi_passive_ungrab_device_checked(xcb, root, grab.code, device, static_cast<std::uint16_t>(modifiers.size()),
            XCB_INPUT_GRAB_TYPE_KEYCODE, modifiers.data());
        auto replay = xcb_input_xi_allow_events_checked(xcb, XCB_CURRENT_TIME, device, XCB_INPUT_EVENT_MODE_REPLAY_DEVICE, 0, root);
        trials.push_back({ trial_grab, give_back, replay });
    }
    // A slave keyboard unplugged meanwhile holds nothing, so only another client's grab counts there.
    bool slave_taken = false;
    for (auto const& sent : trials) {
        slave_taken = answer_of(xcb, sent.grab).taken || slave_taken;
        error_of(xcb, sent.give_back);
        error_of(xcb, sent.replay);
    }
    if (m_connection.lost())
        return m_connection.lost_error();
    if (slave_taken)
        return refused(grab, true, 0);
    return {};
}

// Gives back what was granted of a grab refused in part, none being kept, and says why it was refused: another
// client's grab (`taken`) or the X error `error`.
Error KeyGrabs::refused(Grab const& grab, bool taken, std::uint8_t error) const
{
    release(grab);
    if (taken)
        return Error::with_code("shortcut_taken", fmt::format("{} is already grabbed by another X client", grab.shortcut.text()));
    return Error::with_code("x11_error", fmt::format("grabbing {} failed with X error {}", grab.shortcut.text(), error));
}

// The first X error code of releasing both kinds of grab, 0 when there was none.
std::uint8_t KeyGrabs::release(Grab const& grab) const
{
    xcb_connection_t* xcb = m_connection.xcb();
    xcb_window_t root = DefaultRootWindow(m_connection.display());
    std::vector<xcb_void_cookie_t> cookies;
    std::vector<std::uint32_t> modifiers;
    for (auto variant : grab.variants) {
        cookies.push_back(xcb_ungrab_key_checked(xcb, grab.code, root, grab.mask | variant));
        modifiers.push_back(grab.mask | variant);
    }
    if (m_xinput2) {
        cookies.push_back(xcb_input_xi_passive_ungrab_device_checked(xcb, root, grab.code, XCB_INPUT_DEVICE_ALL_MASTER,
            static_cast<std::uint16_t>(modifiers.size()), XCB_INPUT_GRAB_TYPE_KEYCODE, modifiers.data()));
    }
    std::uint8_t first_error = 0;
    for (auto cookie : cookies) {
        auto error = error_of(xcb, cookie);
        if (first_error == 0)
            first_error = error;
    }
    return first_error;
}

}
