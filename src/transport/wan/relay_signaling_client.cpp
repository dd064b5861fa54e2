/*
 * Keeps one TLS WebSocket connection to the relay at a time, sends signalling messages over it and
 * delivers the decoded answers on a stream. connect() lets the connection set-up race against a
 * deadline and close(), then starts a receive loop and a keep-alive task. Senders put text into
 * the connection's queues and a single writer coroutine drains them, so writes never overlap.
 * Connection state belongs to the strand, apart from an atomic count, while mutex_ guards the
 * client members that other threads read. A connection that has ended is not reused: the next
 * connect() makes a fresh one.
 */
#include "transport/wan/relay_signaling_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <map>

#include "core/bytes.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/run_on.hpp"
#include "protocol/fingerprint.hpp"
#include "transport/wan/base64.hpp"

namespace nimbrel::transport::wan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace crypto = platform::crypto;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kPrefix = "[Nimbrel] ";

void logLine(std::string_view text) {
    core::log::line(kPrefix, text);
}
void signalingWarn(std::string_view text) {
    core::log::write(core::log::Level::warn, kPrefix, text);
}

// The error an ended coroutine reports; other exceptions are logged and reported generically.
error_code errorCodeOf(std::exception_ptr e) {
    // No exception means the coroutine ran to its end, so the empty error code is the success
    // value that connectOnStrand waits for.
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        return x.code();
    } catch (...) {
        signalingWarn("signaling connect failed: " + core::errorText(std::current_exception()));
        return make_error_code(boost::system::errc::protocol_error);
    }
}

// The relay ending the connection in order: a WebSocket close or the end of the TCP stream.
bool isOrderlyEnd(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof;
}

// Builds the Host value for the upgrade request. An IPv6 literal needs brackets to keep its colons
// apart from the port: "::1" with 8443 gives "[::1]:8443". Port 443 is the default for secure
// WebSockets and is left out.
std::string hostHeader(const std::string& host, int port) {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != 443) h += ":" + std::to_string(port);
    return h;
}

}  // namespace

struct RelaySignalingClient::Connection {
    using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    struct Outgoing {
        std::string text;
        core::Once<bool> done;
    };

    Connection(boost::asio::strand<asio::any_io_executor> strand, std::shared_ptr<core::Clock> clk,
               const RelaySignalingLimits& l)
        : executor(strand),
          tls(makeContext()),
          ws(strand, tls),
          clock(std::move(clk)),
          limits(l),
          lowTokens(static_cast<double>(l.lowPriorityBurst)) {}

    // Static because the constructor calls it while the members are still being initialised. It
    // leaves TLS 1.2 and later enabled.
    static ssl::context makeContext() {
        ssl::context ctx(ssl::context::tls_client);
        ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        // The system trust store; OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR here.
        ctx.set_default_verify_paths();
        // This checks the certificate chain only; establish adds the check that the certificate
        // belongs to the host.
        ctx.set_verify_mode(ssl::verify_peer);
        return ctx;
    }

    // Everything below runs on the client's strand.

    // Ends the connection: the socket closes, the pending read and write fail, waiting senders
    // return. `reason` becomes the receive loop's recorded error.
    void shutdown(std::optional<error_code> reason = std::nullopt) {
        // The first reason wins, so a later shutdown() caused by the failing read or write cannot
        // replace the cause. Calling this more than once does no harm.
        if (reason && !endReason) endReason = reason;
        open = false;
        dead = true;
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        // Each waiting sender must be resolved before the queues are cleared, or it would wait for
        // a message that no longer exists. The message being written is in neither queue;
        // writeLoop resolves that one when its write fails.
        for (auto& o : queue) o.done.resolve(false);
        for (auto& o : lowQueue) o.done.resolve(false);
        queue.clear();
        lowQueue.clear();
        queuedCount = 0;
        wakeWriter();
    }

    // Ends the writer's wait for its next low-priority turn.
    void wakeWriter() {
        if (writerWake) writerWake->resolve(true);
        writerWake.reset();
    }

