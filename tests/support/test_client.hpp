#pragma once
// A client of the host built only from our own protocol and transport code: it pairs by writing
// its key into the host's key store, knocks on a connected UDP socket, completes the Noise IK
// handshake, runs a UDP session through a transmit function and records what the host sends
// (control messages, whole video frames, audio packets, file-transfer replies, clipboard items).
// Decoders for the video (H.264 / HEVC) and audio (AAC) streams use libavcodec.
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "protocol/clipboard_payload.hpp"
#include "protocol/control_message.hpp"
#include "protocol/file_transfer_message.hpp"
#include "protocol/input_message.hpp"
#include "protocol/noise_session.hpp"
#include "transport/audio_packet.hpp"
#include "transport/udp_session.hpp"
#include "transport/video_frame_envelope.hpp"
#include "transport/video_slicer.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace nimbrel::testsupport {

inline constexpr std::array<std::uint8_t, 4> kClientMagicKnock{'Q', 'X', 'G', '0'};
inline constexpr std::array<std::uint8_t, 4> kClientMagicHello{'Q', 'X', 'G', '1'};
inline constexpr std::array<std::uint8_t, 4> kClientMagicNoise1{'Q', 'X', 'N', '1'};
inline constexpr std::array<std::uint8_t, 4> kClientMagicNoise2{'Q', 'X', 'N', '2'};

// A handshake datagram: the four-byte magic, then the body.
core::Bytes framed(const std::array<std::uint8_t, 4>& magic, core::ByteSpan body);
bool startsWith(const core::Bytes& datagram, const std::array<std::uint8_t, 4>& magic);

// One whole video frame as reassembled from its slices.
struct ReceivedFrame {
    transport::FrameHeader header;
    transport::VideoFrameEnvelope envelope;
    core::TimePoint completedAt;  // on the host's clock of capture times
};

// The envelope's parameter sets and length-prefixed NAL units as an Annex B byte stream; empty
// when a length prefix runs past the data.
core::Bytes toAnnexB(const transport::VideoFrameEnvelope& envelope);

// A decoded 4:2:0 picture, planes without padding.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, cb, cr;  // cb and cr are (width+1)/2 x (height+1)/2
};

class VideoDecoder {
  public:
    // `threads` above 1 decodes the slices of a picture in parallel (no added delay).
    explicit VideoDecoder(transport::VideoFrameEnvelope::Codec codec, int threads = 1);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;
    // The pictures this frame completes; throws std::runtime_error when the decoder refuses it.
    std::vector<Picture> decode(const transport::VideoFrameEnvelope& envelope);

  private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

class AacDecoder {
  public:
    AacDecoder(int sampleRate, int channels);
    ~AacDecoder();
    AacDecoder(const AacDecoder&) = delete;
    AacDecoder& operator=(const AacDecoder&) = delete;
    // Interleaved float samples of one packet (none while the decoder primes).
    std::vector<float> decode(const transport::AudioPacket& packet);
    int channels() const { return channels_; }

  private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int channels_ = 0;
};

class TestClient {
  public:
    using Clock = std::chrono::steady_clock;

    // A fresh static key unless one is given.
    explicit TestClient(std::optional<protocol::PrivateKey> staticKey = std::nullopt);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    const protocol::PrivateKey& staticKey() const { return staticKey_; }
    protocol::PublicKey publicKey() const;
    std::string fingerprint() const;
    // Pairs the way the host's pairing completion does: the public key as "<fingerprint>.pub".
    void pairInto(const std::filesystem::path& keyFolder) const;
    // Pairs through the host's pairing service on 127.0.0.1:port with the phrase; the host's key
    // as the exchange proved it, or nothing when the pairing failed.
    std::optional<protocol::PublicKey> pairThroughService(std::uint16_t port,
                                                          const std::string& phrase,
                                                          const std::string& label = "e2e client");

    // ---- raw datagrams (handshake and refusal tests) ----
    // A UDP socket connected to 127.0.0.1:port; starts the reader thread.
    void connect(std::uint16_t port);
    void sendRaw(core::ByteSpan datagram);
    // The next datagram received while no session runs, or nothing within the time-out.
    std::optional<core::Bytes> receiveRaw(std::chrono::milliseconds timeout);

