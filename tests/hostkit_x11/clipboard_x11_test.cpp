// Clipboard round trips with a second X client on a private Xvfb.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <thread>

#include "core/clock.hpp"
#include "hostkit/clipboard_monitor.hpp"
#include "hostkit/x11/x11_clipboard.hpp"
#include "support/io_pump.hpp"
#include "support/service_process.hpp"

using nimbrel::testsupport::pollReady;

using namespace nimbrel;
using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
using namespace std::chrono_literals;
using protocol::ControlMessage;

namespace {

// Another X client on the clipboard: it owns it (answering, with INCR, or never) or reads it.
class SelectionPeer {
  public:
    // The window is input-only and never mapped: it exists to own the selection and to receive
    // answers. Property changes are selected on it because read() learns of each INCR chunk
    // through them.
    explicit SelectionPeer(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        win_ = xcb_generate_id(c_);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen_->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        incr_ = atom("INCR");
        prop_ = atom("PEER_DATA");
    }
    ~SelectionPeer() {
        // The serving thread sees the flag after one wait of at most about 50 ms. It must be
        // joined before the disconnect because it uses the connection. Disconnecting destroys the
        // window and with it any ownership, which the clipboard under test may count as one more
        // change.
        stop_ = true;
        if (server_.joinable()) server_.join();
        xcb_disconnect(c_);
    }
    xcb_atom_t atom(const char* name) {
        // A round trip to the server: the 0 creates the atom if it does not exist yet. The reply
        // is dereferenced directly, so the connection must be alive, and it is freed here because
        // xcb hands over ownership.
        auto* r = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r->atom;
        free(r);
        return a;
    }

