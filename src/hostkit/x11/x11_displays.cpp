/*
 * Lists the active monitors of an X server and watches the server for changes to them. Both
 * listMonitors overloads and currentDisplays go through displaysMonitors, which names the
 * monitors, puts the primary first and then gives out ids, so they agree on ids; currentDisplays
 * adds EDID names and the built-in and headless flags. The watcher selects events on a connection
 * of its own, lets each burst settle on its thread and calls onChange, reconnecting when the
 * server is lost. It passes no display data along, so the receiver has to list the displays again.
 */
#include "hostkit/x11/x11_displays.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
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

// The 1 asks only for an atom that already exists: a name the server has never interned gives
// XCB_ATOM_NONE, as does a failed request, and outputEdid then returns empty without a round trip.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto r =
        reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<std::uint8_t> outputEdid(xcb_connection_t* c, xcb_randr_output_t output,
                                     xcb_atom_t edidAtom) {
    if (edidAtom == XCB_ATOM_NONE) return {};
    // The length is counted in 32-bit units, so 256 reads at most 1024 bytes, or eight EDID blocks
    // of 128.
    auto r = reply(xcb_randr_get_output_property_reply(
        c,
        xcb_randr_get_output_property(c, output, edidAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 256, 0, 0),
        nullptr));
    // An output without the property still gets a reply, with format 0, so this test covers
    // absence as well as an unexpected layout.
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
    // The name in the reply is not null-terminated, so its length has to come from the reply.
    return std::string(reinterpret_cast<const char*>(name),
                       static_cast<std::size_t>(xcb_randr_get_output_info_name_length(r.get())));
}

}  // namespace

std::optional<std::string> edidMonitorName(const std::vector<std::uint8_t>& edid) {
    if (edid.size() < 128) return std::nullopt;
    // The offsets tried are 54, 72, 90 and 108; the last descriptor ends exactly at 126, before
    // the block's final two bytes.
    for (std::size_t off = 54; off + 18 <= 126; off += 18) {
        const std::uint8_t* d = edid.data() + off;
        if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0xFC) {
            std::string name;
            // The text takes up to 13 bytes, from 5 to 17, and ends early at a newline; the spaces
            // that pad it are cut off below.
            for (int i = 5; i < 18 && d[i] != 0x0A; ++i) name.push_back(static_cast<char>(d[i]));
            while (!name.empty() && name.back() == ' ') name.pop_back();
            if (!name.empty()) return name;
        }
    }
    return std::nullopt;
}

// Searching backwards from position 0 can match only at the start, so "eDP-1" is built in and
// "DP-1" is not.
bool isBuiltinOutputName(const std::string& n) {
    return n.rfind("eDP", 0) == 0 || n.rfind("LVDS", 0) == 0 || n.rfind("DSI", 0) == 0;
}

std::uint32_t displayIdForName(const std::string& name, const std::vector<std::uint32_t>& taken) {
    // FNV-1a; a clash in the low 16 bits (what the client sees) is moved by salting the name.
    for (std::uint32_t salt = 0;; ++salt) {
        std::uint32_t h = 2166136261u;
        auto mix = [&h](unsigned char byte) {
            h ^= byte;
            h *= 16777619u;
        };
        for (unsigned char ch : name) mix(ch);
        // Salt 0 mixes in nothing, so the first round is the plain hash of the name, which is what
        // keeps an id stable as long as there is no clash. Salt 1 adds the byte 1, and salt 256
        // adds the bytes 0 and 1.
        for (std::uint32_t s = salt; s; s >>= 8) mix(static_cast<unsigned char>(s & 0xFF));
        // A hash such as 0x12340000 is not zero itself but would be zero in the 16 bits the client
        // sees, so it is salted again.
        if ((h & 0xFFFF) == 0) continue;
        const bool clash = std::any_of(taken.begin(), taken.end(), [h](std::uint32_t t) {
            return (t & 0xFFFF) == (h & 0xFFFF);
        });
        if (!clash) return h;
    }
}

