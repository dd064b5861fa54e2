/*
 * Drives a host from a test over a loopback UDP socket and turns what comes back into lists that
 * the test can inspect or wait on. The usual order is connect, handshake, startSession, then sends
 * and waits; adoptSession replaces these three when a session already exists. A reader thread
 * takes datagrams off the socket and deliver either queues them for the handshake or passes them
 * to the session, whose callbacks sort payloads by channel. A second thread runs the io_context.
 * The mutex guards the session pointer, the queue and the recorded lists, and the condition
 * variable wakes waiting tests. The two decoders stand apart and turn recorded frames and packets
 * into pictures and samples.
 */
#include "support/test_client.hpp"

#include "core/clock.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <set>
#include <stdexcept>

#include "client/pairing_client.hpp"
#include "client/video_reassembly.hpp"
#include "core/log.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/binary_coder.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/keychain_store.hpp"
#include "protocol/noise_handshake.hpp"

namespace nimbrel::testsupport {

using core::Bytes;
using protocol::Channel;
using protocol::ControlMessage;

Bytes framed(const std::array<std::uint8_t, 4>& magic, core::ByteSpan body) {
    Bytes out(magic.begin(), magic.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The size test comes first, so a datagram shorter than four bytes is simply no match and the
// comparison stays within its data.
bool startsWith(const Bytes& d, const std::array<std::uint8_t, 4>& magic) {
    return d.size() >= 4 && std::equal(magic.begin(), magic.end(), d.begin());
}

namespace {}  // namespace

// ---- Annex B and the decoders ----

Bytes toAnnexB(const transport::VideoFrameEnvelope& envelope) {
    static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
    const std::size_t n = static_cast<std::size_t>(envelope.nalLengthSize);
    // A length prefix outside 1 to 4 bytes gives the same empty result as damaged data, which
    // VideoDecoder::decode reports as malformed.
    if (n < 1 || n > 4) return {};
    Bytes out;
    // Parameter sets go ahead of the picture data because a decoder needs them before it can read
    // the slices that refer to them.
    for (const auto& ps : envelope.parameterSets) {
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), ps.begin(), ps.end());
    }
    const Bytes& d = envelope.data;
    std::size_t i = 0;
    while (i < d.size()) {
        // The index never passes the end, so this subtraction cannot wrap. It catches a tail too
        // short to hold a whole prefix.
        if (d.size() - i < n) return {};
        std::size_t len = 0;
        // The prefix is big-endian: with n = 4, the bytes 00 00 01 02 give 258.
        for (std::size_t k = 0; k < n; ++k) len = (len << 8) | d[i + k];
        i += n;
        // Comparing with the bytes that remain, not adding len to i, avoids overflow. An empty
        // unit is rejected as well, and one bad unit discards the whole frame.
        if (len == 0 || len > d.size() - i) return {};
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(i),
                   d.begin() + static_cast<std::ptrdiff_t>(i + len));
        i += len;
    }
    return out;
}

VideoDecoder::VideoDecoder(transport::VideoFrameEnvelope::Codec codec, int threads) {
    const AVCodec* dec = avcodec_find_decoder(
        codec == transport::VideoFrameEnvelope::Codec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!dec) throw std::runtime_error("no decoder");
    ctx_ = avcodec_alloc_context3(dec);
    // Slice threads only, and low delay: every frame comes out as soon as it went in.
    ctx_->thread_count = std::max(1, threads);
    ctx_->thread_type = FF_THREAD_SLICE;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx_, dec, nullptr) != 0) throw std::runtime_error("decoder does not open");
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
}

VideoDecoder::~VideoDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