    // Whether a low-priority message may go now; takes its turn when it may. Real time, whatever
    // `clock` is: the pace is the relay's, which reads at its own speed.
    bool lowPriorityTurn() {
        // A token bucket: tokens grow with elapsed time up to the burst size, and each message
        // costs one. With a burst of 4 and 2 per second, 0.5 tokens become 1.5 after half a
        // second; one message goes and 0.5 stay.
        const auto now = core::Clock::system()->now();
        if (lowRefillAt) {
            const double seconds = std::chrono::duration<double>(now - *lowRefillAt).count();
            lowTokens = std::min(static_cast<double>(limits.lowPriorityBurst),
                                 lowTokens + std::max(0.0, seconds) * limits.lowPriorityPerSecond);
        }
        lowRefillAt = now;
        if (lowTokens < 1) return false;
        lowTokens -= 1;
        return true;
    }

    // How long until the next low-priority turn.
    core::Duration untilLowPriorityTurn() const {
        // Time for the missing part of a token: at 0.5 tokens and 2 per second that is 250 ms. The
        // cast rounds down, so the added millisecond keeps the writer from waking just before the
        // token is complete.
        const double seconds = (1 - lowTokens) / limits.lowPriorityPerSecond;
        return std::chrono::duration_cast<core::Duration>(
                   std::chrono::duration<double>(std::max(0.0, seconds))) +
               std::chrono::milliseconds(1);
    }

    asio::any_io_executor executor;
    // Must stay declared before `ws`, which is constructed from it; members are initialised in
    // declaration order.
    ssl::context tls;
    Stream ws;
    std::shared_ptr<core::Clock> clock;
    const RelaySignalingLimits limits;
    // Waiting for the writer (the message being written is in neither): `lowQueue` only when
    // `queue` is empty, and at its pace.
    std::deque<Outgoing> queue;
    std::deque<Outgoing> lowQueue;
    // Starts at the full burst, so the first low-priority messages of a connection go out without
    // a wait. May hold a fraction of a token.
    double lowTokens;
    std::optional<core::TimePoint> lowRefillAt;
    // Set while the writer waits for a low-priority turn; a normal message ends the wait.
    std::optional<core::Once<bool>> writerWake;
    // True from the moment enqueue starts a writer until that writer ends; it keeps a second one
    // from being started.
    bool writing = false;
    // Set once connect() has succeeded. Until then enqueue refuses messages, so nothing is written
    // during the handshakes.
    bool open = false;
    bool dead = false;
    // Tells the receive loop that the failing read was wanted, so that it records no error.
    bool closedByOwner = false;
    // Why this side ended the connection. The receive loop prefers it to the read error, which
    // would only say that the operation was aborted.
    std::optional<error_code> endReason;
    // Both queues' sizes, readable from any thread.
    std::atomic<std::size_t> queuedCount{0};
};

namespace {

using Connection = RelaySignalingClient::Connection;

// Configures SNI and host-name verification, then TCP, TLS and the WebSocket upgrade.
asio::awaitable<void> establish(std::shared_ptr<Connection> c, std::string host, int port) {
    auto ex = co_await asio::this_coro::executor;
    if (port < 0 || port > 65535) throw boost::system::system_error(asio::error::invalid_argument);
    tcp::resolver resolver(ex);
    auto endpoints =
        co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    co_await beast::get_lowest_layer(c->ws).async_connect(endpoints, asio::use_awaitable);
    error_code ignored;
    beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true), ignored);

    // The host checks have to be in place before the TLS handshake, because the certificate is
    // verified during it.
    SSL* handle = c->ws.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    // Used only to tell an address literal from a name: a parse error means `host` is a name.
    error_code notAddress;
    (void)asio::ip::make_address(host, notAddress);
    bool configured = false;
    if (!notAddress) {
        configured = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    } else {
        // SNI carries names only, never address literals.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        configured = SSL_set_tlsext_host_name(handle, const_cast<char*>(host.c_str())) == 1 &&
                     X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
    }
    // Going on without the host check would accept a certificate issued for any other host, as
    // long as its chain is trusted.
    if (!configured) throw boost::system::system_error(asio::error::invalid_argument);

    co_await c->ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // The receive loop enforces kMaxIncomingMessageSize itself, so that it can say what happened
    // (the stream's own limit ends in a close handshake whose error tells nothing).
    c->ws.read_message_max(0);
    co_await c->ws.async_handshake(hostHeader(host, port), "/", asio::use_awaitable);
    c->ws.text(true);
}

