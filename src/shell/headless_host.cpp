#include "shell/headless_host.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/console.hpp"
#include "core/glibc_malloc.hpp"
#include "core/log.hpp"
#include "hostapp/entry_point.hpp"
#include "shell/headless_banner.hpp"
#include "shell/host_state.hpp"
#include "shell/instance_lock.hpp"
#include "shell/shell_runtime.hpp"
#include "shell/terminal_pairing_prompt.hpp"
#include "transport/wan/relay_settings.hpp"

namespace nimbrel::shell {

namespace asio = boost::asio;

namespace {

// The pairing banner of a host that prints its own start-up summary: the summary shows the
// phrase and fingerprint, so the banner keeps only the pairing log.
class SummarisedBanner : public PairingBanner {
  public:
    explicit SummarisedBanner(std::shared_ptr<PairingBanner> inner) : inner_(std::move(inner)) {}
    void emit(const std::string& phrase, const std::string& fingerprint) override {
        inner_->record(phrase, fingerprint);
    }

  private:
    std::shared_ptr<PairingBanner> inner_;
};

}  // namespace

// What the headless host prints on a terminal once its server runs: one banner with the phrase
// and fingerprint (framed as the pairing banner frames them), the ports and the pairing state.
std::string headlessSummary(const std::string& name, const std::string& phrase,
                            const std::string& fingerprint,
                            std::optional<std::uint16_t> sessionPort,
                            std::optional<std::uint16_t> pairingPort, const std::string& pairing) {
    std::string banner = "Quorrel Host \"" + name + "\" is running.\n";
    banner += HeadlessPairingBanner::bannerText(phrase, fingerprint) + "\n";
    if (sessionPort) banner += "  session port:   " + std::to_string(*sessionPort) + "/udp\n";
    if (pairingPort) banner += "  pairing port:   " + std::to_string(*pairingPort) + "/tcp\n";
    banner += "  pairing:        " + pairing + "\n";
    banner += "Press Ctrl-C to stop.";
    return banner;
}

int runHeadlessHost(bool pairRequested, const HostStateServicesFactory& makeServices,
                    const std::vector<std::filesystem::path>& instanceLocks) {
    // A second host would load the same key and serve it on other ports.
    InstanceLock lock(instanceLocks);
    if (lock.heldElsewhere())
        return answerSecondStart(lock, instanceLocks, pairRequested, /*onADesktop=*/false);
    RunningHost self;
    self.pid = static_cast<long>(::getpid());
    self.kind = RunningHost::Kind::headless;
    if (const char* display = std::getenv("DISPLAY")) self.display = display;
    lock.describe(self);
    // Sessions come and go on a few threads; two arenas keep freed session memory reusable
    // instead of stranded in one arena per thread that ever allocated.
    core::limitMallocArenas(2);
    // The model's main thread is this one, running its own loop.
    asio::io_context mainLoop;
    auto work = asio::make_work_guard(mainLoop);
    HostStateServices services = makeServices(makeAsioExecutor(mainLoop.get_executor()));
    services.hasPairingWindow = false;
    // On a terminal the phrase and fingerprint are shown once, in the start-up summary below;
    // the banner then only keeps the pairing log.
    const bool summarise = ::isatty(STDOUT_FILENO) == 1;
    if (summarise && services.banner)
        services.banner = std::make_shared<SummarisedBanner>(services.banner);
    auto state = HostState::create(services);

    // Who approves a device that asks to pair: the user on the terminal the host was started
    // from; with none, the explicit --pair alone lets the first device in, unasked.
    std::shared_ptr<TerminalPairingPrompt> prompt;
    if (::isatty(STDIN_FILENO)) {
        if (const char* tty = ::ttyname(STDIN_FILENO)) {
            // In the background of its shell the host must not be stopped for reading.
            std::signal(SIGTTIN, SIG_IGN);
            prompt = TerminalPairingPrompt::open(mainLoop.get_executor(), tty);
        }
    }
    if (pairRequested && !prompt)
        core::log::warn(
            "[NimbrelHost] WARNING: pairing is open WITHOUT confirmation: there is no "
            "terminal on standard input to ask on, so the first device that pairs within "
            "10 minutes is accepted unasked. Start the host from a terminal to approve "
            "each device.");

    // Where the host is reachable from outside: one line once the relay has accepted its
    // registration (not when it was merely sent), and one per new reason it is not (the listener
    // retries every few seconds; repeats say nothing).
    const std::string relayHost = services.relay ? services.relay->relayHost() : std::string();
    if (relayHost.empty())
        core::log::line("[NimbrelHost] no relay host set (" +
                        std::string(transport::wan::NimbrelRelaySettings::kRelayHostKey) +
                        "): reachable on the local network only");
    std::optional<RelayRegistrationStatus> relayShown;

    // Session lines as before; on a terminal, one summary once the server runs.
    std::size_t sessionsSeen = 0;
    bool announced = false;
    state->observe([&](HostProperty p) {
        if (p == HostProperty::relayStatus && !relayHost.empty()) {
            const auto& status = state->relayStatus();
            using Case = RelayRegistrationStatus::Case;
            const bool worthALine = (status.kind == Case::registered && status.accepted) ||
                                    status.kind == Case::disconnected;
            if (worthALine && relayShown != status) {
                relayShown = status;
                if (status.kind == Case::registered)
                    core::log::line("[NimbrelHost] registered with the relay " + relayHost +
                                    " as " + status.text.substr(0, 16) +
                                    "…; paired clients can reach this host from anywhere");
                else
                    core::log::warn("[NimbrelHost] not registered with the relay " + relayHost +
                                    ": " + status.text + " (retrying every 3 s)");
            }
        }
        if (p == HostProperty::pairingQuestion) {
            const auto& question = state->pairingQuestion();
            if (!question) {
                // Answered, or lapsed while the terminal still shows it.
                if (prompt) prompt->withdraw();
            } else if (prompt) {
                prompt->ask(*question,
                            [weak = std::weak_ptr(state), id = question->id](bool allow) {
                                auto s = weak.lock();
                                if (s && s->pairingQuestion() && s->pairingQuestion()->id == id)
                                    s->answerPairing(allow);
                            });
            } else {
                core::log::warn(
                    "[NimbrelHost] WARNING: accepting the pairing of \"" +
                    terminalSafeText(question->label) + "\" " +
                    question->fingerprint.substr(0, 12) + " " +
                    transport::lan::pairingPathText(question->path) +
                    " WITHOUT confirmation (started with --pair, no terminal to ask on)");
                // Answered after this observer returns: the model is still telling its observers.
                asio::post(mainLoop, [weak = std::weak_ptr(state), id = question->id] {
                    auto s = weak.lock();
                    if (s && s->pairingQuestion() && s->pairingQuestion()->id == id)
                        s->answerPairing(true);
                });
            }
        }
        if (p == HostProperty::sessions) {
            const std::size_t now = state->sessions().size();
            for (; sessionsSeen < now; ++sessionsSeen)
                core::log::line("[NimbrelHost] session started");
            for (; sessionsSeen > now; --sessionsSeen)
                core::log::line("[NimbrelHost] session ended");
        }
        if (p == HostProperty::pairingStatus) {
            if (std::holds_alternative<PairingStatus::success>(state->pairingStatus().value)) {
                const auto& devices = state->pairedDevices();
                auto newest = std::max_element(
                    devices.begin(), devices.end(),
                    [](const auto& a, const auto& b) { return a.pairedAt < b.pairedAt; });
                if (newest != devices.end())
                    core::log::line("[NimbrelHost] paired device " +
                                    newest->fingerprint.substr(0, 12));
            }
            if (auto* failed = std::get_if<PairingStatus::failed>(&state->pairingStatus().value))
                core::log::error("[NimbrelHost] pairing not recorded: " + failed->message);
        }
        if (p == HostProperty::server && state->server()) {
            // Later starts name the port clients reach this host on.
            if (auto port = state->server()->sessionPort(); port && self.sessionPort != *port) {
                self.sessionPort = *port;
                lock.describe(self);
            }
        }
        if (p == HostProperty::server && !announced && state->server() && summarise) {
            announced = true;
            auto server = state->server();
            const std::string pairing =
                pairRequested && prompt
                    ? "open for one device for 10 minutes; you are asked here to allow it"
                : pairRequested ? "open for one device for 10 minutes, accepted unasked"
                                : "closed (start with " + std::string(hostapp::kPairFlag) +
                                      " to pair a device)";
            core::console::print(headlessSummary(machineName(), state->pairingPhrase().value_or(""),
                                                 server->fingerprint(), server->sessionPort(),
                                                 server->pairingPort(), pairing));
        }
    });

    // Shutdown is a sequence: the model stops the server, whose sessions say goodbye and tear down
    // (stopping and joining their capture, encoder and audio threads) while the io threads still
    // run; only then are those threads joined and the loop left.
    asio::signal_set signals(mainLoop, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code ec, int) {
        if (ec) return;
        state->shutdown();
        if (prompt) prompt->close();
        work.reset();
        // The sessions' ends were posted to this loop while the server stopped; the stop is
        // queued behind them, so their "session ended" lines are written before the exit.
        asio::post(mainLoop, [&mainLoop] { mainLoop.stop(); });
    });
    mainLoop.run();
    state->shutdown();
    if (prompt) prompt->close();
    return 0;
}

}  // namespace nimbrel::shell