    // Takes the clipboard with `data` in `target`, served in 4 KiB INCR chunks when `incr`; an
    // owner with `answer` false never replies.
    void own(xcb_atom_t target, std::vector<std::uint8_t> data, bool incr = false,
             bool answer = true) {
        // Call this at most once per peer, since assigning over a thread that is still joinable
        // terminates the process. Do not call read() on the same peer afterwards either: both take
        // events from the one connection and would steal them from each other. Requests that
        // arrive before the thread runs wait in the queue.
        xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
        xcb_flush(c_);
        server_ = std::thread([this, target, data = std::move(data), incr, answer] {
            // The state of the one INCR transfer that can run at a time. A window of 0 means that
            // none is running, as no event carries that window.
            std::size_t offset = 0;
            xcb_window_t incrWindow = 0;
            xcb_atom_t incrProp = 0;
            while (!stop_) {
                xcb_generic_event_t* ev = next(50ms);
                if (!ev) continue;
                // The top bit marks events made by another client with SendEvent, so it is masked
                // off before the type is compared.
                const int type = ev->response_type & 0x7f;
                if (type == XCB_SELECTION_REQUEST && answer) {
                    auto* req = reinterpret_cast<xcb_selection_request_event_t*>(ev);
                    xcb_atom_t prop = req->property;
                    if (req->target == target) ++itemRequests;
                    if (req->target == targets_) {
                        // The answer to TARGETS is a list of 32-bit atoms: TARGETS itself and the
                        // single format this peer holds. It is not counted in itemRequests.
                        const xcb_atom_t list[] = {targets_, target};
                        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, prop,
                                            XCB_ATOM_ATOM, 32, 2, list);
                    } else if (req->target == target && incr) {
                        // The requestor deletes the property to ask for the next chunk, and the
                        // owner sees that only if it listens on the requestor's window. The mask
                        // is set before the property is written, or the first deletion could be
                        // missed and the transfer would stall.
                        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                        xcb_change_window_attributes(c_, req->requestor, XCB_CW_EVENT_MASK, &mask);
                        // The first property has type INCR and holds only the total size, such as
                        // 300000; the data follows chunk by chunk as the property is deleted.
                        const std::uint32_t size = std::uint32_t(data.size());
                        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, prop, incr_,
                                            32, 1, &size);
                        incrWindow = req->requestor;
                        incrProp = prop;
                        offset = 0;
                    } else if (req->target == target) {
                        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, prop, target,
                                            8, std::uint32_t(data.size()), data.data());
                    } else {
                        // A notification without a property is how a selection owner refuses a
                        // target.
                        prop = XCB_ATOM_NONE;
                    }
                    xcb_selection_notify_event_t n{};
                    n.response_type = XCB_SELECTION_NOTIFY;
                    n.requestor = req->requestor;
                    n.selection = req->selection;
                    n.target = req->target;
                    n.property = prop;
                    // The notification is sent after the property is written. The server handles
                    // one connection's requests in order, so the requestor finds the data in place
                    // when it is told.
                    xcb_send_event(c_, 0, req->requestor, 0, reinterpret_cast<const char*>(&n));
                    xcb_flush(c_);
                } else if (type == XCB_PROPERTY_NOTIFY) {
                    auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
                    if (p->window == incrWindow && p->atom == incrProp &&
                        p->state == XCB_PROPERTY_DELETE) {
                        // For 300000 bytes this gives 73 chunks of 4096 (299008 bytes), then one
                        // of 992, then one of 0. The empty chunk is the end mark of INCR and has
                        // to be sent as well.
                        const std::size_t n = std::min<std::size_t>(4096, data.size() - offset);
                        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, incrWindow, incrProp, target,
                                            8, std::uint32_t(n), data.data() + offset);
                        offset += n;
                        // After the end mark the transfer is over, so the requestor's deletion of
                        // that empty property must not bring another chunk.
                        if (n == 0) incrWindow = 0;
                        xcb_flush(c_);
                    }
                }
                free(ev);
            }
        });
    }

    // Reads the clipboard in `target`, following INCR; nothing on refusal or time-out.
    std::optional<std::vector<std::uint8_t>> read(xcb_atom_t target,
                                                  xcb_atom_t* typeOut = nullptr) {
        // The owner is asked to place its answer in prop_ on this peer's window; SelectionNotify
        // then says whether it did.
        xcb_convert_selection(c_, win_, clipboard_, target, prop_, XCB_CURRENT_TIME);
        xcb_flush(c_);
        bool notified = false;
        // At most 100 rounds of up to 50 ms, so about 5 s. Other events, such as the property
        // change that comes before the notification, are dropped here and use up a round too.
        for (int i = 0; i < 100 && !notified; ++i) {
            xcb_generic_event_t* ev = next(50ms);
            if (!ev) continue;
            if ((ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
                if (reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property ==
                    XCB_ATOM_NONE) {
                    free(ev);
                    return std::nullopt;
                }
                notified = true;
            }
            free(ev);
        }
        if (!notified) return std::nullopt;
        auto get = [this]() {
            // The 1 deletes the property once it is read, which is also what asks an INCR owner
            // for the next chunk. The length is counted in 4-byte units, so 1 << 24 allows 64 MiB
            // and a property is read in one go.
            return xcb_get_property_reply(
                c_, xcb_get_property(c_, 1, win_, prop_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 24),
                nullptr);
        };
        xcb_get_property_reply_t* r = get();
        // This is the type of the first property, so for an incremental transfer the caller gets
        // INCR and not the type of the data.
        if (typeOut) *typeOut = r->type;
        std::vector<std::uint8_t> out;
        // An INCR property holds a size and no content, so nothing of it goes into the result.
        // Reading it above has already deleted it and so started the transfer.
        const bool isIncr = r->type == incr_;
        if (!isIncr) {
            auto* v = static_cast<std::uint8_t*>(xcb_get_property_value(r));
            out.assign(v, v + xcb_get_property_value_length(r));
        }
        free(r);
        if (!isIncr) return out;
        chunks = 0;
        // Only waits that bring no event count, and progress does not reset them: the read gives
        // up after 100 such waits over the whole transfer, however many chunks came in between.
        for (int idle = 0; idle < 100;) {
            xcb_generic_event_t* ev = next(50ms);
            if (!ev) {
                ++idle;
                continue;
            }
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
            // Deleting the property raises an event of its own, so only a new value means a chunk.
            // The type is tested first because the other fields make sense only for a property
            // event.
            const bool fresh = (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                               p->atom == prop_ && p->state == XCB_PROPERTY_NEW_VALUE;
            free(ev);
            if (!fresh) continue;
            r = get();
            const int n = xcb_get_property_value_length(r);
            auto* v = static_cast<std::uint8_t*>(xcb_get_property_value(r));
            out.insert(out.end(), v, v + n);
            free(r);
            // The empty end mark is counted too, so a transfer with a single piece of data gives
            // 2.
            ++chunks;
            if (n == 0) return out;
        }
        return std::nullopt;
    }
    // The answer is a packed array of 4-byte atoms, so its bytes are read as such. A refusal or a
    // time-out gives an empty list.
    std::vector<xcb_atom_t> targets() {
        auto raw = read(targets_);
        std::vector<xcb_atom_t> out;
        if (raw)
            out.assign(reinterpret_cast<const xcb_atom_t*>(raw->data()),
                       reinterpret_cast<const xcb_atom_t*>(raw->data() + raw->size()));
        return out;
    }
    int chunks = 0;

  private:
    xcb_generic_event_t* next(std::chrono::milliseconds wait) {
        // xcb may already have read events into its own queue, where polling the socket would not
        // show them, so the queue is looked at before waiting. The result may be null even before
        // the time is up, when the socket brought something other than an event. The caller frees
        // the event.
        if (auto* ev = xcb_poll_for_event(c_)) return ev;
        pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
        ::poll(&fd, 1, int(wait.count()));
        return xcb_poll_for_event(c_);
    }

  public:
    // How many times the item itself (not its target list) was asked for.
    std::atomic<int> itemRequests{0};

  private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    xcb_window_t win_;
    xcb_atom_t clipboard_, targets_, incr_, prop_;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

std::vector<std::uint8_t> text(std::string_view s) {
    return {s.begin(), s.end()};
}

// The sequence runs a, h, o, v, c and repeats after 26 bytes. As 4096 is 14 more than a multiple
// of 26, a lost, doubled or misplaced 4 KiB chunk breaks it and shows in a comparison. It is plain
// ASCII, so it is also valid UTF-8.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t('a' + (i * 7) % 26);
    return v;
}

// Two kinds of time meet here: the monitor polls on a virtual clock that tests advance by hand,
// while the clipboard talks to a real X server and uses the system clock. The X server is declared
// first so that it outlives the clipboard connected to it.
struct ClipboardX11Test : ::testing::Test {
    XvfbServer xvfb;
    boost::asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    std::shared_ptr<x11::X11Clipboard> board =
        std::make_shared<x11::X11Clipboard>(nimbrel::core::Clock::system(), xvfb.display());
    std::shared_ptr<ClipboardMonitor> monitor =
        ClipboardMonitor::make(io.get_executor(), board, clock);
    std::vector<ControlMessage> control;
    std::vector<core::Bytes> bulk;

    ClipboardX11Test() {
        // The clock is tied to the io_context before the monitor starts on both of them.
        clock->attach(io);
        monitor->start([this](ControlMessage m) { control.push_back(std::move(m)); },
                       [this](core::Bytes b) { bulk.push_back(std::move(b)); });
        run();
    }
    ~ClipboardX11Test() override {
        // The monitor's callbacks write into this fixture, so it is stopped and its remaining work
        // run while the members still exist.
        monitor->stop();
        run();
    }
    void run() { pollReady(io); }
    // Waits (real time) for the clipboard's owner to change and the count to settle (a closing
    // owner counts too), then lets one poll run.
    void nextPollAfterChange(std::int64_t before) {
        // `before` must be read ahead of the change it waits for, or the wait runs its full second
        // for nothing.
        for (int i = 0; i < 200 && board->changeCount() == before; ++i)
            std::this_thread::sleep_for(5ms);
        for (auto seen = board->changeCount();;) {
            std::this_thread::sleep_for(50ms);
            if (board->changeCount() == seen) break;
            seen = board->changeCount();
        }
        // The clock moves only once the count is steady, so the one poll meets the final owner and
        // a test can expect exactly one offer.
        clock->advance(ClipboardMonitor::kPollInterval);
    }
    std::optional<protocol::ClipboardPayload> request(const std::string& type,
                                                      std::uint32_t generation) {
        monitor->handleClientRequest(type, generation);
        run();
        protocol::ClipboardReassembler r;
        std::optional<protocol::ClipboardPayload> out;
        // Taking the datagrams out of `bulk` keeps those of an earlier request from mixing with
        // the next one. The result stays empty when no complete item was sent.
        for (const auto& d : std::exchange(bulk, {}))
            if (auto p = r.receive(d)) out = p;
        return out;
    }
};

}  // namespace

