#include "KestruneApp/widgets/BottomBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <algorithm>

#include "KestruneApp/input/FocusRules.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/text/Format.h"
#include "KestruneApp/widgets/QueueRow.h"
#include "KestruneApp/windows/AddClipsDialog.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

BottomBar::BottomBar(CompressionQueue& queue, std::function<void(const QString&)> showWindow,
                     QWidget* parent)
    : QWidget(parent),
      queue_(queue),
      noticeTimer_(new QTimer(this)),
      status_(new QLabel(this)),
      bar_(new QProgressBar(this)),
      actions_(new QWidget(this)),
      feedback_(new QPushButton(actions_)),
      watch_(new QPushButton(actions_)),
      add_(new QPushButton(actions_)),
      clear_(new QPushButton(actions_)),
      run_(new QPushButton(actions_)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(8);
  buildStatus(row);
  buildButtons(row, std::move(showWindow));
  followQueue();
  refresh();
}

// The progress bar and the status line.
void BottomBar::buildStatus(QHBoxLayout* row) {
  status_->setTextFormat(Qt::PlainText);
  QPalette secondary = status_->palette();
  secondary.setColor(QPalette::WindowText, QueueStyle::secondary(palette()));
  status_->setPalette(secondary);
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  bar_->setFixedWidth(160);
  row->addWidget(bar_);
  row->addWidget(status_, 1);
}

// Feedback and Watch Folders (with a way to show windows), Add, Clear
// Finished and Start/Stop, with Ctrl+. to stop.
void BottomBar::buildButtons(QHBoxLayout* row, std::function<void(const QString&)> showWindow) {
  auto* buttons = new QHBoxLayout(actions_);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(8);
  for (QPushButton* b : {feedback_, watch_, add_, clear_, run_}) {
    b->setFocusPolicy(Qt::NoFocus);  // Return and Space belong to the queue
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  QFont big = run_->font();
  big.setPointSizeF(big.pointSizeF() * 1.15);
  run_->setFont(big);
  run_->setMinimumHeight(run_->sizeHint().height() + 6);
  row->addWidget(actions_);

  feedback_->setText(PlainText::actionText(kestrune::tr("feedback.menu")));
  feedback_->setToolTip(PlainText::toolTip(kestrune::tr("feedback.help")));
  watch_->setText(PlainText::actionText(kestrune::tr("watch.window_menu")));
  watch_->setToolTip(PlainText::toolTip(kestrune::tr("watch.bottom_help")));
  feedback_->setVisible(bool(showWindow));
  watch_->setVisible(bool(showWindow));
  if (showWindow) {
    connect(feedback_, &QPushButton::clicked, this,
            [showWindow] { showWindow(QStringLiteral("feedback")); });
    connect(watch_, &QPushButton::clicked, this,
            [showWindow] { showWindow(QStringLiteral("watch")); });
  }
  add_->setText(PlainText::actionText(kestrune::tr("queue.add")));
  clear_->setText(PlainText::actionText(kestrune::tr("queue.clear_finished")));
  connect(add_, &QPushButton::clicked, this, &BottomBar::addFiles);
  connect(clear_, &QPushButton::clicked, this, [this] { queue_.clearFinished(); });
  connect(run_, &QPushButton::clicked, this, [this] {
    if (queue_.isRunning())
      queue_.stop();
    else
      startIfEnabled();
  });
  auto* stop = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period), this);
  stop->setContext(Qt::WindowShortcut);
  connect(stop, &QShortcut::activated, this, [this] {
    if (queue_.isRunning()) queue_.stop();
  });
}

// What the bar shows of the queue, and the notice that lasts a while.
void BottomBar::followQueue() {
  for (auto signal : {&CompressionQueue::batchProgressChanged, &CompressionQueue::isRunningChanged,
                      &CompressionQueue::noticeChanged, &CompressionQueue::runChanged,
                      &CompressionQueue::formatChanged})
    connect(&queue_, signal, this, &BottomBar::refresh);
  noticeTimer_->setSingleShot(true);
  noticeTimer_->setInterval(kNoticeMs);
  auto dropNotice = [this] {
    notice_.reset();
    refresh();
  };
  connect(noticeTimer_, &QTimer::timeout, this, dropNotice);
  for (auto signal : {&CompressionQueue::isRunningChanged, &CompressionQueue::noticeChanged})
    connect(&queue_, signal, this, dropNotice);
}

void BottomBar::setShowsActions(bool shows) { actions_->setVisible(shows); }

QString BottomBar::describe(const BatchProgress& p) {
  QStringList parts{kestrune::tr("queue.progress_position", p.currentIndex, p.totalCount),
                    QString::asprintf("%.0f%%", p.fraction * 100.0)};
  if (p.remainingSeconds)
    parts.append(kestrune::tr("queue.about_left", Format::duration(*p.remainingSeconds)));
  return parts.join(QStringLiteral(" · "));
}

QString BottomBar::summary(const CompressionQueue& queue) {
  if (queue.notice()) return *queue.notice();
  const auto [input, output] = queue.completedBytes();
  if (input != 0) {
    const quint64 saved = output > input ? 0 : input - output;
    return kestrune::tr("queue.finished_summary", Format::byteCount(input),
                        Format::byteCount(output), Format::byteCount(saved));
  }
  if (queue.items().isEmpty()) return {};
  // The queue's counts: the bar follows every probe result of thousands.
  const qsizetype ready = queue.count(QueueItem::State::Kind::ready);
  return kestrune::tr("queue.pending_count", static_cast<qint64>(ready));
}

QString BottomBar::statusText() const { return status_->text(); }

void BottomBar::showNotice(const QString& notice) {
  notice_ = notice;
  noticeTimer_->start();
  refresh();
}

bool BottomBar::startEnabled() const {
  if (queue_.isRunning()) return false;
  // A clip that met another writer of its output is ready again for a new run.
  return queue_.count(QueueItem::State::Kind::ready) > 0 || queue_.triedAgainCount() > 0;
}

bool BottomBar::startIfEnabled() {
  // A setting still being typed (the name format, a rate) is the run's too.
  FocusRules::endEdit(window());
  if (!startEnabled()) return false;
  queue_.start();
  return true;
}

void BottomBar::refresh() {
  const auto progress = queue_.batchProgress();
  bar_->setVisible(progress.has_value());
  if (progress) bar_->setValue(static_cast<int>(std::clamp(progress->fraction, 0.0, 1.0) * 1000));
  const QString text = progress ? describe(*progress) : notice_.value_or(summary(queue_));
  status_->setText(text);
  status_->setToolTip(text.isEmpty() ? QString() : PlainText::toolTip(text));

  const bool running = queue_.isRunning();
  const bool finished = queue_.count(QueueItem::State::Kind::done) > 0 ||
                        queue_.count(QueueItem::State::Kind::failed) > 0;
  clear_->setEnabled(!running && finished);
  if (running) {
    run_->setText(PlainText::actionText(kestrune::tr("queue.stop")));
    run_->setToolTip(PlainText::toolTip(kestrune::tr("queue.stop_help")));
    run_->setEnabled(true);
  } else {
    run_->setText(PlainText::actionText(queue_.format() == OutputFormat::hevc
                                            ? kestrune::tr("queue.start_converting")
                                            : kestrune::tr("queue.start_compressing")));
    run_->setToolTip(PlainText::toolTip(kestrune::tr("queue.start_help")));
    run_->setEnabled(startEnabled());
  }
}

void BottomBar::addFiles() { AddClipsDialog::open(this, queue_); }

}  // namespace kestrune
