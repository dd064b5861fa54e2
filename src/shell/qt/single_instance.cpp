#include "shell/qt/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <cctype>
#include <cstring>

#include "core/log.hpp"

namespace nimbrel::shell::qt {

namespace {

// A request is one short line; anything longer is not ours.
constexpr qint64 kMaxRequest = 64;

QString qpath(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

}  // namespace

std::filesystem::path SingleInstance::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
}

std::string SingleInstance::defaultName(const char* display) {
    std::string name = "nimbrel-host";
    if (display && *display) {
        name += '-';
        for (const char* p = display; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' ? *p : '_';
    }
    return name;
}

SingleInstance::SingleInstance(const std::filesystem::path& folder, const std::string& name,
                               std::function<void()> onAnotherStart, int waitMilliseconds,
                               int lockWaitMilliseconds)
    : onAnotherStart_(std::move(onAnotherStart)) {
    const auto lockPath = folder / (name + ".lock");
    const auto socketPath = folder / (name + ".socket");
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        // Without a lock file we cannot tell; running a second host beats running none.
        core::log::warn("[NimbrelHost] cannot open the instance lock " + lockPath.string() + ": " +
                        std::strerror(errno));
        return;
    }
    QElapsedTimer lockClock;
    lockClock.start();
    bool locked = ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0;
    while (!locked && lockClock.elapsed() < lockWaitMilliseconds) {
        QThread::msleep(50);
        locked = ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) {
        ::close(lockFd_);
        lockFd_ = -1;
        role_ = Role::secondary;
        answered_ = askPrimary(socketPath, waitMilliseconds);
        return;
    }
    listen(socketPath);
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    if (lockFd_ >= 0) ::close(lockFd_);
}

void SingleInstance::listen(const std::filesystem::path& socket) {
    // The lock is ours, so a socket file left there is stale.
    QLocalServer::removeServer(qpath(socket));
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(qpath(socket))) {
        core::log::warn("[NimbrelHost] cannot listen on " + socket.string() + ": " +
                        server_->errorString().toStdString());
        return;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
                if (!peer->canReadLine()) {
                    if (peer->bytesAvailable() > kMaxRequest) peer->abort();
                    return;
                }
                const QByteArray line = peer->readLine(kMaxRequest + 1);
                if (line == kRequest) {
                    peer->write(kAnswer);
                    peer->flush();
                    if (onAnotherStart_) onAnotherStart_();
                }
                peer->disconnectFromServer();
            });
        }
    });
}

bool SingleInstance::askPrimary(const std::filesystem::path& socket, int waitMilliseconds) {
    // The primary may still be starting: retry the connection until the wait is used up.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < waitMilliseconds) {
        QLocalSocket s;
        s.connectToServer(qpath(socket));
        const int left = std::max(1, waitMilliseconds - static_cast<int>(clock.elapsed()));
        if (s.waitForConnected(left)) {
            s.write(kRequest);
            if (!s.waitForBytesWritten(left)) return false;
            QByteArray answer;
            while (!answer.contains('\n') && answer.size() <= kMaxRequest &&
                   clock.elapsed() < waitMilliseconds) {
                if (!s.waitForReadyRead(
                        std::max(1, waitMilliseconds - static_cast<int>(clock.elapsed()))))
                    break;
                answer += s.readAll();
            }
            return answer == kAnswer;
        }
        QThread::msleep(50);
    }
    return false;
}

}  // namespace nimbrel::shell::qt
