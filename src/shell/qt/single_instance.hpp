#pragma once
// One host per user and display. The first start holds an exclusive lock on a file in the user's
// runtime folder and listens on a local socket beside it; a later start finds the lock taken, asks
// the first one over the socket to bring up its setup window, and ends.
#include <QLocalServer>
#include <filesystem>
#include <functional>
#include <memory>

namespace nimbrel::shell::qt {

class SingleInstance {
  public:
    // The lock and socket in $XDG_RUNTIME_DIR (Qt's private fallback folder when it is unset).
    static std::filesystem::path defaultFolder();
    // "nimbrel-host" and the display's name, so that hosts of separate displays (a virtual one
    // beside the desktop, tests) do not take each other for a second start.
    static std::string defaultName(const char* display);

    enum class Role { primary, secondary };

    // Takes the lock `name`.lock in `folder`, trying for up to `lockWaitMilliseconds` while
    // another process holds it (a relaunched copy whose predecessor is about to end). As the
    // primary, listens for later starts and runs `onAnotherStart` on the GUI thread for each one.
    // As a secondary, tells the primary (waiting at most `wait` for it to answer) and holds
    // nothing.
    SingleInstance(const std::filesystem::path& folder, const std::string& name,
                   std::function<void()> onAnotherStart, int waitMilliseconds = 3000,
                   int lockWaitMilliseconds = 0);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const { return role_; }
    // As a secondary: whether the primary confirmed the request.
    bool primaryAnswered() const { return answered_; }

    static constexpr const char* kRequest = "show-setup\n";
    static constexpr const char* kAnswer = "ok\n";

  private:
    void listen(const std::filesystem::path& socket);
    bool askPrimary(const std::filesystem::path& socket, int waitMilliseconds);

    Role role_ = Role::primary;
    bool answered_ = false;
    int lockFd_ = -1;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> onAnotherStart_;
};

}  // namespace nimbrel::shell::qt
