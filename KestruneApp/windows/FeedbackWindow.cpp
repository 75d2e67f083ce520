#include "KestruneApp/windows/FeedbackWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "KestruneApp/platform/PlainText.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

FeedbackWindow::FeedbackWindow(std::shared_ptr<const FeedbackService> service, AppInfo info,
                               QString device, QWidget* parent)
    : QWidget(parent),
      service_(std::move(service)),
      info_(std::move(info)),
      device_(std::move(device)) {
  setWindowTitle(PlainText::windowTitle(kestrune::tr(QStringLiteral("feedback.title"))));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);

  auto* title = new QLabel;
  title->setTextFormat(Qt::PlainText);
  title->setText(kestrune::tr(QStringLiteral("feedback.title")));
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setBold(true);
  title->setFont(titleFont);
  layout->addWidget(title);

  auto* intro = new QLabel;
  intro->setTextFormat(Qt::PlainText);
  intro->setWordWrap(true);
  intro->setText(kestrune::tr(QStringLiteral("feedback.intro")));
  intro->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(intro);

  editor_ = new QPlainTextEdit;
  editor_->setFixedHeight(160);
  editor_->setStyleSheet(
      QStringLiteral("QPlainTextEdit { border: 1px solid palette(mid); border-radius: 6px; "
                     "padding: 4px; background: palette(base); }"));
  layout->addWidget(editor_);

  email_ = new QLineEdit;
  email_->setPlaceholderText(kestrune::tr(QStringLiteral("feedback.email")));
  layout->addWidget(email_);

  auto* row = new QHBoxLayout;
  statusLabel_ = new QLabel;
  statusLabel_->setTextFormat(Qt::PlainText);
  statusLabel_->setWordWrap(true);
  spinner_ = new QProgressBar;
  spinner_->setRange(0, 0);
  spinner_->setFixedWidth(60);
  spinner_->setTextVisible(false);
  sendButton_ = new QPushButton;
  sendButton_->setDefault(true);
  sendButton_->setAutoDefault(true);
  row->addWidget(statusLabel_, 1);
  row->addWidget(spinner_);
  row->addWidget(sendButton_);
  layout->addLayout(row);

  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    // Typing a new message after a successful send brings the counter back.
    if (status_.kind == Status::Kind::sent && !editor_->toPlainText().isEmpty())
      status_ = {Status::Kind::idle, {}};
    refresh();
  });
  connect(email_, &QLineEdit::returnPressed, this, &FeedbackWindow::send);
  connect(sendButton_, &QPushButton::clicked, this, &FeedbackWindow::send);
  setFixedWidth(480);
  refresh();
}

FeedbackReport FeedbackWindow::report() const {
  return FeedbackReport::make(rawValue(ProductConfig::current().kind).toLower(), info_.version(),
                              info_.build().value_or(QString()), device_, editor_->toPlainText(),
                              email_->text());
}

bool FeedbackWindow::canSend() const {
  return status_.kind != Status::Kind::sending && report().isSendable();
}

QString FeedbackWindow::counterText() const {
  return QStringLiteral("%1 / %2")
      .arg(userPerceivedLength(editor_->toPlainText()))
      .arg(FeedbackReport::maxCharacters);
}

void FeedbackWindow::send() {
  const FeedbackReport sending = report();
  if (!sending.isSendable() || status_.kind == Status::Kind::sending) return;
  if (!service_) {
    setStatus(
        {Status::Kind::failed, kestrune::tr(QStringLiteral("feedback.failed"),
                                            kestrune::tr(QStringLiteral("feedback.no_endpoint"),
                                                         JsonFileStore::defaultPath()))});
    return;
  }
  setStatus({Status::Kind::sending, {}});
  // The window may be closed before the answer comes: only a live one is told.
  QPointer<FeedbackWindow> self(this);
  service_->send(sending, [self](FeedbackOutcome outcome) {
    if (!self) return;
    if (outcome) {
      self->editor_->clear();
      self->setStatus({Status::Kind::sent, {}});
    } else {
      self->setStatus({Status::Kind::failed, outcome.error().message()});
    }
  });
}

void FeedbackWindow::setStatus(Status status) {
  status_ = std::move(status);
  refresh();
}

void FeedbackWindow::refresh() {
  const bool sending = status_.kind == Status::Kind::sending;
  editor_->setEnabled(!sending);
  email_->setEnabled(!sending);
  sendButton_->setText(
      kestrune::tr(sending ? QStringLiteral("feedback.sending") : QStringLiteral("feedback.send")));
  sendButton_->setEnabled(canSend());
  // The status label keeps its place (empty while sending), so the button
  // keeps its size instead of taking the row.
  spinner_->setVisible(sending);
  QPalette palette = statusLabel_->palette();
  switch (status_.kind) {
    case Status::Kind::idle: {
      const bool over = userPerceivedLength(editor_->toPlainText()) > FeedbackReport::maxCharacters;
      statusLabel_->setText(counterText());
      palette.setColor(QPalette::WindowText,
                       over ? QColor(Qt::red) : palette.color(QPalette::PlaceholderText));
      break;
    }
    case Status::Kind::sending: statusLabel_->clear(); break;
    case Status::Kind::sent:
      statusLabel_->setText(kestrune::tr(QStringLiteral("feedback.sent")));
      palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
      break;
    case Status::Kind::failed:
      statusLabel_->setText(status_.message);
      palette.setColor(QPalette::WindowText, QColor(Qt::red));
      break;
  }
  statusLabel_->setPalette(palette);
}

}  // namespace kestrune