std::vector<Picture> VideoDecoder::decode(const transport::VideoFrameEnvelope& envelope) {
    const Bytes annexB = toAnnexB(envelope);
    if (annexB.empty()) throw std::runtime_error("malformed NAL units");
    // av_new_packet adds the zeroed padding that libavcodec's readers may run into past the end of
    // the data, which the plain byte vector does not have.
    if (av_new_packet(packet_, static_cast<int>(annexB.size())) != 0)
        throw std::runtime_error("no packet");
    std::memcpy(packet_->data, annexB.data(), annexB.size());
    const int sent = avcodec_send_packet(ctx_, packet_);
    // Released before the result is checked, so the packet is empty and reusable even when the
    // next line throws. The decoder holds its own reference to whatever it still needs.
    av_packet_unref(packet_);
    if (sent != 0) throw std::runtime_error("decoder refused the frame");
    std::vector<Picture> out;
    // One packet may yield no picture, one or several, so this drains until the decoder has
    // nothing ready.
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
        // Both formats have the same 4:2:0 plane layout and differ only in sample range, so the
        // copy below fits either. Another layout would be read with the wrong plane sizes.
        if (frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P) {
            av_frame_unref(frame_);
            throw std::runtime_error("unexpected pixel format");
        }
        Picture p;
        p.width = frame_->width;
        p.height = frame_->height;
        // Rows are copied one at a time because linesize can be larger than the visible width. The
        // result is tightly packed, with row r starting at r * w.
        auto copyPlane = [&](int plane, int w, int h, std::vector<std::uint8_t>& dst) {
            dst.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
            for (int row = 0; row < h; ++row)
                std::memcpy(
                    dst.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(w),
                    frame_->data[plane] +
                        static_cast<std::ptrdiff_t>(row) * frame_->linesize[plane],
                    static_cast<std::size_t>(w));
        };
        copyPlane(0, p.width, p.height, p.y);
        // Chroma sizes round up so that an odd last column or row keeps its colour: a width of 641
        // gives 321 chroma samples.
        copyPlane(1, (p.width + 1) / 2, (p.height + 1) / 2, p.cb);
        copyPlane(2, (p.width + 1) / 2, (p.height + 1) / 2, p.cr);
        av_frame_unref(frame_);
        out.push_back(std::move(p));
    }
    return out;
}

AacDecoder::AacDecoder(int sampleRate, int channels) : channels_(channels) {
    const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!dec) throw std::runtime_error("no AAC decoder");
    ctx_ = avcodec_alloc_context3(dec);
    ctx_->sample_rate = sampleRate;
    av_channel_layout_default(&ctx_->ch_layout, channels);
    // The packets are raw AAC-LC frames: the decoder is told the stream's configuration.
    static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                     24000, 22050, 16000, 12000, 11025, 8000};
    // 15 marks a rate that is not in the table, whose own indexes stop at 11. The position in the
    // table is itself the value written into the configuration, so the order of kRates must not
    // change.
    int index = 15;
    for (int i = 0; i < 12; ++i)
        if (kRates[i] == sampleRate) index = i;
    if (index == 15) throw std::runtime_error("unsupported sample rate");
    // Packs the two-byte AAC configuration: object type 2 (AAC-LC) in five bits, the rate index in
    // four, the channel count in four, then three zero bits. For 48000 Hz stereo that is 0x1000 |
    // 0x180 | 0x10 = 0x1190, stored as 0x11 and 0x90.
    const unsigned config = (2u << 11) | (unsigned(index) << 7) | (unsigned(channels) << 3);
    // The buffer must come from libav's allocator because avcodec_free_context frees it along with
    // the context. The extra zeroed bytes are the padding libavcodec requires.
    ctx_->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    ctx_->extradata[0] = static_cast<std::uint8_t>(config >> 8);
    ctx_->extradata[1] = static_cast<std::uint8_t>(config);
    ctx_->extradata_size = 2;
    if (avcodec_open2(ctx_, dec, nullptr) != 0)
        throw std::runtime_error("AAC decoder does not open");
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
}

AacDecoder::~AacDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

std::vector<float> AacDecoder::decode(const transport::AudioPacket& packet) {
    std::vector<float> out;
    if (packet.payload.empty()) return out;
    if (av_new_packet(packet_, static_cast<int>(packet.payload.size())) != 0) return out;
    std::memcpy(packet_->data, packet.payload.data(), packet.payload.size());
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent != 0) throw std::runtime_error("AAC decoder refused the packet");
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
        const int ch = frame_->ch_layout.nb_channels;
        const int n = frame_->nb_samples;
        // Planar output keeps one array per channel, so samples are picked in turn: for stereo the
        // result runs L0, R0, L1, R1.
        if (frame_->format == AV_SAMPLE_FMT_FLTP) {
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < ch; ++c)
                    out.push_back(reinterpret_cast<const float*>(frame_->extended_data[c])[i]);
        } else if (frame_->format == AV_SAMPLE_FMT_FLT) {
            // Packed output is interleaved already. nb_samples counts per channel, so the block
            // holds n * ch floats.
            const auto* p = reinterpret_cast<const float*>(frame_->extended_data[0]);
            out.insert(out.end(), p, p + static_cast<std::ptrdiff_t>(n) * ch);
        } else {
            av_frame_unref(frame_);
            throw std::runtime_error("unexpected sample format");
        }
        av_frame_unref(frame_);
    }
    return out;
}