asio::awaitable<void> connectDeadline(core::Once<error_code> decided) {
    const auto clock = core::Clock::system();
    auto timer = clock->makeTimer(co_await asio::this_coro::executor);
    timer->expiresAfter(RelaySignalingClient::kConnectDeadline);
    error_code ec;
    co_await timer->asyncWait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled timer reports an error, so a deadline called off after the decision resolves
    // nothing.
    if (!ec) decided.resolve(asio::error::timed_out);
}

// Ends the connection when one write makes no headway for the limit.
asio::awaitable<void> stallWatch(std::weak_ptr<Connection> weak, core::Duration limit) {
    // The time runs over the whole write and is not restarted when part of the message goes out.
    // The weak pointer lets the connection go away while this waits.
    try {
        co_await core::sleepFor(*core::Clock::system(), limit);
    } catch (const boost::system::system_error&) {
        co_return;  // the write finished first
    }
    if (auto c = weak.lock(); c && !c->dead) {
        signalingWarn("signaling: a send made no headway; closing the relay connection");
        // Closing the socket makes the stuck write fail, which resumes writeLoop; the receive loop
        // then reports the time-out.
        c->shutdown(asio::error::timed_out);
    }
}

// Logs what ended a background coroutine unexpectedly.
std::function<void(std::exception_ptr)> logFailure(std::string what,
                                                   std::function<void()> end = {}) {
    return [what = std::move(what), end = std::move(end)](std::exception_ptr e) {
        // A normal end and a cancellation are expected, so neither is logged and `end` does not
        // run for them.
        if (!e || core::isCancellation(e)) return;
        signalingWarn("signaling " + what + " failed: " + core::errorText(e));
        if (end) end();
    };
}

// The one writer of a connection: messages in the order they were queued, one at a time, the
// low-priority ones when no other waits and at their pace.
asio::awaitable<void> writeLoop(std::shared_ptr<Connection> c) {
    while ((!c->queue.empty() || !c->lowQueue.empty()) && !c->dead) {
        // The order of the two tests matters: lowPriorityTurn() spends a token when it says yes,
        // so it is asked only when a low-priority message would really go next.
        if (c->queue.empty() && !c->lowPriorityTurn()) {
            core::Once<bool> wake;
            // Copies of a Once share one result, so the timer, a normal message arriving in
            // enqueue and shutdown() can all end this wait.
            c->writerWake = wake;
            auto timer = core::Clock::system()->makeTimer(c->executor);
            timer->expiresAfter(c->untilLowPriorityTurn());
            timer->asyncWait([wake](error_code ec) {
                if (!ec) wake.resolve(true);
            });
            co_await wake.wait(asio::as_tuple(asio::use_awaitable));
            timer->cancel();
            c->writerWake.reset();
            // The wait may have ended for any of these reasons, so everything is checked again:
            // the connection may be dead, or a normal message may now come first.
            continue;
        }
        auto& from = c->queue.empty() ? c->lowQueue : c->queue;
        // Taken out of the queue before the write, because the text must stay alive until the
        // write ends, and meanwhile enqueue may change the queues or shutdown() may clear them.
        Connection::Outgoing item = std::move(from.front());
        from.pop_front();
        c->queuedCount = c->queue.size() + c->lowQueue.size();
        core::Task watchdog = core::Task::spawn(
            c->executor, stallWatch(c, c->limits.writeStallLimit), logFailure("send watchdog"));
        error_code ec;
        co_await c->ws.async_write(asio::buffer(item.text),
                                   asio::redirect_error(asio::use_awaitable, ec));
        watchdog.cancel();
        item.done.resolve(!ec);
        if (ec) {
            // Given no reason, so that one set earlier, such as the watchdog's time-out, stays in
            // force.
            c->shutdown();
            break;
        }
    }
    // Nothing suspends between the last look at the queues and this line, so on the strand no
    // message can be queued in the gap and be left without a writer.
    c->writing = false;
}

}  // namespace

