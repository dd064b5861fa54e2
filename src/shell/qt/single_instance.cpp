/*
 * Listens on a local socket and turns short request lines from later starts into callbacks. For
 * each peer it reads one line, compares it with the two known requests, answers and calls back on
 * a match, and disconnects either way. If listening fails, it logs a warning and the object lives
 * on with listening() false.
 */
#include "shell/qt/single_instance.hpp"

#include <QLocalSocket>
#include <QStandardPaths>
#include <string>

#include "core/log.hpp"
#include "shell/instance_lock.hpp"

namespace nimbrel::shell::qt {

namespace {

// A request is one short line; anything longer is not ours.
constexpr qint64 kMaxRequest = 64;

QString qpath(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

QByteArray bytes(std::string_view s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

std::filesystem::path SingleInstance::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
}

SingleInstance::SingleInstance(const std::filesystem::path& folder, const std::string& name,
                               std::function<void(Request)> onRequest)
    : socket_(folder / (name + ".socket")), onRequest_(std::move(onRequest)) {
    // A leftover socket file would make listen() fail, so it goes first.
    QLocalServer::removeServer(qpath(socket_));
    server_ = std::make_unique<QLocalServer>();
    // Restricts the socket to the current user; it takes effect only if set before listen().
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(qpath(socket_))) {
        core::log::warn("[NimbrelHost] cannot listen on " + socket_.string() + ": " +
                        server_->errorString().toStdString());
        return;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
                if (!peer->canReadLine()) {
                    // An incomplete line waits for the next readyRead, but only up to the size
                    // limit.
                    if (peer->bytesAvailable() > kMaxRequest) peer->abort();
                    return;
                }
                const QByteArray line = peer->readLine(kMaxRequest + 1);
                std::optional<Request> request;
                if (line == bytes(kShowSetupRequest)) request = Request::showSetup;
                if (line == bytes(kShowPairingRequest)) request = Request::showPairing;
                if (request) {
                    // Answered before the callback runs, so the other process need not wait for a
                    // window to open.
                    peer->write(bytes(kRequestAnswer));
                    peer->flush();
                    if (onRequest_) onRequest_(*request);
                }
                peer->disconnectFromServer();
            });
        }
    });
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

}  // namespace nimbrel::shell::qt
