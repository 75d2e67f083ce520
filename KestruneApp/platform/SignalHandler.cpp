#include "KestruneApp/platform/SignalHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include <QList>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace kestrune {
namespace {

int pipeFds[2] = {-1, -1};

extern "C" void writeSignalToPipe(int signalNumber) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  if (pipeFds[1] >= 0) (void)!::write(pipeFds[1], &byte, 1);
  errno = saved;
}

}  // namespace

SignalHandler::SignalHandler(QObject* parent) : SignalHandler({SIGTERM, SIGINT, SIGHUP}, parent) {}

SignalHandler::SignalHandler(std::initializer_list<int> signals, QObject* parent)
    : QObject(parent), signals_(signals) {
  if (pipeFds[0] >= 0) return;  // another handler is active
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipeFds[0] = pipeFds[1] = -1;
    return;
  }
  notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &SignalHandler::readPipe);
  struct sigaction action {};
  action.sa_handler = writeSignalToPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int s : signals_) ::sigaction(s, &action, nullptr);
}

SignalHandler::~SignalHandler() {
  if (!notifier_) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int s : signals_) ::sigaction(s, &action, nullptr);
  delete notifier_;
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  pipeFds[0] = pipeFds[1] = -1;
}

void SignalHandler::readPipe() {
  unsigned char buffer[64];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) Q_EMIT received(buffer[i]);
  }
}

}  // namespace kestrune