std::shared_ptr<RelaySignalingClient> RelaySignalingClient::create(
    asio::any_io_executor ex, std::string host, int port, std::shared_ptr<core::Clock> clock,
    Limits limits) {
    // The methods call shared_from_this(), so the object has to be owned by a shared_ptr from the
    // start.
    return std::shared_ptr<RelaySignalingClient>(
        new RelaySignalingClient(std::move(ex), std::move(host), port, std::move(clock), limits));
}

RelaySignalingClient::RelaySignalingClient(asio::any_io_executor ex, std::string host, int port,
                                           std::shared_ptr<core::Clock> clock, Limits limits)
    : strand_(asio::make_strand(std::move(ex))),
      host_(std::move(host)),
      port_(port),
      clock_(std::move(clock)),
      limits_(limits) {}

// A running receive loop holds a strong pointer to the client, so the destructor cannot run before
// that loop ends. An owner who is finished has to call close(); dropping its pointer leaves the
// connection up.
RelaySignalingClient::~RelaySignalingClient() = default;

asio::awaitable<void> RelaySignalingClient::connect() {
    auto self = shared_from_this();
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        // Read before the move to the strand, so that a close() called in between is noticed. If
        // this reads 4 and close() then makes it 5, connectOnStrand finds the difference and gives
        // up.
        generation = closeGeneration_;
    }
    co_await core::runOn(strand_, self->connectOnStrand(generation));
}