// ---- the client ----

TestClient::TestClient(std::optional<protocol::PrivateKey> staticKey)
    : staticKey_(staticKey ? *staticKey : platform::crypto::x25519::generatePrivateKey()) {
    // The work guard keeps run() from returning while nothing is queued, so it has to exist before
    // the thread starts.
    work_.emplace(io_.get_executor());
    runner_ = std::thread([this] { io_.run(); });
}

// Shutdown goes from the source inwards: close the session, stop the reader, stop the io_context
// thread, and only then drop the session and close the descriptors.
TestClient::~TestClient() {
    closeSession();
    if (fd_ >= 0) {
        // The reader sleeps in poll without a time-out, and a byte in the pipe is what wakes it to
        // exit.
        const char stop = 1;
        (void)!::write(wakeFd_[1], &stop, 1);
        reader_.join();
    }
    // Once the runner has been joined, no handler queued on this io_context can run against
    // members that are being destroyed.
    work_.reset();
    io_.stop();
    runner_.join();
    {
        std::lock_guard lock(mutex_);
        session_.reset();
    }
    // The session's transmit function holds this descriptor by number. Closing it earlier could
    // let a late send reach an unrelated descriptor that had been given the same number.
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_[0] >= 0) ::close(wakeFd_[0]);
    if (wakeFd_[1] >= 0) ::close(wakeFd_[1]);
}

protocol::PublicKey TestClient::publicKey() const {
    return platform::crypto::x25519::publicKey(staticKey_);
}

std::string TestClient::fingerprint() const {
    return protocol::makeFingerprint(publicKey());
}

void TestClient::pairInto(const std::filesystem::path& keyFolder) const {
    protocol::KeychainStore::savePeer(publicKey(), fingerprint(), keyFolder);
}

// The coroutine runs on the io_context thread while the caller blocks on the future. Calling this
// from that thread, for instance inside a frame observer, would wait for itself forever.
std::optional<protocol::PublicKey> TestClient::pairThroughService(std::uint16_t port,
                                                                  const std::string& phrase,
                                                                  const std::string& label) {
    transport::lan::DiscoveredPairingHost host;
    host.endpoint.address = boost::asio::ip::make_address("127.0.0.1");
    host.endpoint.port = port;
    auto result = boost::asio::co_spawn(io_,
                                        transport::lan::PairingClient::pairLAN(
                                            host, phrase, label, staticKey_, core::Clock::system()),
                                        boost::asio::use_future);
    try {
        // get() rethrows whatever the coroutine threw, so a failed pairing arrives here as an
        // exception and becomes an empty result.
        return result.get().hostStaticKey;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void TestClient::connect(std::uint16_t port) {
    if (fd_ >= 0) throw std::logic_error("already connected");
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // Keyframe bursts arrive faster than one reader drains them.
    const int size = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket fixes the peer: plain send works without an address, and datagrams
    // from other senders are filtered out by the kernel.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
    // The pipe has to exist before the reader starts, since its first poll already watches it.
    if (::pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    reader_ = std::thread([this] { readerLoop(); });
}

// Goes straight to the socket, so neither setLoss nor closeSession affects it. A failed send is
// ignored, as a lost datagram would be.
void TestClient::sendRaw(core::ByteSpan datagram) {
    (void)!::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
}

// Takes the oldest queued datagram. deliver fills this queue only until a session is set, so later
// traffic never shows up here.
std::optional<Bytes> TestClient::receiveRaw(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !raw_.empty(); })) return std::nullopt;
    Bytes d = std::move(raw_.front());
    raw_.pop_front();
    return d;
}

void TestClient::readerLoop() {
    // Larger than any UDP payload over IPv4, so a datagram is never cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the socket, so a stop request wins even when datagrams are still waiting.
        if (fds[1].revents) return;
        // POLLERR goes on to recv because reading the pending socket error clears it. Skipping it
        // would make poll return at once, again and again.
        if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
        // Readiness can vanish between poll and recv. A blocking read would then hang where the
        // wake pipe cannot reach it.
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) continue;  // refused or would block: the flow goes on
        // An empty datagram is legal in UDP and does not mean the peer has closed.
        if (n == 0) continue;
        deliver(Bytes(buf.begin(), buf.begin() + n));
    }
}