TEST_F(ClipboardX11Test, LocalCopiesAreOfferedAndServedInTheirTargets) {
    EXPECT_TRUE(control.empty()) << "no owner at first";
    EXPECT_EQ(monitor->localGeneration(), 1u);
    // `want` differs from `data` only for STRING: its single Latin-1 byte E9 has to reach the
    // client as the UTF-8 pair C3 A9.
    struct Case {
        const char* target;
        std::vector<std::uint8_t> data;
        std::string type;
        std::vector<std::uint8_t> want;
    } cases[] = {
        {"UTF8_STRING", text("h\xC3\xA9llo"), "public.utf8-plain-text", text("h\xC3\xA9llo")},
        {"STRING", text("caf\xE9"), "public.utf8-plain-text", text("caf\xC3\xA9")},  // Latin-1
        {"text/plain;charset=utf-8", text("plain"), "public.utf8-plain-text", text("plain")},
        {"image/png", text("\x89PNG...."), "public.png", text("\x89PNG....")},
        {"text/rtf", text("{\\rtf1 x}"), "public.rtf", text("{\\rtf1 x}")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Each case has its own peer, and the one before has closed its connection by now. That
        // late change of owner is why the wait below lets the count settle.
        SelectionPeer peer(xvfb.display());
        const auto before = board->changeCount();
        peer.own(peer.atom(c.target), c.data);
        nextPollAfterChange(before);
        const std::uint32_t generation = monitor->localGeneration();
        // Comparing the whole list also proves that one copy makes one offer, with a single type
        // and the current generation.
        ASSERT_EQ(
            control,
            (std::vector<ControlMessage>{ControlMessage::clipboardOffer{{c.type}, generation}}));
        control.clear();
        auto item = request(c.type, generation);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->data, c.want);
        EXPECT_EQ(item->generation, generation);
    }
}

