/*
 * Finds the machine's display name, calls a function periodically on the main thread, runs the
 * asio thread pool and puts the real host server behind the ShellServer interface. The make
 * functions return interface pointers, so callers depend on shell_services.hpp and not on the
 * classes here. A timer waits on an asio strand, but its ticks cross to the main thread through an
 * Executor. Teardown has an order: stop timers and servers while the io threads still run, then
 * shut the runtime down, because stopping the io_context abandons handlers that have not started.
 */
#include "shell/shell_runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/task.hpp"
#include "hostapp/host_server.hpp"
#include "platform/settings/paths.hpp"

namespace nimbrel::shell {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The value of a KEY=VALUE line in the shell-like syntax of /etc/machine-info.
std::string unquote(std::string_view v) {
    // Walks the text once, with `quote` holding the open quote character or 0. For example "Ann\"s
    // PC" in double quotes gives Ann"s PC: the outer quotes vanish and the escaped one stays. A
    // quote left open simply ends with the text.
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        // Inside single quotes a backslash is an ordinary character, so this case must come before
        // the escape case.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out.push_back(c);
        } else if (c == '\\' && i + 1 < v.size()) {
            // Takes the next character literally and steps over it, so an escaped quote neither
            // opens nor closes anything. A backslash at the very end has no successor and is kept
            // as it is.
            out.push_back(v[++i]);
        } else if (quote == '"' && c == '"') {
            quote = 0;
        } else if (!quote && (c == '"' || c == '\'')) {
            quote = c;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string machineName(const fs::path& machineInfo) {
    std::ifstream in(machineInfo);
    std::string line;
    while (std::getline(in, line)) {
        static constexpr std::string_view key = "PRETTY_HOSTNAME=";
        // Matches only at the start of the line, so an indented or commented-out key is passed
        // over.
        if (line.rfind(key, 0) != 0) continue;
        std::string v = unquote(std::string_view(line).substr(key.size()));
        // An empty value does not end the search: a later line may still supply a name, and
        // otherwise the host name is used. A file that cannot be opened yields no lines and leads
        // to the same fallback.
        if (!v.empty()) return v;
    }
    // The zeroed buffer and the length of one less keep a terminator in place even if gethostname
    // cuts a long name without writing one.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "Quorrel Host";
    return name;
}

fs::path downloadFolder() {
    return platform::downloadFolder();
}

namespace {

class AsioExecutor : public Executor {
  public:
    explicit AsioExecutor(asio::any_io_executor ex, std::shared_ptr<void> keepAlive = {})
        : ex_(std::move(ex)), keepAlive_(std::move(keepAlive)) {}
    // asio::post never runs `fn` inside this call, so a caller may post while holding a lock that
    // `fn` takes. Running one at a time is up to `ex_`, for instance a strand.
    void post(std::function<void()> fn) override { asio::post(ex_, std::move(fn)); }

  private:
    asio::any_io_executor ex_;
    std::shared_ptr<void> keepAlive_;  // what runs ex_
};

class ClockPollTimer : public PollTimer {
  public:
    ClockPollTimer(std::shared_ptr<core::Clock> clock, asio::any_io_executor ex,
                   std::shared_ptr<Executor> main, std::shared_ptr<void> keepAlive = {})
        : keepAlive_(std::move(keepAlive)),
          clock_(std::move(clock)),
          strand_(asio::make_strand(ex)),
          main_(std::move(main)) {}
    ~ClockPollTimer() override { stop(); }

    // Restarting replaces the old run. Each run gets its own State, so a tick the old run has
    // already posted sees its own `stopped` flag and cannot fire into the new one.
    void start(core::Duration interval, std::function<void()> tick) override {
        stop();
        auto state = std::make_shared<State>();
        state->tick = std::move(tick);
        state_ = state;
        task_ = core::Task::spawn(
            strand_, loop(clock_, interval, state, main_), [](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const boost::system::system_error& se) {
                    // Cancelling the task ends the sleep with this error, which is the normal end
                    // of a run and not worth a log line. Any other exception ends the polling
                    // until start() is called again.
                    if (se.code() == asio::error::operation_aborted) return;
                    core::log::error(std::string("[HostState] poll ended: ") + se.what());
                } catch (const std::exception& ex) {
                    core::log::error(std::string("[HostState] poll ended: ") + ex.what());
                }
            });
    }

    // Call this, and destroy the timer, on the main thread: `stopped` is a plain bool that the
    // posted ticks read there. Cancelling the task alone would not be enough, since a tick may
    // already be queued.
    void stop() override {
        if (state_) state_->stopped = true;  // the main thread's flag: no tick after this
        state_.reset();
        task_.cancel();
    }

  private:
    struct State {
        std::function<void()> tick;
        bool stopped = false;              // main thread only
        std::atomic<bool> pending{false};  // one tick waits on the main thread at most
    };

    // Static, with its arguments taken by value, so the coroutine frame owns all it uses and never
    // touches the timer object, which may be gone before the loop ends.
    static asio::awaitable<void> loop(std::shared_ptr<core::Clock> clock, core::Duration interval,
                                      std::shared_ptr<State> state,
                                      std::shared_ptr<Executor> main) {
        for (;;) {
            co_await core::sleepFor(*clock, interval);
            // With an interval of 1 s and a main thread busy from 0.5 s to 3.5 s, the tick of 1 s
            // is queued, those of 2 s and 3 s are skipped, and one call runs at 3.5 s instead of
            // three.
            if (state->pending.exchange(true)) continue;  // a busy main thread skips a tick
            main->post([state] {
                // Cleared before the call, so one further tick can queue while a long one runs.
                // The captured `state` also keeps the function alive if the tick itself calls
                // stop().
                state->pending.store(false);
                if (!state->stopped) state->tick();
            });
        }
    }

    std::shared_ptr<void> keepAlive_;  // what runs the strand: destroyed last
    std::shared_ptr<core::Clock> clock_;
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Executor> main_;
    std::shared_ptr<State> state_;
    core::Task task_;
};

}  // namespace

struct IoRuntime::State {
    State() : work(asio::make_work_guard(io)) {}
    asio::io_context io;
    // Keeps run() from returning while there is nothing to do. It refers to `io`, so it is
    // declared after it: built later and destroyed earlier.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> pool;
    std::mutex mutex;
};

IoRuntime::IoRuntime(unsigned threads) : state_(std::make_unique<State>()) {
    // The threads reach the io_context through `this`, so `state_` has to exist before the first
    // one starts.
    for (unsigned i = 0; i < threads; ++i) state_->pool.emplace_back([this] { state_->io.run(); });
}

IoRuntime::~IoRuntime() {
    shutdown();
}

asio::any_io_executor IoRuntime::executor() {
    return state_->io.get_executor();
}

void IoRuntime::shutdown() {
    // Held through the joins, so a second caller waits for the first to finish and then finds an
    // empty pool. That is also why the destructor may follow an explicit shutdown().
    std::lock_guard lock(state_->mutex);
    state_->work.reset();
    // Makes run() return as soon as the handlers now running are done; queued ones are not
    // drained.
    state_->io.stop();
    for (auto& t : state_->pool)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    state_->pool.clear();
}

unsigned defaultIoThreads() {
    // hardware_concurrency() may return 0 when the count is unknown, which the lower bound turns
    // into 2. Three cores give 3 and sixteen give 4.
    return std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
}

// The real server behind the model's interface.
class HostServerAdapter : public ShellServer {
  public:
    explicit HostServerAdapter(std::shared_ptr<hostapp::HostServer> s) : server_(std::move(s)) {}
    ~HostServerAdapter() override { stop(); }
    const std::string& fingerprint() const override { return server_->fingerprint(); }
    void start(const std::string& machineName, std::vector<hostkit::DisplayDescriptor> displays,
               OnSessionCount onCount, OnPairingComplete onPairing) override {
        server_->start(machineName, std::move(displays), std::move(onCount), std::move(onPairing));
    }
    void setPairingApprover(transport::lan::PairingApprover approver) override {
        server_->setPairingApprover(std::move(approver));
    }
    void armPairing() override { server_->armPairing(); }
    void disarmPairing() override { server_->disarmPairing(); }
    void setAccepting(bool accepting) override { server_->setAccepting(accepting); }
    void endSessionsOf(const std::string& fp) override { server_->endSessionsOf(fp); }
    void observeRelayStatus(std::function<void(RelayRegistrationStatus)> handler) override {
        server_->observeRelayStatus(std::move(handler));
    }
    void refreshWANListener() override { server_->refreshWANListener(); }
    std::optional<std::uint16_t> sessionPort() const override { return server_->sessionPort(); }
    std::optional<std::uint16_t> pairingPort() const override { return server_->pairingPort(); }
    void stop() override {
        // Lets the destructor follow an explicit stop() without a second wait. The flag is never
        // cleared, so an adapter serves one run; take a new one from the factory for the next.
        if (stopped_) return;
        stopped_ = true;
        server_->stop();
        // Blocks the caller for up to ten seconds; sessions that outlast it are logged and
        // teardown goes on.
        if (!server_->waitForSessions(std::chrono::seconds(10)))
            core::log::warn("[HostState] sessions still running at exit");
    }