// Routes by state: dropped once closed, queued while there is no session, otherwise handed to the
// session.
void TestClient::deliver(Bytes datagram) {
    std::shared_ptr<transport::UDPSession> session;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (!session_) {
            raw_.push_back(std::move(datagram));
            changed_.notify_all();
            return;
        }
        // The copied pointer keeps the session alive while it is used outside the lock.
        session = session_;
    }
    // Loss is drawn only on this path, so handshake replies are never dropped by setLoss.
    if (lossDraw()) return;
    // One reader thread: datagrams reach the session's strand in arrival order.
    session->injectReceive(datagram);
}

// Each wait gets the full time-out, so a call can take up to twice that long. Replies are simply
// the next queued datagrams, so one left over from an earlier exchange would be read as the
// answer.
TestClient::HandshakeResult TestClient::handshake(std::chrono::milliseconds timeout,
                                                  std::optional<protocol::PublicKey> knockKey) {
    const protocol::PublicKey knock = knockKey ? *knockKey : publicKey();
    sendRaw(framed(kClientMagicKnock, knock));
    auto hello = receiveRaw(timeout);
    if (!hello) return HandshakeResult::noHello;
    // 36 is the four-byte magic plus a 32-byte key. The exact match also keeps the copy below
    // within the key array.
    if (hello->size() != 36 || !startsWith(*hello, kClientMagicHello))
        return HandshakeResult::badHello;
    protocol::PublicKey host{};
    std::copy(hello->begin() + 4, hello->end(), host.begin());
    // Stored before the Noise exchange has confirmed it, so hostKey() returns a value even when a
    // later step fails.
    hostKey_ = host;

    // In Noise IK the initiator must know the responder's static key before its first message,
    // which is why the hello has to come first.
    protocol::NoiseInitiator initiator(staticKey_, host);
    sendRaw(framed(kClientMagicNoise1, initiator.writeMessage1()));
    auto reply = receiveRaw(timeout);
    if (!reply) return HandshakeResult::noNoise2;
    if (!startsWith(*reply, kClientMagicNoise2)) return HandshakeResult::badNoise2;
    try {
        auto result = initiator.readMessage2(core::ByteSpan(*reply).subspan(4));
        noise_.emplace(std::move(result.session));
    } catch (const std::exception&) {
        return HandshakeResult::badNoise2;
    }
    return HandshakeResult::ok;
}

std::optional<protocol::PublicKey> TestClient::hostKey() const {
    return hostKey_;
}

void TestClient::startSession() {
    if (!noise_) throw std::logic_error("no completed handshake");
    const int fd = fd_;
    // The transmit function imitates a lossy link by returning without sending, so the session
    // believes the datagram went out and has to recover by itself.
    auto session = transport::UDPSession::create(
        io_.get_executor(), core::Clock::system(), platform::crypto::randomU32(),
        noise_->sendKey.raw(), noise_->receiveKey.raw(), 0, [this, fd](core::ByteSpan d) {
            if (lossDraw()) return;
            if (!acknowledging_.load(std::memory_order_relaxed)) {
                // With acknowledging off, any packet carrying the ack flag is held back. One whose
                // header does not parse is still sent.
                const auto header = protocol::PacketHeader::parse(d);
                if (header && header->flags.contains(protocol::PacketFlags::ack)) return;
            }
            (void)!::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
        });
    // The callbacks are installed before queued datagrams are injected, so nothing is processed
    // without a receiver.
    startRecording(*session);
    // The lock is held until session_ is set. Otherwise the reader could deliver a newer datagram
    // ahead of the queued ones, or queue one after the drain, where it would stay.
    std::lock_guard lock(mutex_);
    // What arrived after the handshake goes in first, in arrival order.
    for (auto& d : raw_) session->injectReceive(d);
    raw_.clear();
    session_ = std::move(session);
}

// Kept as whole parts per million so it fits an atomic integer: 0.25 becomes 250000, and values
// outside 0 to 1 are clamped.
void TestClient::setLoss(double fraction) {
    lossPerMillion_.store(static_cast<std::uint32_t>(std::clamp(fraction, 0.0, 1.0) * 1e6));
}

void TestClient::setAcknowledging(bool acknowledging) {
    acknowledging_.store(acknowledging);
}

// The remainder runs from 0 to 999999, so a setting of 1000000 loses everything and 0 returns
// before taking the lock. The generator has a fixed seed, so the sequence of draws repeats between
// runs. Its own mutex is needed because both directions draw from it.
bool TestClient::lossDraw() {
    const std::uint32_t perMillion = lossPerMillion_.load(std::memory_order_relaxed);
    if (perMillion == 0) return false;
    std::lock_guard lock(lossMutex_);
    return lossRng_() % 1000000u < perMillion;
}

