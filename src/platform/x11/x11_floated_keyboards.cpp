#include "platform/x11/x11_floated_keyboards.h"

#include <cstdlib>
#include <memory>
#include <xcb/xinput.h>

namespace kestrin::platform::x11 {

void FloatedKeyboards::read(xcb_connection_t* xcb)
{
    std::unique_ptr<xcb_input_xi_query_device_reply_t, decltype(&std::free)> reply(
        xcb_input_xi_query_device_reply(xcb, xcb_input_xi_query_device(xcb, XCB_INPUT_DEVICE_ALL), nullptr), &std::free);
    if (!reply)
        return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
        if (it.data->type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE)
            m_devices.insert(it.data->deviceid);
    }
}

void FloatedKeyboards::follow(XIHierarchyEvent const& event)
{
    for (int i = 0; i < event.num_info; ++i) {
        auto const& info = event.info[i];
        if (info.flags & (XISlaveAttached | XISlaveRemoved))
            m_devices.erase(info.deviceid);
        else if ((info.flags & (XISlaveDetached | XISlaveAdded)) && info.use == XIFloatingSlave)
            m_devices.insert(info.deviceid);
    }
}

}
