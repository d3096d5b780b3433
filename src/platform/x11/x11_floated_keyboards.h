#pragma once
// The slave keyboards floated off their masters on purpose (as `xinput float` does, to keep one from the desktop),
// as the device list says at the start and the hierarchy's events say at each change. The server floats a slave
// keyboard for another client's active grab of it too, without an event, so such a keyboard never enters the set,
// but for one found floating at the start, which cannot be told from the other kind: a caller that finds it attached
// after all forgets it.

#include <X11/extensions/XInput2.h>
#include <set>
#include <xcb/xcb.h>

namespace kestrin::platform::x11 {

class FloatedKeyboards {
public:
    // Takes in every slave device floating now.
    void read(xcb_connection_t*);
    void follow(XIHierarchyEvent const&);
    bool contains(int device) const { return m_devices.contains(device); }
    // Forgets `device`, found attached; whether it was taken for floated.
    bool forget(int device) { return m_devices.erase(device) > 0; }

private:
    std::set<int> m_devices;
};

}
