#include "platform/x11/x11_key_grabs.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <iterator>
#include <memory>
#include <optional>
#include <xcb/xinput.h>

namespace kestrin::platform::x11 {

namespace {

template<typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

bool has_keys(xcb_input_xi_device_info_t const* device)
{
    for (auto it = xcb_input_xi_device_info_classes_iterator(device); it.rem > 0; xcb_input_device_class_next(&it)) {
        if (it.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_KEY && reinterpret_cast<xcb_input_key_class_t const*>(it.data)->num_keys > 0)
            return true;
    }
    return false;
}

// The slave devices with keys, from the answer to a query of all devices: attached or floating, as another client's
// grab of one floats it while the grab is active, but not floated on purpose. One taken for floated on purpose that
// is attached now was not, or is no longer.
std::vector<std::uint16_t> slave_keyboards(xcb_connection_t* xcb, xcb_input_xi_query_device_cookie_t cookie, FloatedKeyboards& floated)
{
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(xcb, cookie, &error), &std::free);
    std::free(error);
    std::vector<std::uint16_t> devices;
    if (!reply)
        return devices;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
        bool const floating = it.data->type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE;
        if (!floating)
            floated.forget(it.data->deviceid);
        bool const slave = it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD || (floating && !floated.contains(it.data->deviceid));
        if (slave && has_keys(it.data))
            devices.push_back(it.data->deviceid);
    }
    return devices;
}

// The modifier combinations a grab holds its key with: its modifiers with each lock variant.
std::vector<std::uint32_t> modifiers_of(Grab const& grab)
{
    std::vector<std::uint32_t> modifiers;
    for (auto variant : grab.variants)
        modifiers.push_back(grab.mask | variant);
    return modifiers;
}

// How the server answered an XInput 2 passive grab: the modifier combinations refused, whether another client's grab
// refused one, and the first X error code of another refusal, 0 for none.
struct XiAnswer {
    std::vector<std::uint32_t> refused;
    bool taken { false };
    std::uint8_t error { 0 };
};

