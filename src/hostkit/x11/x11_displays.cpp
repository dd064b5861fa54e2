#include "hostkit/x11/x11_displays.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/log.hpp"
#include "platform/x11/x11_connection.hpp"

namespace nimbrel::hostkit::x11 {

namespace {

using platform::x11::Connection;
using platform::x11::Reply;
using platform::x11::reply;

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<std::uint8_t> outputEdid(xcb_connection_t* c, xcb_randr_output_t output, xcb_atom_t edidAtom) {
    if (edidAtom == XCB_ATOM_NONE) return {};
    auto r = reply(xcb_randr_get_output_property_reply(
        c, xcb_randr_get_output_property(c, output, edidAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 256, 0, 0),
        nullptr));
    if (!r || r->format != 8) return {};
    const auto* data = xcb_randr_get_output_property_data(r.get());
    const int len = xcb_randr_get_output_property_data_length(r.get());
    return std::vector<std::uint8_t>(data, data + len);
}

std::string outputName(xcb_connection_t* c, xcb_randr_output_t output) {
    auto r = reply(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr));
    if (!r) return {};
    const auto* name = xcb_randr_get_output_info_name(r.get());
    return std::string(reinterpret_cast<const char*>(name),
                       static_cast<std::size_t>(xcb_randr_get_output_info_name_length(r.get())));
}

Reply<xcb_randr_get_monitors_reply_t> monitors(xcb_connection_t* c, xcb_window_t root) {
    auto r = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    if (!r) throw std::runtime_error("RandR monitors unavailable");
    return r;
}

}  // namespace

std::optional<std::string> edidMonitorName(const std::vector<std::uint8_t>& edid) {
    if (edid.size() < 128) return std::nullopt;
    for (std::size_t off = 54; off + 18 <= 126; off += 18) {
        const std::uint8_t* d = edid.data() + off;
        if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0xFC) {
            std::string name;
            for (int i = 5; i < 18 && d[i] != 0x0A; ++i) name.push_back(static_cast<char>(d[i]));
            while (!name.empty() && name.back() == ' ') name.pop_back();
            if (!name.empty()) return name;
        }
    }
    return std::nullopt;
}

bool isBuiltinOutputName(const std::string& n) {
    return n.rfind("eDP", 0) == 0 || n.rfind("LVDS", 0) == 0 || n.rfind("DSI", 0) == 0;
}

std::vector<MonitorGeometry> listMonitors(const std::string& displayName) {
    Connection conn(displayName);
    auto r = monitors(conn.get(), conn.root());
    std::vector<MonitorGeometry> out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        out.push_back({m->name, m->x, m->y, m->width, m->height});
    }
    return out;
}

std::vector<DisplayDescriptor> X11DisplayEnumerator::currentDisplays() {
    Connection conn(displayName_);
    xcb_connection_t* c = conn.get();
    const xcb_atom_t edidAtom = internAtom(c, "EDID");

    // Headless fallback: no output of the screen reports an EDID.
    bool screenHasEdid = false;
    if (auto res = reply(xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, conn.root()), nullptr))) {
        const auto* outs = xcb_randr_get_screen_resources_current_outputs(res.get());
        const int n = xcb_randr_get_screen_resources_current_outputs_length(res.get());
        for (int i = 0; i < n && !screenHasEdid; ++i)
            screenHasEdid = !outputEdid(c, outs[i], edidAtom).empty();
    }

    auto r = monitors(c, conn.root());
    std::vector<DisplayDescriptor> list;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        DisplayDescriptor d;
        d.id = m->name;
        d.pixelSize = {double(m->width), double(m->height)};
        d.logicalSize = d.pixelSize;
        d.scaleFactor = 1.0;
        d.isHeadlessFallback = !screenHasEdid;
        const auto* outs = xcb_randr_monitor_info_outputs(const_cast<xcb_randr_monitor_info_t*>(m));
        const int nOut = xcb_randr_monitor_info_outputs_length(m);
        std::string firstOutputName;
        for (int i = 0; i < nOut; ++i) {
            std::string on = outputName(c, outs[i]);
            if (isBuiltinOutputName(on)) d.isBuiltin = true;
            if (d.name.empty())
                if (auto en = edidMonitorName(outputEdid(c, outs[i], edidAtom))) d.name = *en;
            if (firstOutputName.empty()) firstOutputName = on;
        }
        if (d.name.empty()) d.name = firstOutputName;
        if (d.name.empty()) d.name = "Display " + std::to_string(d.id);
        list.push_back(std::move(d));
    }
    return list;
}

void X11ReconfigWatcher::start(std::function<void()> onChange) {
    stop();
    auto conn = std::make_shared<Connection>(displayName_);
    xcb_randr_select_input(conn->get(), conn->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
    // Setting a monitor only shows up as a ConfigureNotify of the root window.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn->get(), conn->root(), XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn->get());
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    const int wakeFd = wakeFd_;
    thread_ = std::thread([conn, wakeFd, onChange = std::move(onChange)] {
        pollfd fds[2] = {{xcb_get_file_descriptor(conn->get()), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        for (;;) {
            bool changed = false;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn->get())) {
                if (ev->response_type != 0) changed = true;
                std::free(ev);
            }
            if (changed) onChange();
            if (xcb_connection_has_error(conn->get())) return;
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    });
}

void X11ReconfigWatcher::stop() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        if (::write(wakeFd_, &one, sizeof one) < 0) {
        }
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

}  // namespace nimbrel::hostkit::x11