asio::awaitable<void> RelaySignalingClient::connectOnStrand(std::uint64_t generation) {
    auto self = shared_from_this();
    auto c = std::make_shared<Connection>(strand_, clock_, limits_);
    core::Once<error_code> decided;
    core::AsyncStream<RelayMessage> stream;
    std::shared_ptr<Connection> previous;
    {
        std::lock_guard lock(mutex_);
        // Published before the generation check, so that a caller whose connect was overtaken by
        // close() finds a finished stream and not an old one.
        messages_ = stream;
        if (generation != closeGeneration_) {
            stream.finish();
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        previous = std::exchange(conn_, c);
        connectDecided_ = decided;
        state_ = State::connecting;
    }
    // Done after the new connection is in place: when the old receive loop ends, connectionEnded
    // sees that `conn_` is another connection and leaves the state alone.
    if (previous) previous->shutdown();

    // The set-up, the deadline and close() all resolve `decided`, and whichever comes first
    // settles the attempt. The completion handler also runs on success, where errorCodeOf gives
    // the empty code.
    core::Task establishing =
        core::Task::spawn(strand_, establish(c, host_, port_),
                          [decided](std::exception_ptr e) { decided.resolve(errorCodeOf(e)); });
    core::Task deadline =
        core::Task::spawn(strand_, connectDeadline(decided), logFailure("connect deadline"));
    auto [waitError, ec] = co_await decided.wait(asio::as_tuple(asio::use_awaitable));
    // The decision may have come from elsewhere, so the set-up can still be running; the deadline
    // is no longer needed in either case.
    establishing.cancel();
    deadline.cancel();
    if (waitError) ec = asio::error::operation_aborted;  // our caller was cancelled

    {
        std::lock_guard lock(mutex_);
        // close() can slip in after the set-up succeeded but before this lock is taken. The
        // attempt then has to fail, or the client would be connected after being closed.
        if (!ec && generation != closeGeneration_) ec = asio::error::operation_aborted;
        // A close() or a newer connect() may have replaced the connection; the pending decision
        // then is no longer this attempt's to clear.
        if (conn_ == c) connectDecided_.reset();
        if (!ec) {
            c->open = true;
            state_ = State::connected;
            // Keep-alive gets a weak pointer so that it does not keep the client alive by itself.
            std::weak_ptr<RelaySignalingClient> weak = self;
            keepaliveTask_ = core::Task::spawn(strand_, keepalive(weak, clock_),
                                               logFailure("keep-alive", [weak] {
                                                   if (auto s = weak.lock()) s->close();
                                               }));
            core::Task::spawn(strand_, recvLoop(self, c, stream),
                              [c, stream](std::exception_ptr e) {
                                  // An exception skips the last steps of recvLoop, so the
                                  // connection is shut down and the stream finished here;
                                  // otherwise a reader would wait forever.
                                  if (!e) return;
                                  signalingWarn("signaling recvLoop failed: " + core::errorText(e));
                                  c->shutdown();
                                  stream.finish();
                              })
                .detach();
            co_return;
        }
        // Only a state still set by this attempt is changed; State::closed, set by close(), stays.
        if (conn_ == c && state_ == State::connecting) state_ = State::ended;
    }
    c->shutdown();
    stream.finish();
    throw boost::system::system_error(ec);
}

// Empty before the first connect(). Each connect() installs a new stream, so a reader has to ask
// again after reconnecting.
std::optional<core::AsyncStream<RelayMessage>> RelaySignalingClient::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

// Sends the public key and returns once that message is written or given up, not when the relay
// has accepted it. The second half of the exchange is handleChallenge, run by the receive loop.
asio::awaitable<void> RelaySignalingClient::registerKey(crypto::SecretKey32 privateKey) {
    auto self = shared_from_this();
    const crypto::Key32 publicKey = crypto::x25519::publicKey(privateKey);
    auto text = encodeSignaling(
        SignalingRegister{protocol::makeFingerprint(publicKey), base64Encode(publicKey)});
    {
        std::lock_guard lock(mutex_);
        // Stored before the send, because the challenge can arrive before the send has returned
        // here. It stays stored for later challenges.
        pendingRegistrationKey_ = privateKey;
    }
    co_await core::runOn(strand_, self->sendOnStrand(std::move(text)));
}

asio::awaitable<void> RelaySignalingClient::lookup(std::string publicKey) {
    auto self = shared_from_this();
    auto text = encodeSignaling(SignalingLookup{std::move(publicKey)});
    co_await core::runOn(strand_, self->sendOnStrand(std::move(text)));
}

// Waits until the message is written or dropped, without telling the caller which; postICE is the
// form that does not wait.
asio::awaitable<void> RelaySignalingClient::sendICE(std::string target, std::string candidate,
                                                    std::optional<std::string> sdpMid,
                                                    Priority priority) {
    auto self = shared_from_this();
    auto text =
        encodeSignaling(SignalingICE{std::move(target), std::move(candidate), std::move(sdpMid)});
    co_await core::runOn(strand_, self->sendOnStrand(std::move(text), priority));
}

asio::awaitable<void> RelaySignalingClient::ping() {
    auto self = shared_from_this();
    co_await core::runOn(strand_, self->sendOnStrand(encodeSignaling(SignalingPing{})));
}

asio::awaitable<void> RelaySignalingClient::sendOnStrand(std::optional<std::string> text,
                                                         Priority priority) {
    if (!text) co_return;  // could not be encoded: not sent
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(mutex_);
        // The pointer is copied so that the mutex is not held while the send waits. Without a
        // connection the message is silently not sent.
        c = conn_;
    }
    if (c) co_await sendOn(std::move(c), std::move(*text), priority);
}

