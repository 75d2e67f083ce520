#include "KestruneApp/platform/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace kestrune {
namespace {

constexpr int kHandOverTimeoutMs = 3000;

// The object a second launch calls: the standard application interface, so
// desktop tools that activate applications over the bus work too.
class ActivationAdaptor : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
 public:
  explicit ActivationAdaptor(SingleInstance* owner) : QObject(owner), owner_(owner) {}

 public Q_SLOTS:
  void Activate(const QVariantMap& platformData) {
    Q_UNUSED(platformData);
    Q_EMIT owner_->activationRequested();
  }

 private:
  SingleInstance* owner_;
};

}  // namespace

SingleInstance::SingleInstance(QString name, Channel channel, QString runtimeDir, QObject* parent)
    : QObject(parent),
      name_(std::move(name)),
      channel_(channel),
      runtimeDir_(std::move(runtimeDir)) {
  if (runtimeDir_.isEmpty()) runtimeDir_ = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtimeDir_.isEmpty()) {
    runtimeDir_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  }
}

SingleInstance::~SingleInstance() {
  if (ownsBusName_) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(objectPath());
    bus.unregisterService(name_);
  }
  if (server_) server_->close();
}

QString SingleInstance::socketPath() const {
  return QDir(runtimeDir_).filePath(name_ + QStringLiteral(".socket"));
}

QString SingleInstance::lockPath() const {
  return QDir(runtimeDir_).filePath(name_ + QStringLiteral(".lock"));
}

QString SingleInstance::objectPath() const {
  return QLatin1Char('/') + QString(name_).replace(QLatin1Char('.'), QLatin1Char('/'));
}

SingleInstance::Outcome SingleInstance::claim() {
  if (channel_ != Channel::localSocket) {
    const Outcome outcome = claimOnBus();
    if (outcome != Outcome::failed || channel_ == Channel::sessionBus) return outcome;
  }
  return claimWithSocket();
}

SingleInstance::Outcome SingleInstance::claimOnBus() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return Outcome::failed;
  used_ = Channel::sessionBus;
  const auto reply =
      bus.interface()->registerService(name_, QDBusConnectionInterface::DontQueueService,
                                       QDBusConnectionInterface::DontAllowReplacement);
  if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
    ownsBusName_ = true;
    busObject_ = new ActivationAdaptor(this);
    bus.registerObject(objectPath(), busObject_, QDBusConnection::ExportAllSlots);
    return Outcome::primary;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(name_, objectPath(),
                                                     QStringLiteral("org.freedesktop.Application"),
                                                     QStringLiteral("Activate"));
  call << QVariantMap();
  const QDBusMessage answer = bus.call(call, QDBus::Block, kHandOverTimeoutMs);
  if (answer.type() == QDBusMessage::ReplyMessage) return Outcome::handedOver;
  // The name is held but its holder does not answer: not ours to take over.
  return reply.isValid() ? Outcome::handedOver : Outcome::failed;
}

SingleInstance::Outcome SingleInstance::claimWithSocket() {
  used_ = Channel::localSocket;
  if (runtimeDir_.isEmpty() || !QDir().mkpath(runtimeDir_)) return Outcome::failed;
  lock_ = std::make_unique<QLockFile>(lockPath());
  // A lock whose process is gone is stale at once.
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(socketPath());  // a leftover of a crashed instance
    if (!server_->listen(socketPath())) return Outcome::primary;  // still the only one
    connect(server_, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* client = server_->nextPendingConnection()) {
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
          const QByteArray request = client->readAll();
          if (request.startsWith("activate")) Q_EMIT activationRequested();
          client->disconnectFromServer();
        });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      }
    });
    return Outcome::primary;
  }
  if (lock_->error() != QLockFile::LockFailedError) return Outcome::failed;
  lock_.reset();
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(kHandOverTimeoutMs)) return Outcome::handedOver;
  socket.write("activate\n");
  socket.waitForBytesWritten(kHandOverTimeoutMs);
  socket.waitForDisconnected(kHandOverTimeoutMs);
  return Outcome::handedOver;
}

}  // namespace kestrune

#include "SingleInstance.moc"
