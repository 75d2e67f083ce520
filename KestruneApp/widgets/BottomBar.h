// The foot of the main window: one line about the queue (the batch progress
// during a run, else a summary or the queue's notice) and the queue actions:
// Add…, Clear Finished, and Start, which becomes Stop (Ctrl+.) during a run.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "KestruneCore/queue/BatchProgress.h"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace kestrune {

class CompressionQueue;

class BottomBar : public QWidget {
  Q_OBJECT
 public:
  // `showWindow` opens a window by its identifier ("feedback", "watch");
  // without it those two buttons are not shown.
  explicit BottomBar(CompressionQueue& queue, std::function<void(const QString&)> showWindow = {},
                     QWidget* parent = nullptr);

  // Hidden while a clip is shown in the inline preview.
  void setShowsActions(bool shows);

  // "1 of 3 · 12% · about 20 s left".
  static QString describe(const BatchProgress& progress);
  // The notice, else the finished totals, else the pending count; empty for an empty queue.
  static QString summary(const CompressionQueue& queue);
  // The status line as shown now.
  QString statusText() const;
  // A short notice of the window's own (a failed reveal) in the status line,
  // until the queue has something new to say or `kNoticeMs` have passed.
  void showNotice(const QString& notice);
  static constexpr int kNoticeMs = 8000;

  // Start is the window's default action: Return starts the run when no key
  // handler takes it. False when there is nothing to start.
  bool startIfEnabled();
  bool startEnabled() const;

  QPushButton* feedbackButton() const { return feedback_; }
  QPushButton* watchButton() const { return watch_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* clearButton() const { return clear_; }
  QPushButton* runButton() const { return run_; }

 private:
  // The bar in named steps, left to right, then what it follows.
  void buildStatus(QHBoxLayout* row);
  void buildButtons(QHBoxLayout* row, std::function<void(const QString&)> showWindow);
  void followQueue();
  void refresh();
  void addFiles();

  CompressionQueue& queue_;
  std::optional<QString> notice_;
  QTimer* noticeTimer_;
  QLabel* status_;
  QProgressBar* bar_;
  QWidget* actions_;
  QPushButton* feedback_;
  QPushButton* watch_;
  QPushButton* add_;
  QPushButton* clear_;
  QPushButton* run_;
};

}  // namespace kestrune
