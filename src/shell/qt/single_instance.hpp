#pragma once
// The running tray's ear for later starts: a local socket in the user's runtime folder on which
// a start that found the instance lock taken (shell/instance_lock.hpp) asks the tray to bring up
// its setup window or, started with the pairing flag, its pairing window.
#include <QLocalServer>
#include <filesystem>
#include <functional>
#include <memory>

namespace nimbrel::shell::qt {

class SingleInstance {
  public:
    // $XDG_RUNTIME_DIR (Qt's private fallback folder when it is unset).
    static std::filesystem::path defaultFolder();
    static constexpr const char* kDefaultName = "nimbrel-host";

    enum class Request { showSetup, showPairing };

    // Listens on `name`.socket in `folder` (the caller holds the instance lock, so a socket file
    // left there is stale) and runs `onRequest` on the GUI thread for each request.
    SingleInstance(const std::filesystem::path& folder, const std::string& name,
                   std::function<void(Request)> onRequest);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::filesystem::path& socketPath() const { return socket_; }
    bool listening() const { return server_ && server_->isListening(); }

  private:
    std::filesystem::path socket_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void(Request)> onRequest_;
};

}  // namespace nimbrel::shell::qt
