#include "KestruneCore/engine/BackgroundTask.h"

#include <QCoreApplication>

namespace kestrune {

Q_GLOBAL_STATIC(QThreadPool, engineJobs)

QThreadPool* engineJobPool() { return engineJobs(); }

void postToMainThread(std::function<void()> task) {
  // The application object outlives every model, so it is a safe receiver
  // for threads that cannot know whether their model still exists.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
  }
}

}  // namespace kestrune
