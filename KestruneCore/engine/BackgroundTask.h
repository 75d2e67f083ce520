// Work that runs away from the main thread and brings its result back as a
// main-thread task. The result is always delivered later, from the event
// loop, never inside the call that started the work.
#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <functional>
#include <utility>

namespace kestrune {

// Queues `task` on the main thread's event loop; dropped when there is no
// application object. Any thread.
void postToMainThread(std::function<void()> task);

// The pool for engine jobs. A compress or develop job holds its thread until
// its child process ends, minutes later; on a pool of their own, such jobs
// never make probes, scans or previews on the shared pool wait for a thread.
QThreadPool* engineJobPool();

// Runs `work()` on `pool`, then `done(result)` on the main thread, unless
// `context` has been destroyed by then.
template <typename Work, typename Done>
void runInBackground(QThreadPool* pool, QObject* context, Work work, Done done) {
  (void)QtConcurrent::run(
      pool, [context = QPointer<QObject>(context), work = std::move(work), done = std::move(done)] {
        auto result = work();
        postToMainThread([context, result = std::move(result), done] {
          if (context) done(result);
        });
      });
}

// The same on the shared pool, for short work.
template <typename Work, typename Done>
void runInBackground(QObject* context, Work work, Done done) {
  runInBackground(QThreadPool::globalInstance(), context, std::move(work), std::move(done));
}

}  // namespace kestrune