std::optional<core::Once<bool>> RelaySignalingClient::enqueue(const std::shared_ptr<Connection>& c,
                                                              std::string text, Priority priority) {
    // Must run on the strand. An empty result means the message was not taken; otherwise the
    // returned Once becomes true when it is written and false when it is dropped or fails.
    if (!c->open || c->dead) return std::nullopt;
    if (priority == Priority::low) {
        // With a limit of 0 the test below would hold for an empty queue, and front() on an empty
        // deque is undefined.
        if (c->limits.maxQueuedLowPriority == 0) return std::nullopt;
        // Full: the oldest goes, since the newest is the likeliest to be awaited still.
        if (c->lowQueue.size() >= c->limits.maxQueuedLowPriority) {
            // With a limit of 3 and A, B and C waiting, D pushes out A and leaves B, C and D. The
            // sender of A is released first.
            c->lowQueue.front().done.resolve(false);
            c->lowQueue.pop_front();
        }
    } else if (c->queue.size() >= c->limits.maxQueuedSends) {
        return std::nullopt;  // the writer is that far behind: dropped
    }
    core::Once<bool> done;
    (priority == Priority::low ? c->lowQueue : c->queue).push_back({std::move(text), done});
    c->queuedCount = c->queue.size() + c->lowQueue.size();
    // Lets a normal message overtake at once when the writer is sleeping until the next
    // low-priority turn.
    if (priority == Priority::normal) c->wakeWriter();
    if (!c->writing) {
        // Set before the spawn, since the writer may start later and another enqueue could come
        // first. A WebSocket stream allows one write at a time, so two writers must not run
        // together.
        c->writing = true;
        core::Task::spawn(c->executor, writeLoop(c),
                          logFailure("writer",
                                     [c] {
                                         // After an exception the last line of writeLoop has not
                                         // run, so the flag is cleared here.
                                         c->writing = false;
                                         c->shutdown();
                                     }))
            .detach();
    }
    return done;
}

asio::awaitable<void> RelaySignalingClient::sendOn(std::shared_ptr<Connection> c, std::string text,
                                                   Priority priority) {
    auto done = enqueue(c, std::move(text), priority);
    // The outcome is discarded, and as_tuple turns a cancelled wait into a value, so the callers
    // see neither a failed send nor an exception from this wait.
    if (done) co_await done->wait(asio::as_tuple(asio::use_awaitable));
}

void RelaySignalingClient::postICE(std::string target, std::string candidate,
                                   std::optional<std::string> sdpMid, Priority priority) {
    auto text =
        encodeSignaling(SignalingICE{std::move(target), std::move(candidate), std::move(sdpMid)});
    if (!text) return;
    // May be called from any thread. The text is encoded beforehand, and the posted handler keeps
    // the client alive until it has run.
    asio::post(strand_, [self = shared_from_this(), text = std::move(*text), priority]() mutable {
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(self->mutex_);
            c = self->conn_;
        }
        if (c) enqueue(c, std::move(text), priority);
    });
}

asio::awaitable<void> RelaySignalingClient::keepalive(std::weak_ptr<RelaySignalingClient> weak,
                                                      std::shared_ptr<core::Clock> clock) {
    for (;;) {
        try {
            co_await core::sleepFor(*clock, kKeepaliveInterval);
        } catch (const boost::system::system_error&) {
            co_return;  // cancelled by close()
        }
        // The strong pointer lasts for one ping and is released before the next sleep. The
        // interval starts anew once that ping has been written or dropped.
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->sendOnStrand(encodeSignaling(SignalingPing{}));
    }
}

