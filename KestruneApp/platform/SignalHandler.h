// SIGTERM, SIGINT and SIGHUP as a Qt signal on the main thread. The C
// handler only writes the signal number into a pipe (the one thing it may
// safely do); a socket notifier reads it from the event loop.
#pragma once

#include <QObject>
#include <initializer_list>

class QSocketNotifier;

namespace kestrune {

class SignalHandler : public QObject {
  Q_OBJECT
 public:
  // Catches `signals` for the life of this object; one object at a time.
  explicit SignalHandler(std::initializer_list<int> signals, QObject* parent = nullptr);
  explicit SignalHandler(QObject* parent = nullptr);  // SIGTERM, SIGINT, SIGHUP
  ~SignalHandler() override;

  bool isActive() const { return notifier_ != nullptr; }

 Q_SIGNALS:
  void received(int signalNumber);

 private:
  void readPipe();
  QList<int> signals_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kestrune