TEST_F(ClipboardX11Test, LargeLocalItemIsReadWithIncr) {
    SelectionPeer peer(xvfb.display());
    const auto big = pattern(300'000);
    const auto before = board->changeCount();
    // Served in 4 KiB chunks, so the item arrives whole only if the clipboard deletes the property
    // after each one and reads on to the empty end mark.
    peer.own(peer.atom("UTF8_STRING"), big, /*incr=*/true);
    nextPollAfterChange(before);
    ASSERT_EQ(control.size(), 1u);
    auto item = request("public.utf8-plain-text", monitor->localGeneration());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, big);
}

TEST_F(ClipboardX11Test, ClientItemIsOwnedServedWithIncrAndNotOfferedBack) {
    const auto big = pattern(600'000);
    // The item comes in as a client would send it, cut into datagrams, and the host owns the
    // clipboard once the last one is handled.
    for (auto& d : protocol::encodeClipboardDatagrams({77, "public.utf8-plain-text", big}))
        monitor->handleIncomingBulkData(d);
    run();
    SelectionPeer peer(xvfb.display());
    const auto targets = peer.targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), peer.atom("UTF8_STRING")), targets.end());
    EXPECT_NE(std::find(targets.begin(), targets.end(), peer.atom("text/plain;charset=utf-8")),
              targets.end());
    xcb_atom_t type = 0;
    auto got = peer.read(peer.atom("UTF8_STRING"), &type);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, big);
    EXPECT_GT(peer.chunks, 1) << "sent in INCR chunks";
    EXPECT_FALSE(peer.read(peer.atom("image/png"))) << "a target the item lacks is refused";
    // Two seconds of polls see the host's own ownership, which must not be taken for a local copy.
    clock->advance(2s);
    EXPECT_TRUE(control.empty()) << "the client's own item is not offered back";

    for (auto& d :
         protocol::encodeClipboardDatagrams({78, "public.utf8-plain-text", text("small")}))
        monitor->handleIncomingBulkData(d);
    run();
    EXPECT_EQ(peer.read(peer.atom("UTF8_STRING")), text("small"));
    for (auto& d :
         protocol::encodeClipboardDatagrams({79, "public.utf8-plain-text", text("caf\xC3\xA9")}))
        monitor->handleIncomingBulkData(d);
    run();
    EXPECT_EQ(peer.read(XCB_ATOM_STRING), text("caf\xE9")) << "Latin-1 for STRING";
    for (auto& d :
         protocol::encodeClipboardDatagrams({80, "public.utf8-plain-text", text("\xE2\x82\xAC")}))
        monitor->handleIncomingBulkData(d);
    run();
    EXPECT_FALSE(peer.read(XCB_ATOM_STRING)) << "no Latin-1 form of the euro sign";
    // Refusing one target must not cost the item itself: it can still be read as UTF-8.
    EXPECT_EQ(peer.read(peer.atom("UTF8_STRING")), text("\xE2\x82\xAC"));
    clock->advance(1s);
    EXPECT_TRUE(control.empty());
}