    // ---- the LAN handshake ----
    enum class HandshakeResult { ok, noHello, badHello, noNoise2, badNoise2 };
    // Knock with `knockKey` (default: our own key), then Noise IK with our static key.
    HandshakeResult handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                              std::optional<protocol::PublicKey> knockKey = std::nullopt);
    std::optional<protocol::PublicKey> hostKey() const;

    // ---- the session ----
    // Builds the UDP session from the handshake's keys and feeds it every datagram from here on
    // (also those that arrived between the handshake and this call).
    void startSession();
    // Records what arrives on a session made elsewhere (a WAN connector's), started here.
    void adoptSession(std::shared_ptr<transport::UDPSession> session);
    // Closes the session; afterwards nothing is sent and received datagrams are dropped.
    void closeSession();
    // Drops this share (0 to 1) of the session's datagrams in each direction, drawn at random
    // per datagram: a lossy link for measurements.
    void setLoss(double fraction);
    // false: the session's acknowledgements are never sent (a peer that stops acknowledging while
    // it goes on sending).
    void setAcknowledging(bool acknowledging);
    bool sessionDisconnected() const;

    void send(const protocol::ControlMessage& message);
    void send(const protocol::InputMessage& message);
    void send(const protocol::FileTransferMessage& message);
    void sendBulk(core::Bytes payload);
    void sendHello(std::uint16_t width = 640, std::uint16_t height = 480);
    // Offers one clipboard item; the host's request for it is answered automatically.
    void offerClipboard(std::string type, core::Bytes data, std::uint32_t generation);
    // Hands every whole frame to `observer` on the client's thread the moment it completes,
    // instead of keeping it for frames(): for measurements that decode frames as they arrive.
    void onFrame(std::function<void(const ReceivedFrame&)> observer);

    // ---- what arrived (copies, safe from any thread) ----
    std::vector<protocol::ControlMessage> controlMessages() const;
    std::vector<ReceivedFrame> frames() const;
    std::vector<transport::AudioPacket> audioPackets() const;
    std::vector<protocol::FileTransferMessage> fileTransferMessages() const;
    std::vector<protocol::ClipboardPayload> clipboardItems() const;

    template <class Case>
    std::vector<Case> controls() const {
        std::vector<Case> out;
        for (const auto& m : controlMessages())
            if (auto* c = m.as<Case>()) out.push_back(*c);
        return out;
    }

    // Waits until `done` holds (checked after every arrival and every 20 ms) or the time-out.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;
    template <class Case>
    std::optional<Case> waitForControl(
        std::chrono::milliseconds timeout,
        const std::function<bool(const Case&)>& match = nullptr) const {
        std::optional<Case> found;
        waitFor(
            [&] {
                for (const auto& c : controls<Case>())
                    if (!match || match(c)) {
                        found = c;
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }

  private:
    void readerLoop();
    void deliver(core::Bytes datagram);
    void startRecording(transport::UDPSession& session);
    void onReceive(protocol::Channel channel, core::Bytes payload);
    void onVideo(const core::Bytes& payload);
    void notify();
    void sendBulkOn(core::Bytes payload, protocol::Channel channel);

    protocol::PrivateKey staticKey_;
    std::optional<protocol::PublicKey> hostKey_;
    std::optional<protocol::NoiseSession> noise_;

    int fd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::thread reader_;

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread runner_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<core::Bytes> raw_;
    std::shared_ptr<transport::UDPSession> session_;
    bool closed_ = false;
    bool disconnected_ = false;

    std::vector<protocol::ControlMessage> controls_;
    std::vector<ReceivedFrame> frames_;
    std::vector<transport::AudioPacket> audio_;
    std::vector<protocol::FileTransferMessage> fileTransfer_;
    std::vector<protocol::ClipboardPayload> clipboard_;
    protocol::ClipboardReassembler reassembler_;
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<transport::VideoSlice>> partial_;
    std::optional<protocol::ClipboardPayload> offered_;
    std::function<void(const ReceivedFrame&)> frameObserver_;

    bool lossDraw();  // true: this datagram is lost
    std::atomic<std::uint32_t> lossPerMillion_{0};
    std::atomic<bool> acknowledging_{true};
    std::mutex lossMutex_;
    std::mt19937 lossRng_{12345};
};

}  // namespace nimbrel::testsupport
