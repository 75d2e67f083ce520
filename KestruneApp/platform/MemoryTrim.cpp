#include "KestruneApp/platform/MemoryTrim.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "KestruneCore/queue/CompressionQueue.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrune::MemoryTrim {

namespace {
bool& enabled() {
  static bool on = true;
  return on;
}
}  // namespace

void setEnabled(bool on) { enabled() = on; }

bool releaseFreed() {
  if (!enabled()) return false;
#if defined(__GLIBC__)
  malloc_trim(0);
  return true;
#else
  return false;
#endif
}

void releaseSoon() {
  static bool scheduled = false;
  if (scheduled || !QCoreApplication::instance()) return;
  scheduled = true;
  QTimer::singleShot(0, QCoreApplication::instance(), [] {
    scheduled = false;
    releaseFreed();
  });
}

void followQueue(const CompressionQueue& queue, qsizetype minimumDrop) {
  auto last = std::make_shared<qsizetype>(queue.items().size());
  QObject::connect(&queue, &CompressionQueue::itemsChanged, &queue,
                   [&queue, last, minimumDrop](CompressionQueue::ItemChanges made) {
                     using C = CompressionQueue::ItemChange;
                     if (!made.testAnyFlags(C::inserted | C::removed)) return;
                     const qsizetype now = queue.items().size();
                     if (*last - now >= minimumDrop) releaseSoon();
                     *last = now;
                   });
}

long residentKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
  }
  return -1;
}

}  // namespace kestrune::MemoryTrim
