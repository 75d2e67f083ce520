// One application instance per user session. The first instance owns the
// session-bus name (or, without a session bus, a lock file and a local
// socket under $XDG_RUNTIME_DIR); a later one hands it an activation request
// and should then exit. Two instances would run two watch managers over the
// same folders and overwrite each other's settings.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>

class QLocalServer;

namespace kestrune {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Channel { automatic, sessionBus, localSocket };
  enum class Outcome { primary, handedOver, failed };

  static inline const QString kName = QStringLiteral("app.kestrune.vantoc");

  // `name` is the bus name and the base of the socket and lock names;
  // `runtimeDir` defaults to $XDG_RUNTIME_DIR (or Qt's runtime location).
  explicit SingleInstance(QString name = kName, Channel channel = Channel::automatic,
                          QString runtimeDir = {}, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Claims the instance or, when another holds it, asks that one to activate.
  // `failed` means neither worked (no bus, no runtime folder): run anyway.
  Outcome claim();
  Channel channelUsed() const { return used_; }

  QString socketPath() const;
  QString lockPath() const;
  QString objectPath() const;  // "/app/kestrune/vantoc"

 Q_SIGNALS:
  // Another launch asked this instance to come to the front.
  void activationRequested();

 private:
  Outcome claimOnBus();
  Outcome claimWithSocket();

  QString name_;
  Channel channel_;
  Channel used_ = Channel::automatic;
  QString runtimeDir_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
  QObject* busObject_ = nullptr;
  bool ownsBusName_ = false;
};

}  // namespace kestrune