asio::awaitable<void> RelaySignalingClient::recvLoop(std::shared_ptr<RelaySignalingClient> self,
                                                     std::shared_ptr<Connection> c,
                                                     core::AsyncStream<RelayMessage> stream) {
    beast::flat_buffer buffer;
    // Per sender, the "ice" messages put on the stream since the owner last caught up; at most
    // maxBufferedMessages senders.
    std::map<std::string, std::size_t> unreadPerSender;
    std::size_t burstDropped = 0;
    for (;;) {
        buffer.clear();
        error_code ec;
        // One message, a piece at a time, never holding more than the limit.
        std::optional<std::size_t> oversized;
        do {
            // One byte more than the limit is allowed in, which is enough to detect an excess. At
            // the 64 KiB limit, 65,536 buffered bytes leave room for one: a message ending there
            // passes, and one more byte makes it oversized. The room never reaches 0, since the
            // loop stops at that point.
            const std::size_t room = kMaxIncomingMessageSize + 1 - buffer.size();
            co_await c->ws.async_read_some(buffer, room,
                                           asio::redirect_error(asio::use_awaitable, ec));
            if (!ec && buffer.size() > kMaxIncomingMessageSize)
                oversized = buffer.size() + (c->ws.is_message_done() ? 0 : c->ws.read_size_hint(1));
        } while (!ec && !oversized && !c->ws.is_message_done());
        // For a message cut off in the middle the size includes only a hint of what was still to
        // come, so the logged number is an estimate.
        if (oversized) {
            signalingWarn("signaling: relay message of " + std::to_string(*oversized) +
                          " bytes exceeds the 64 KiB limit; closing the relay connection");
            {
                std::lock_guard lock(self->mutex_);
                self->oversized_ = oversized;
            }
            c->shutdown(asio::error::message_size);
            self->recordRecvError(asio::error::message_size);
            break;
        }
        if (ec) {
            // The order decides what is reported: this side's own reason first, then nothing for a
            // close by the owner or an orderly end by the relay, and otherwise the read error
            // itself.
            if (c->endReason) {
                self->recordRecvError(*c->endReason);
            } else if (!c->closedByOwner && !isOrderlyEnd(ec)) {
                self->recordRecvError(ec);
            }
            break;
        }
        auto raw = RawRelayMessage::parse(beast::buffers_to_string(buffer.data()));
        // An unusable message is skipped and the connection stays up; the same holds for one that
        // decodeRelayMessage does not accept.
        if (!raw) continue;
        // Has to come before decodeRelayMessage, which gives nothing for this type and would leave
        // the registration unanswered.
        if (raw->type == "challenge") {
            self->handleChallenge(c, *raw);
            continue;
        }
        auto message = decodeRelayMessage(*raw);
        if (!message) continue;
        if (stream.pending() == 0 || unreadPerSender.size() >= self->limits_.maxBufferedMessages) {
            // The owner has caught up: the burst is over. (An owner that keeps pace with a long
            // run of senders never quite catches up; the count starts afresh to stay bounded.)
            unreadPerSender.clear();
            burstDropped = 0;
        }
        if (const auto* ice = std::get_if<RelayMessage::ice>(&message->value)) {
            auto it = unreadPerSender.find(ice->fromKey);
            // The count covers the whole burst, not just what is unread now. With a share of 2, a
            // third message from one sender is dropped even if the owner has read the first, as
            // long as something is pending; another sender's first still passes.
            if (stream.pending() >= self->limits_.maxBufferedMessages ||
                (it != unreadPerSender.end() && it->second >= self->limits_.maxUnreadPerSender)) {
                // Only the first drop of a burst is logged, while dropped_ counts them all.
                if (burstDropped++ == 0)
                    signalingWarn(
                        "signaling: relay messages arrive faster than we read them; dropping those "
                        "of senders over their share (first: " +
                        ice->fromKey.substr(0, 16) + ")");
                ++self->dropped_;
                continue;
            }
            ++unreadPerSender[ice->fromKey];
        }
        // An "ice" message does not get here with a full stream, as it was dropped above. For the
        // other kinds the connection is ended instead of losing a single message.
        if (stream.pending() >= self->limits_.maxBufferedMessages) {
            signalingWarn("signaling: " + std::to_string(stream.pending()) +
                          " relay messages unread; closing the relay connection");
            c->shutdown(asio::error::no_buffer_space);
            self->recordRecvError(asio::error::no_buffer_space);
            break;
        }
        stream.yield(std::move(*message));
    }
    // Every break leads here, so the log line, the end of the stream and the state change happen
    // once for each connection.
    const auto error = self->lastRecvError();
    const auto oversized = self->oversizedMessage();
    logLine("signaling recvLoop exited: " +
            (oversized ? "relay message of " + std::to_string(*oversized) +
                             " bytes exceeds the 64 KiB limit"
             : error ? error->message()
                     : std::string("stream ended / cancelled")));
    stream.finish();
    c->shutdown();
    self->connectionEnded(c);
}

