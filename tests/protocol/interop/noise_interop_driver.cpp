// Line-driven front end to our Noise IK for the differential test against an independent
// implementation. One command per line, hex arguments ("-" is the empty string), one answer line:
//   init <s> <rs> <prologue> <payload>   -> <message1>
//   read2 <message2>                     -> <payload> <handshakeHash>
//   resp <s> <prologue> <authorizedKey>
//   read1 <message1>                     -> <payload>
//   write2 <payload>                     -> <message2> <handshakeHash>
//   enc <plaintext>                      -> <framed message>
//   dec <framed message>                 -> <plaintext>
// A failure answers "error <what>".
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "protocol/noise_handshake.hpp"

using namespace nimbrel::protocol;
using nimbrel::core::Bytes;

namespace {

// Reads one hex argument. An empty value needs the "-" because words are split at white space: an
// empty word would vanish and the argument count would no longer match.
Bytes arg(const std::string& h) {
    if (h == "-") return {};
    Bytes out;
    if (!nimbrel::core::fromHex(h, out)) throw std::runtime_error("bad hex");
    return out;
}

// Checks the length before copying, since std::copy into the fixed array would run past its end
// with more than 32 bytes.
nimbrel::platform::crypto::Key32 key(const std::string& h) {
    Bytes b = arg(h);
    if (b.size() != 32) throw std::runtime_error("key is not 32 bytes");
    nimbrel::platform::crypto::Key32 k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// Writes "-" for empty bytes, so that an answer with two values keeps two words even when the
// payload is empty.
std::string out(nimbrel::core::ByteSpan b) {
    return b.empty() ? "-" : nimbrel::core::toHex(b);
}

}  // namespace

// Three objects live across lines. init or resp sets up one side, read2 or write2 ends the
// handshake and fills session, and only then do enc and dec work. Both sides share the one
// session, so the handshake finished last is the one in use.
int main() {
    std::unique_ptr<NoiseInitiator> initiator;
    std::unique_ptr<NoiseResponder> responder;
    std::optional<NoiseSession> session;
    std::string line;
    // Each input line gets exactly one answer line, even a blank one, which matches no command.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        std::vector<std::string> a;
        in >> cmd;
        for (std::string w; in >> w;) a.push_back(w);
        try {
            // A command is accepted only with its exact number of arguments and once the object it
            // needs exists; otherwise it falls through to "bad command".
            if (cmd == "init" && a.size() == 4) {
                // Dropped before the arguments are parsed, so that enc and dec cannot go on using
                // keys from an earlier handshake if this one fails.
                session.reset();
                initiator =
                    std::make_unique<NoiseInitiator>(PrivateKey(key(a[0])), key(a[1]), arg(a[2]));
                std::cout << out(initiator->writeMessage1(arg(a[3]))) << "\n";
            } else if (cmd == "read2" && a.size() == 1 && initiator) {
                auto r = initiator->readMessage2(arg(a[0]));
                // The hash is printed before the session is moved out of the result.
                std::cout << out(r.payload) << " " << out(r.session.handshakeHash) << "\n";
                session = std::move(r.session);
            } else if (cmd == "resp" && a.size() == 3) {
                session.reset();
                const PublicKey authorized[] = {key(a[2])};
                responder =
                    std::make_unique<NoiseResponder>(PrivateKey(key(a[0])), authorized, arg(a[1]));
                // resp produces no data but still answers, which keeps requests and answers in
                // step.
                std::cout << "ok\n";
            } else if (cmd == "read1" && a.size() == 1 && responder) {
                std::cout << out(responder->readMessage1(arg(a[0]))) << "\n";
            } else if (cmd == "write2" && a.size() == 1 && responder) {
                auto r = responder->writeMessage2(arg(a[0]));
                std::cout << out(r.message) << " " << out(r.session.handshakeHash) << "\n";
                session = std::move(r.session);
            } else if (cmd == "enc" && a.size() == 1 && session) {
                std::cout << out(session->encrypt(arg(a[0]))) << "\n";
            } else if (cmd == "dec" && a.size() == 1 && session) {
                std::cout << out(session->decrypt(arg(a[0]))) << "\n";
            } else {
                std::cout << "error bad command\n";
            }
        } catch (const std::exception& e) {
            // The loop goes on after an error, so one process can run many cases, including those
            // meant to fail.
            std::cout << "error " << e.what() << "\n";
        }
        // The other program waits for this answer before it sends more; left in the buffer of a
        // pipe, it would block both.
        std::cout.flush();
    }
    return 0;
}