// Needs neither connect nor handshake. Setting session_ is what lets the send methods and
// closeSession work on the adopted session.
void TestClient::adoptSession(std::shared_ptr<transport::UDPSession> session) {
    startRecording(*session);
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
}

// Both callbacks capture a bare this, so the client must outlive the last call the session makes
// to them.
void TestClient::startRecording(transport::UDPSession& session) {
    session.start([this](Channel c, Bytes p) { onReceive(c, std::move(p)); },
                  [this](std::optional<transport::TransportError>) {
                      {
                          std::lock_guard lock(mutex_);
                          disconnected_ = true;
                      }
                      notify();
                  });
}

// Only the first call gets past the flag, so close() runs at most once from here. It runs outside
// the lock because the session's callbacks take the same mutex.
void TestClient::closeSession() {
    std::shared_ptr<transport::UDPSession> session;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        session = session_;
    }
    if (session) session->close();
}

bool TestClient::sessionDisconnected() const {
    std::lock_guard lock(mutex_);
    return disconnected_;
}

// The overloads differ in encoding and channel: control and input messages use BinaryEncoder,
// while file-transfer messages encode themselves and travel as bulk.
void TestClient::send(const ControlMessage& message) {
    sendBulkOn(protocol::BinaryEncoder::encode(message), Channel::control);
}

void TestClient::send(const protocol::InputMessage& message) {
    sendBulkOn(protocol::BinaryEncoder::encode(message), Channel::input);
}

void TestClient::send(const protocol::FileTransferMessage& message) {
    sendBulkOn(message.encode(), Channel::bulk);
}

void TestClient::sendBulk(Bytes payload) {
    sendBulkOn(std::move(payload), Channel::bulk);
}

// Without a session, or after closing, the payload is silently dropped. A test that sends too
// early sees no error, only a missing reply.
void TestClient::sendBulkOn(Bytes payload, Channel channel) {
    std::shared_ptr<transport::UDPSession> session;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !session_) return;
        session = session_;
    }
    session->send(std::move(payload), channel);
}

void TestClient::sendHello(std::uint16_t width, std::uint16_t height) {
    protocol::ClientProfile profile;
    profile.screenWidth = width;
    profile.screenHeight = height;
    profile.scale = 1;
    profile.protocolVersion = 1;
    profile.featureBits = 0;
    send(ControlMessage::hello{profile});
}

void TestClient::offerClipboard(std::string type, Bytes data, std::uint32_t generation) {
    {
        std::lock_guard lock(mutex_);
        // Stored before the offer is sent, so a fast request already finds it. Only the latest
        // offer is kept, and a request for an earlier generation gets no answer.
        offered_ = protocol::ClipboardPayload{generation, type, std::move(data)};
    }
    send(ControlMessage::clipboardOffer{{std::move(type)}, generation});
}

void TestClient::notify() {
    changed_.notify_all();
}

// Runs as the session's receive callback. Payloads that cannot be decoded are dropped, and the
// early returns also skip the wake-up at the end.
void TestClient::onReceive(Channel channel, Bytes payload) {
    switch (channel) {
        case Channel::control: {
            if (payload.empty()) return;  // keep-alive
            std::optional<ControlMessage> message;
            try {
                message = ControlMessage::decodeSkipping(payload);
            } catch (const std::exception&) {
                return;
            }
            if (!message) return;
            std::optional<protocol::ClipboardPayload> answer;
            {
                std::lock_guard lock(mutex_);
                // Type and generation must both match, so a request for outdated content is
                // recorded but not answered.
                if (auto* r = message->as<ControlMessage::clipboardRequest>();
                    r && offered_ && offered_->type == r->type &&
                    offered_->generation == r->generation)
                    answer = offered_;
                controls_.push_back(*message);
            }
            // Sent after the lock is released because sendBulk takes the same non-recursive mutex
            // and would deadlock under it.
            if (answer)
                for (auto& d : protocol::encodeClipboardDatagrams(*answer)) sendBulk(std::move(d));
            break;
        }
        case Channel::video:
            onVideo(payload);
            break;
        case Channel::audio: {
            auto packet = transport::AudioPacket::parse(payload);
            if (!packet) return;
            std::lock_guard lock(mutex_);
            audio_.push_back(std::move(*packet));
            break;
        }
        case Channel::bulk: {
            // File-transfer messages and clipboard pieces share the bulk channel, and the first
            // byte tells them apart. What is not file transfer goes to the clipboard reassembler,
            // which may need several payloads before it yields an item.
            if (!payload.empty() && protocol::FileTransferMessage::isFileTransferBulk(payload[0])) {
                try {
                    auto m = protocol::FileTransferMessage::decode(payload);
                    std::lock_guard lock(mutex_);
                    fileTransfer_.push_back(std::move(m));
                } catch (const std::exception&) {
                    return;
                }
            } else {
                std::lock_guard lock(mutex_);
                if (auto item = reassembler_.receive(payload))
                    clipboard_.push_back(std::move(*item));
            }
            break;
        }
        case Channel::input:
            return;
    }
    notify();
}