void RelaySignalingClient::handleChallenge(std::shared_ptr<Connection> c,
                                           const RawRelayMessage& raw) {
    std::optional<crypto::SecretKey32> key;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock, because registerKey may replace the key from another thread.
        key = pendingRegistrationKey_;
    }
    std::optional<core::Bytes> nonce;
    std::optional<core::Bytes> relayKey;
    if (raw.nonce) nonce = base64Decode(*raw.nonce);
    if (raw.relayEphemeralPublicKey) relayKey = base64Decode(*raw.relayEphemeralPublicKey);
    // The length test protects the copy below, which writes into a fixed array of 32 bytes. The
    // nonce may have any length, as HMAC takes any input.
    if (!key || !nonce || !relayKey || relayKey->size() != 32) {
        signalingWarn("signaling: received a registration challenge we could not answer");
        return;
    }
    crypto::Key32 peer{};
    std::copy(relayKey->begin(), relayKey->end(), peer.begin());
    std::optional<std::string> text;
    try {
        // The proof is HMAC-SHA256 over the nonce, keyed with the X25519 secret made from the
        // registered private key and the relay's ephemeral key. It goes back on the connection
        // that carried the challenge.
        const crypto::SecretKey32 shared = crypto::x25519::sharedSecret(*key, peer);
        // The raw shared secret is the HMAC key, as the relay computes it.
        crypto::Digest32 proof = crypto::hmacSha256(core::ByteSpan(shared.raw()), *nonce);
        text = encodeSignaling(SignalingRegisterProof{base64Encode(proof)});
        crypto::secureWipe(proof);
    } catch (const crypto::CryptoError&) {
        text.reset();  // a low-order relay key: no answer, no line
    }
    // Queued, not awaited: the receive loop never waits on a send.
    if (text) enqueue(c, std::move(*text), Priority::normal);
}

// Can be called from any thread and more than once. Everything is taken out under the lock and
// acted on after it is released, and connect() may be called again later.
void RelaySignalingClient::close() {
    std::shared_ptr<Connection> c;
    std::optional<core::AsyncStream<RelayMessage>> stream;
    std::optional<core::Once<error_code>> decided;
    core::Task keepalive;
    {
        std::lock_guard lock(mutex_);
        ++closeGeneration_;
        c = std::move(conn_);
        conn_.reset();
        stream = messages_;
        decided = std::move(connectDecided_);
        connectDecided_.reset();
        keepalive = std::move(keepaliveTask_);
        state_ = State::closed;
    }
    keepalive.cancel();
    // Wakes a connect() still waiting in connectOnStrand, which then throws operation_aborted.
    if (decided) decided->resolve(asio::error::operation_aborted);
    if (stream) stream->finish();
    if (c) {
        asio::post(strand_, [c] {
            // Set before shutdown() so that the receive loop finds it when its read fails. Posted
            // because connection state belongs to the strand; the handler holds only the
            // connection and does not need the client.
            c->closedByOwner = true;
            c->shutdown();
        });
    }
}

RelaySignalingClient::State RelaySignalingClient::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<error_code> RelaySignalingClient::lastRecvError() const {
    std::lock_guard lock(mutex_);
    return lastRecvError_;
}

std::optional<std::size_t> RelaySignalingClient::oversizedMessage() const {
    std::lock_guard lock(mutex_);
    return oversized_;
}

std::size_t RelaySignalingClient::queuedSends() const {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(mutex_);
        c = conn_;
    }
    // Counts the waiting messages of both queues without the one being written, and gives 0 when
    // there is no connection.
    return c ? c->queuedCount.load() : 0;
}

void RelaySignalingClient::recordRecvError(error_code ec) {
    std::lock_guard lock(mutex_);
    lastRecvError_ = ec;
}

void RelaySignalingClient::connectionEnded(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    // A replaced connection ending late must not change the state of its successor, and
    // State::closed is not overwritten.
    if (conn_ == c && state_ == State::connected) state_ = State::ended;
}

}  // namespace nimbrel::transport::wan