namespace {

// Keeps the outputs beside the geometry so that currentDisplays can ask each one for its name and
// EDID.
struct DisplaysMonitor {
    MonitorGeometry geometry;
    std::vector<xcb_randr_output_t> outputs;
};

std::string displaysAtomName(xcb_connection_t* c, xcb_atom_t atom) {
    auto r = reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!r) return {};
    return std::string(xcb_get_atom_name_name(r.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
}

// The active monitors with their outputs, the primary first, each with its name-derived id.
std::vector<DisplaysMonitor> displaysMonitors(xcb_connection_t* c, xcb_window_t root) {
    auto r = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    // The overload of listMonitors that takes a connection turns this into an empty list; the
    // other callers let it through.
    if (!r) throw std::runtime_error("RandR monitors unavailable");
    std::vector<DisplaysMonitor> out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        DisplaysMonitor dm;
        // The id stays 0 until the list is in its final order.
        dm.geometry = {0, m->x, m->y, m->width, m->height, {}, m->primary != 0};
        const auto* outs = xcb_randr_monitor_info_outputs(const_cast<xcb_randr_monitor_info_t*>(m));
        dm.outputs.assign(outs, outs + xcb_randr_monitor_info_outputs_length(m));
        if (!dm.outputs.empty()) dm.geometry.name = outputName(c, dm.outputs.front());
        if (dm.geometry.name.empty()) dm.geometry.name = displaysAtomName(c, m->name);
        // The number is the position in the server's order, as the primary has not been moved to
        // the front yet.
        if (dm.geometry.name.empty()) dm.geometry.name = "monitor " + std::to_string(out.size());
        out.push_back(std::move(dm));
    }
    // This has to come before the ids are given out: in a clash the later monitor gets the salted
    // id, so the primary is served first. A stable partition keeps the others in the server's
    // order.
    std::stable_partition(out.begin(), out.end(),
                          [](const DisplaysMonitor& m) { return m.geometry.primary; });
    std::vector<std::uint32_t> taken;
    for (auto& m : out) {
        m.geometry.id = displayIdForName(m.geometry.name, taken);
        taken.push_back(m.geometry.id);
    }
    return out;
}

}  // namespace

std::vector<MonitorGeometry> listMonitors(xcb_connection_t* c, xcb_window_t root) {
    std::vector<MonitorGeometry> out;
    try {
        for (auto& m : displaysMonitors(c, root)) out.push_back(std::move(m.geometry));
    } catch (const std::runtime_error&) {
        out.clear();
    }
    return out;
}

std::vector<MonitorGeometry> listMonitors(const std::string& displayName) {
    Connection conn(displayName);
    std::vector<MonitorGeometry> out;
    for (auto& m : displaysMonitors(conn.get(), conn.root())) out.push_back(std::move(m.geometry));
    return out;
}

std::vector<DisplayDescriptor> X11DisplayEnumerator::currentDisplays() {
    Connection conn(displayName_);
    xcb_connection_t* c = conn.get();
    const xcb_atom_t edidAtom = internAtom(c, "EDID");

    // Headless fallback: no output of the screen reports an EDID.
    bool screenHasEdid = false;
    // The current resources are what the server already knows, so asking for them does not make it
    // probe the outputs again. Without a reply the screen counts as having no EDID.
    if (auto res = reply(xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, conn.root()), nullptr))) {
        const auto* outs = xcb_randr_get_screen_resources_current_outputs(res.get());
        const int n = xcb_randr_get_screen_resources_current_outputs_length(res.get());
        for (int i = 0; i < n && !screenHasEdid; ++i)
            screenHasEdid = !outputEdid(c, outs[i], edidAtom).empty();
    }

    std::vector<DisplayDescriptor> list;
    for (const auto& m : displaysMonitors(c, conn.root())) {
        DisplayDescriptor d;
        d.id = m.geometry.id;
        d.pixelSize = {double(m.geometry.width), double(m.geometry.height)};
        d.logicalSize = d.pixelSize;
        d.scaleFactor = 1.0;
        d.isHeadlessFallback = !screenHasEdid;
        std::string firstOutputName;
        // A monitor may span several outputs: one built-in output marks the whole monitor, and the
        // first EDID that holds a name wins.
        for (xcb_randr_output_t output : m.outputs) {
            std::string on = outputName(c, output);
            if (isBuiltinOutputName(on)) d.isBuiltin = true;
            if (d.name.empty())
                if (auto en = edidMonitorName(outputEdid(c, output, edidAtom))) d.name = *en;
            if (firstOutputName.empty()) firstOutputName = on;
        }
        if (d.name.empty()) d.name = firstOutputName;
        if (d.name.empty()) d.name = "Display " + std::to_string(d.id);
        list.push_back(std::move(d));
    }
    return list;
}