TEST_F(ClipboardX11Test, OwnerThatNeverAnswersDoesNotHangTheMonitor) {
    {
        SelectionPeer silent(xvfb.display());
        const auto before = board->changeCount();
        silent.own(silent.atom("UTF8_STRING"), text("never"), false, /*answer=*/false);
        nextPollAfterChange(before);  // TARGETS times out
        EXPECT_TRUE(control.empty());
        // The generation moves from 1 to 2 although nothing was offered: the change of owner
        // counts even when its targets cannot be read.
        EXPECT_EQ(monitor->localGeneration(), 2u);
        EXPECT_FALSE(request("public.utf8-plain-text", 2));
    }
    // The silent peer is gone by now. A new owner must be offered and read as usual, so the
    // time-outs have left nothing stuck.
    SelectionPeer peer(xvfb.display());
    const auto before = board->changeCount();
    peer.own(peer.atom("UTF8_STRING"), text("answered"));
    nextPollAfterChange(before);
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(request("public.utf8-plain-text", monitor->localGeneration())->data,
              text("answered"));
}

// Sessions share the host's one clipboard connection: many asking for one item at once cost the
// owner one transfer and the host one copy, and the copy is not kept once nobody holds it.
TEST_F(ClipboardX11Test, SessionsAskingAtOnceShareOneReadOfTheItem) {
    SelectionPeer peer(xvfb.display());
    const auto big = pattern(300'000);
    const auto before = board->changeCount();
    peer.own(peer.atom("UTF8_STRING"), big, /*incr=*/true);
    nextPollAfterChange(before);

    std::vector<std::shared_ptr<const core::Bytes>> held(4);
    {
        // Each thread writes only its own element, and the jthreads join at the end of this block,
        // so the results can be read below without a lock.
        std::vector<std::jthread> sessions;
        for (auto& h : held)
            sessions.emplace_back([&] { h = board->data("public.utf8-plain-text"); });
    }
    for (const auto& h : held) {
        ASSERT_TRUE(h);
        EXPECT_EQ(h.get(), held[0].get()) << "one copy, shared";
    }
    EXPECT_EQ(*held[0], big);
    EXPECT_EQ(peer.itemRequests.load(), 1);

    // Nobody holds it any more: the next request reads it again rather than the host keeping it.
    held.clear();
    // With the last holder gone the item has to come from its owner again, which the second item
    // request below proves.
    const auto again = board->data("public.utf8-plain-text");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, big);
    EXPECT_EQ(peer.itemRequests.load(), 2);

    // The monitors of two sessions on that connection each get the whole item under their own
    // generation, cut as they are sent.
    auto other = ClipboardMonitor::make(io.get_executor(), board, clock);
    std::vector<core::Bytes> otherBulk;
    // The second monitor gets its own datagram list, so the two sessions' items cannot be mixed up
    // when they are put together.
    other->start([](ControlMessage) {}, [&](core::Bytes b) { otherBulk.push_back(std::move(b)); });
    run();
    ASSERT_EQ(request("public.utf8-plain-text", monitor->localGeneration())->data, big);
    other->handleClientRequest("public.utf8-plain-text", other->localGeneration());
    run();
    protocol::ClipboardReassembler r;
    std::optional<protocol::ClipboardPayload> item;
    for (const auto& d : otherBulk)
        if (auto p = r.receive(d)) item = p;
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, big);
    EXPECT_EQ(item->generation, other->localGeneration());
    other->stop();
    run();
}