// Collects slices per display and frame until there are enough to rebuild the frame, then records
// it or passes it to the observer.
void TestClient::onVideo(const Bytes& payload) {
    auto slice = transport::VideoSlice::parse(payload);
    if (!slice) return;
    const auto key = std::make_pair(slice->frameHeader.displayID, slice->frameHeader.frameID);
    std::unique_lock lock(mutex_);
    auto& slices = partial_[key];
    // Data and parity slices are numbered separately, so data slice 2 and parity slice 2 both
    // count, while a repeat of either is ignored. Counting repeats would trigger reassembly too
    // early.
    for (const auto& s : slices)
        if (s.sliceHeader.sliceIndex == slice->sliceHeader.sliceIndex &&
            s.sliceHeader.isParity == slice->sliceHeader.isParity)
            return;
    slices.push_back(std::move(*slice));
    // Parity slices count towards the total: for a frame with 4 data slices, three of them plus
    // one parity slice are enough to attempt reassembly.
    const std::size_t needed = slices.front().frameHeader.dataSliceCount;
    if (slices.size() < needed) return;
    ReceivedFrame frame;
    frame.header = slices.front().frameHeader;
    // Taken before reassembly and parsing, so their cost does not add to the measured arrival
    // time.
    frame.completedAt = core::SteadyClock::now();
    std::optional<Bytes> data;
    try {
        data = transport::VideoSlicer::reassemble(slices);
    } catch (const std::exception&) {
        data.reset();
    }
    // Older frames of this display that never completed are lost for good.
    for (auto it = partial_.begin(); it != partial_.end();) {
        // If frame 7 of display 1 completes, its frames up to 7 go, while frame 8 and other
        // displays stay. This also destroys the vector that slices refers to, so that reference
        // must not be used below.
        if (it->first.first == key.first && it->first.second <= key.second)
            it = partial_.erase(it);
        else
            ++it;
    }
    if (!data) return;
    auto envelope = transport::VideoFrameEnvelope::parse(*data);
    if (!envelope) return;
    frame.envelope = std::move(*envelope);
    if (frameObserver_) {
        // The observer is copied and called without the lock, so it can use the client's accessors
        // and a slow decode does not block other threads.
        auto observer = frameObserver_;
        lock.unlock();
        observer(frame);
        return;
    }
    frames_.push_back(std::move(frame));
}

// An empty function switches back to recording in frames(). A call already under way finishes with
// the old observer, since onVideo works on a copy.
void TestClient::onFrame(std::function<void(const ReceivedFrame&)> observer) {
    std::lock_guard lock(mutex_);
    frameObserver_ = std::move(observer);
}

// The recorded lists only grow, so a test can note a size and later look just at the entries after
// it.
std::vector<ControlMessage> TestClient::controlMessages() const {
    std::lock_guard lock(mutex_);
    return controls_;
}

std::vector<ReceivedFrame> TestClient::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<transport::AudioPacket> TestClient::audioPackets() const {
    std::lock_guard lock(mutex_);
    return audio_;
}

std::vector<protocol::FileTransferMessage> TestClient::fileTransferMessages() const {
    std::lock_guard lock(mutex_);
    return fileTransfer_;
}

std::vector<protocol::ClipboardPayload> TestClient::clipboardItems() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

// The condition is tested without the lock held, so it can call accessors that take the mutex. It
// is also tested before the deadline, so even a zero time-out checks once.
bool TestClient::waitFor(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::unique_lock lock(mutex_);
        // notify() does not take the mutex, so a wake-up can fall between the test and this wait.
        // The 20 ms limit bounds that delay, and a spurious wake-up only causes another test.
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

}  // namespace nimbrel::testsupport