  private:
    std::shared_ptr<hostapp::HostServer> server_;
    bool stopped_ = false;
};

namespace {

class HostServerFactory : public ServerFactory {
  public:
    HostServerFactory(asio::any_io_executor ex, hostapp::HostServer::Options options,
                      std::function<void()> onShutdown)
        : ex_(std::move(ex)), options_(std::move(options)), onShutdown_(std::move(onShutdown)) {}
    std::shared_ptr<ShellServer> make(const protocol::PrivateKey& key) override {
        // `options_` is kept rather than moved from, so every server made here starts from the
        // same options.
        return std::make_shared<HostServerAdapter>(hostapp::HostServer::create(ex_, key, options_));
    }
    void shutdown() override {
        // Moved into a local first, so whatever the function captured is released when this call
        // ends and not when the factory dies. Without a function, nothing happens.
        if (auto f = std::move(onShutdown_)) f();
    }

  private:
    asio::any_io_executor ex_;
    hostapp::HostServer::Options options_;
    std::function<void()> onShutdown_;
};

}  // namespace

std::shared_ptr<ServerFactory> makeHostServerFactory(asio::any_io_executor ex,
                                                     hostapp::HostServer::Options options,
                                                     std::function<void()> onShutdown) {
    return std::make_shared<HostServerFactory>(std::move(ex), std::move(options),
                                               std::move(onShutdown));
}

std::shared_ptr<PollTimer> makeClockPollTimer(std::shared_ptr<core::Clock> clock,
                                              asio::any_io_executor timerExecutor,
                                              std::shared_ptr<Executor> mainThread,
                                              std::shared_ptr<void> keepAlive) {
    return std::make_shared<ClockPollTimer>(std::move(clock), std::move(timerExecutor),
                                            std::move(mainThread), std::move(keepAlive));
}

std::shared_ptr<Executor> makeAsioExecutor(asio::any_io_executor ex,
                                           std::shared_ptr<void> keepAlive) {
    return std::make_shared<AsioExecutor>(std::move(ex), std::move(keepAlive));
}

}  // namespace nimbrel::shell