namespace {

// Asks `conn` for every event that tells of a display change.
void reconfigSelectEvents(Connection& conn) {
    xcb_randr_select_input(
        conn.get(), conn.root(),
        XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
            XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
    // Setting a monitor only shows up as a ConfigureNotify of the root window.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn.get(), conn.root(), XCB_CW_EVENT_MASK, &mask);
    // Without the flush the requests could stay in the client's buffer, and the watcher would wait
    // for events the server was never asked to send.
    xcb_flush(conn.get());
}

// Drains the queued events; true when one of them was a real event.
bool reconfigDrain(xcb_connection_t* c) {
    bool any = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        // Response type 0 is an error reply, not an event, and must not count as a display change.
        if (ev->response_type != 0) any = true;
        std::free(ev);
    }
    return any;
}

// Tells the thread whether to finish or to reconnect.
enum class ReconfigWatchEnd { stopped, serverLost };

// Reports settled bursts of events until stop is asked or the server goes away.
ReconfigWatchEnd reconfigWatch(Connection& conn, int wakeFd, core::Clock& clock,
                               const std::function<void()>& onChange) {
    xcb_connection_t* c = conn.get();
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        // Draining comes before the poll because events may already sit in xcb's queue, where
        // polling the socket would not show them.
        if (reconfigDrain(c)) {
            // One change comes as several events, possibly in several writes: wait until they
            // stop (bounded), so that it is listed, and reported, once.
            const auto limit = clock.now() + kReconfigSettleLimit;
            while (!xcb_connection_has_error(c) && clock.now() < limit) {
                // Each wait starts afresh at 100 ms: events 50 ms apart hold the report back until
                // the 1000 ms limit, while a single event is reported after about 100 ms of quiet.
                // A stop during the wait drops the pending report.
                const int n = ::poll(fds, 2, static_cast<int>(kReconfigSettle.count()));
                if (n > 0 && fds[1].revents) return ReconfigWatchEnd::stopped;
                if (n <= 0 || !reconfigDrain(c)) break;
            }
            onChange();
        }
        if (xcb_connection_has_error(c)) return ReconfigWatchEnd::serverLost;
        // Waits without a timeout, so an unchanged server costs nothing; a signal only sends the
        // loop round again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return ReconfigWatchEnd::stopped;
        if (fds[1].revents) return ReconfigWatchEnd::stopped;
    }
}

}  // namespace

void X11ReconfigWatcher::start(std::function<void()> onChange) {
    stop();
    // The first connection is made on the caller's thread, so an unreachable server throws from
    // here and no thread is started. Only later losses are retried.
    auto conn = std::make_shared<Connection>(displayName_);
    reconfigSelectEvents(*conn);
    // Nothing reads this descriptor, so once stop has written to it, it stays readable and
    // whichever poll comes next sees it.
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    const int wakeFd = wakeFd_;
    std::string shown = displayName_;
    if (shown.empty())
        if (const char* env = std::getenv("DISPLAY")) shown = env;
    // The thread works on copies and never touches the watcher's members; the connection is shared
    // with it because a std::function-like copy is not needed for the events already selected.
    thread_ = std::thread([conn, wakeFd, shown, name = displayName_, clock = clock_,
                           onChange = std::move(onChange)]() mutable {
        for (;;) {
            if (reconfigWatch(*conn, wakeFd, *clock, onChange) == ReconfigWatchEnd::stopped) return;
            // The empty pointer is also what drives the retry loop below.
            conn.reset();
            core::log::warn("[NimbrelHost] lost the X server " + shown +
                            "; reconnecting for up to " + std::to_string(kReconnectLimit.count()) +
                            " s");
            // Retry with a growing pause (0.1 s to 1 s) until the server is back, stop is asked
            // or the limit has passed.
            const auto deadline = clock->now() + kReconnectLimit;
            // The pauses run 100, 200, 400, 800 and then 1000 ms, as 1600 is capped.
            int pauseMs = 100;
            while (!conn) {
                pollfd wake{wakeFd, POLLIN, 0};
                // The poll doubles as the pause, so a stop ends it at once.
                if (::poll(&wake, 1, pauseMs) > 0) return;
                try {
                    conn = std::make_shared<Connection>(name);
                    reconfigSelectEvents(*conn);
                } catch (const std::exception&) {
                    conn.reset();
                    // The deadline is checked only after a failed attempt. Past it the thread ends
                    // without another report, and stop still has to join it.
                    if (clock->now() >= deadline) return;
                    pauseMs = std::min(1000, pauseMs * 2);
                }
            }
            // A new server: its displays are listed afresh.
            onChange();
        }
    });
}

// Safe to repeat, and start relies on that. It must not be called from within onChange, which runs
// on the watcher thread: that thread would be joining itself.
void X11ReconfigWatcher::stop() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        if (::write(wakeFd_, &one, sizeof one) < 0) {
        }
        thread_.join();
    }
    // Closed only after the join, because the thread polls this descriptor until it ends.
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

}  // namespace nimbrel::hostkit::x11