XiAnswer answer_of(xcb_connection_t* xcb, xcb_input_xi_passive_grab_device_cookie_t cookie, std::vector<std::uint32_t> const& asked)
{
    XiAnswer answer;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_input_xi_passive_grab_device_reply_t> reply(xcb_input_xi_passive_grab_device_reply(xcb, cookie, &error), &std::free);
    if (error) {
        answer.refused = asked;
        answer.error = error->error_code;
        answer.taken = error->error_code == XCB_ACCESS;
        std::free(error);
    }
    // A refusal comes as an X error or in the reply's list of the modifier combinations refused, each with why:
    // a grab status or an X error code (the X.Org server gives BadAccess there).
    int refusals = reply ? xcb_input_xi_passive_grab_device_modifiers_length(reply.get()) : 0;
    auto const* refused = reply ? xcb_input_xi_passive_grab_device_modifiers(reply.get()) : nullptr;
    for (int i = 0; i < refusals; ++i) {
        answer.refused.push_back(refused[i].modifiers);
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

// The requests of one kind of grab of ours written to the server, whose answers are still to be read.
struct KeyGrabs::Pending {
    Refusal::Kind kind;
    std::uint16_t device;
    std::vector<std::uint32_t> modifiers;
    // One for each modifier combination.
    std::vector<xcb_void_cookie_t> core;
    xcb_input_xi_passive_grab_device_cookie_t xi {};
    // A trial's.
    xcb_void_cookie_t give_back {};
    xcb_void_cookie_t replay {};
};

void KeyGrabs::read_floating() { m_floated.read(m_connection.xcb()); }

std::vector<std::uint16_t> KeyGrabs::follow(XIHierarchyEvent const& event)
{
    m_floated.follow(event);
    std::vector<std::uint16_t> attached;
    for (int i = 0; i < event.num_info; ++i) {
        if ((event.info[i].flags & XISlaveAttached) && event.info[i].use == XISlaveKeyboard)
            attached.push_back(static_cast<std::uint16_t>(event.info[i].deviceid));
    }
    return attached;
}

// Takes the key by a core grab for each lock variant and by one XInput 2 grab of them all for the master devices:
// the server refuses a grab only for another of the same kind. Every answer is taken, so none is left behind in
// XCB.
//
// Another client's XInput 2 grab made for one slave keyboard takes that keyboard's presses before ours, and the
// server refuses our grab for the masters only for one for all devices, all masters or a master. So once those
// are granted, each slave keyboard but one floated off its master on purpose, which never types on the desktop, is
// tried by a grab of its own, given back at once, the requests of all trials written together. A press of the shortcut that the server takes between a trial and its give-back makes the
// trial active and freezes that keyboard until the replay that follows, and the press is lost; should the server
// take the keys' releases before that replay, the master never sees them go up, and Ctrl or Alt stays down for
// the whole desktop until pressed again. The server takes input between two requests of one write only when
// input came in meanwhile: on Xvfb with XTest it was not seen in 27,172 presses. A shortcut held until the map
// moved its key takes the new one without the trial, as a user is often at the keys then; a grab for one slave
// keyboard on that key is not seen, as one made after ours is not.
//
// Any grab of ours granted while another client holds the key is checked before the holder's, so a press in the
// instant before it is given back reaches neither program. A try of the same grab again asks first for just what
// was refused, which the same holder refuses again without granting anything.
ErrorOr<void> KeyGrabs::take(Grab const& grab, SlaveTrial trial, std::optional<Refused>& last)
{
    xcb_connection_t* xcb = m_connection.xcb();
    if (last && last->grab == grab) {
        std::vector<Pending> probes;
        for (auto const& refusal : last->refusals)
            probes.push_back(write(grab, refusal.kind, refusal.device, refusal.modifiers));
        auto refusals = answers(probes);
        if (m_connection.lost())
            return m_connection.lost_error();
        if (!refusals.empty()) {
            for (auto const& probe : probes)
                give_back(grab, probe);
            return refused(grab, std::move(refusals), last);
        }
    }

    auto const modifiers = modifiers_of(grab);
    std::vector<Pending> held;
    held.push_back(write(grab, Refusal::Kind::Core, 0, modifiers));
    std::optional<xcb_input_xi_query_device_cookie_t> devices;
    if (m_xinput2) {
        held.push_back(write(grab, Refusal::Kind::Masters, 0, modifiers));
        if (trial == SlaveTrial::Yes)
            devices = xcb_input_xi_query_device(xcb, XCB_INPUT_DEVICE_ALL);
    }
    auto refusals = answers(held);
    auto const slaves = devices ? slave_keyboards(xcb, *devices, m_floated) : std::vector<std::uint16_t> {};
    if (m_connection.lost())
        return m_connection.lost_error();
    if (!refusals.empty()) {
        release(grab);
        return refused(grab, std::move(refusals), last);
    }

    refusals = trials(grab, slaves);
    if (m_connection.lost())
        return m_connection.lost_error();
    if (!refusals.empty()) {
        release(grab);
        return refused(grab, std::move(refusals), last);
    }
    last.reset();
    return {};
}

// A keyboard floated on purpose again before its turn is left out, as at `take`.
ErrorOr<void> KeyGrabs::try_keyboards(Grab const& grab, std::vector<std::uint16_t> const& devices, std::optional<Refused>& last)
{
    if (!m_xinput2)
        return {};
    std::vector<std::uint16_t> attached;
    std::ranges::copy_if(devices, std::back_inserter(attached), [&](std::uint16_t device) { return !m_floated.contains(device); });
    auto refusals = trials(grab, attached);
    if (m_connection.lost())
        return m_connection.lost_error();
    if (!refusals.empty())
        return refused(grab, std::move(refusals), last);
    return {};
}

// The requests of all trials are written together before any answer is read.
std::vector<Refusal> KeyGrabs::trials(Grab const& grab, std::vector<std::uint16_t> const& devices) const
{
    auto const modifiers = modifiers_of(grab);
    std::vector<Pending> written;
    for (auto device : devices)
        written.push_back(write(grab, Refusal::Kind::SlaveKeyboard, device, modifiers));
    return answers(written);
}

KeyGrabs::Pending KeyGrabs::write(Grab const& grab, Refusal::Kind kind, std::uint16_t device, std::vector<std::uint32_t> modifiers) const
{
    xcb_connection_t* xcb = m_connection.xcb();
    xcb_window_t root = DefaultRootWindow(m_connection.display());
    Pending pending { kind, device, std::move(modifiers) };
    auto const& combinations = pending.modifiers;
    auto const count = static_cast<std::uint16_t>(combinations.size());
    auto passive_grab = [&](std::uint16_t grabbed, std::uint8_t mode) {
        std::uint32_t events = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
        return xcb_input_xi_passive_grab_device(xcb, XCB_CURRENT_TIME, root, XCB_NONE, grab.code, grabbed, count, 1, XCB_INPUT_GRAB_TYPE_KEYCODE,
            mode, XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_OWNER_NO_OWNER, &events, combinations.data());
    };
    switch (kind) {
    case Refusal::Kind::Core:
        for (auto modifier : combinations)
            pending.core.push_back(xcb_grab_key_checked(xcb, 0, root, static_cast<std::uint16_t>(modifier), grab.code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        break;
    case Refusal::Kind::Masters:
        pending.xi = passive_grab(XCB_INPUT_DEVICE_ALL_MASTER, XCB_INPUT_GRAB_MODE_22_ASYNC);
        break;
    case Refusal::Kind::SlaveKeyboard:
        pending.xi = passive_grab(device, XCB_INPUT_GRAB_MODE_22_SYNC);
        pending.give_back = xcb_input_xi_passive_ungrab_device_checked(xcb, root, grab.code, device, count, XCB_INPUT_GRAB_TYPE_KEYCODE, combinations.data());
        pending.replay = xcb_input_xi_allow_events_checked(xcb, XCB_CURRENT_TIME, device, XCB_INPUT_EVENT_MODE_REPLAY_DEVICE, 0, root);
        break;
    }
    return pending;
}

// What of the written grabs was refused; nullopt when all were granted. Every answer is read, so none is left behind
// in XCB.
std::optional<Refusal> KeyGrabs::answer(Pending const& pending) const
{
    xcb_connection_t* xcb = m_connection.xcb();
    Refusal refusal { pending.kind, pending.device };
    if (pending.kind == Refusal::Kind::Core) {
        for (std::size_t i = 0; i < pending.core.size(); ++i) {
            auto error = error_of(xcb, pending.core[i]);
            if (error == 0)
                continue;
            refusal.modifiers.push_back(pending.modifiers[i]);
            refusal.taken = refusal.taken || error == XCB_ACCESS;
            if (error != XCB_ACCESS && refusal.error == 0)
                refusal.error = error;
        }
    } else {
        auto xi = answer_of(xcb, pending.xi, pending.modifiers);
        refusal.modifiers = std::move(xi.refused);
        refusal.taken = xi.taken;
        refusal.error = xi.error;
    }
    if (pending.kind == Refusal::Kind::SlaveKeyboard) {
        error_of(xcb, pending.give_back);
        error_of(xcb, pending.replay);
        // A slave keyboard unplugged meanwhile holds nothing, so only another client's grab counts there.
        if (!refusal.taken)
            return std::nullopt;
    }
    if (refusal.modifiers.empty())
        return std::nullopt;
    return refusal;
}

std::vector<Refusal> KeyGrabs::answers(std::vector<Pending> const& written) const
{
    std::vector<Refusal> refusals;
    for (auto const& pending : written) {
        if (auto refusal = answer(pending))
            refusals.push_back(std::move(*refusal));
    }
    return refusals;
}

// Writes the give-back of one kind of grab of ours; a trial gave back its grab itself.
std::vector<xcb_void_cookie_t> KeyGrabs::write_give_back(Grab const& grab, Refusal::Kind kind, std::vector<std::uint32_t> const& modifiers) const
{
    xcb_connection_t* xcb = m_connection.xcb();
    xcb_window_t root = DefaultRootWindow(m_connection.display());
    std::vector<xcb_void_cookie_t> cookies;
    if (kind == Refusal::Kind::Core) {
        for (auto modifier : modifiers)
            cookies.push_back(xcb_ungrab_key_checked(xcb, grab.code, root, static_cast<std::uint16_t>(modifier)));
    }
    if (kind == Refusal::Kind::Masters) {
        cookies.push_back(xcb_input_xi_passive_ungrab_device_checked(xcb, root, grab.code, XCB_INPUT_DEVICE_ALL_MASTER,
            static_cast<std::uint16_t>(modifiers.size()), XCB_INPUT_GRAB_TYPE_KEYCODE, modifiers.data()));
    }
    return cookies;
}

// Gives back what of one kind was granted.
void KeyGrabs::give_back(Grab const& grab, Pending const& pending) const
{
    for (auto cookie : write_give_back(grab, pending.kind, pending.modifiers))
        error_of(m_connection.xcb(), cookie);
}

// Keeps what refused the grab in `last`, and says why it was refused: another client's grab, or an X error.
ErrorOr<void> KeyGrabs::refused(Grab const& grab, std::vector<Refusal> refusals, std::optional<Refused>& last) const
{
    bool const taken = std::ranges::any_of(refusals, &Refusal::taken);
    std::uint8_t error = 0;
    for (auto const& refusal : refusals)
        error = error ? error : refusal.error;
    last = Refused { grab, std::move(refusals) };
    if (taken)
        return Error::with_code("shortcut_taken", fmt::format("{} is already grabbed by another X client", grab.shortcut.text()));
    return Error::with_code("x11_error", fmt::format("grabbing {} failed with X error {}", grab.shortcut.text(), error));
}

// The first X error code of releasing both kinds of grab, 0 when there was none.
std::uint8_t KeyGrabs::release(Grab const& grab) const
{
    auto const modifiers = modifiers_of(grab);
    auto cookies = write_give_back(grab, Refusal::Kind::Core, modifiers);
    if (m_xinput2)
        std::ranges::copy(write_give_back(grab, Refusal::Kind::Masters, modifiers), std::back_inserter(cookies));
    std::uint8_t first_error = 0;
    for (auto cookie : cookies) {
        auto error = error_of(m_connection.xcb(), cookie);
        if (first_error == 0)
            first_error = error;
    }
    return first_error;
}

}
