// Feedback: a message of at most 4000 characters and an optional e-mail,
// sent to the configured endpoint. A send in flight never touches a window
// that has been closed meanwhile.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

#include "KestruneApp/models/AppInfo.h"
#include "KestruneCore/feedback/Feedback.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace kestrune {

class FeedbackWindow : public QWidget {
  Q_OBJECT

 public:
  struct Status {
    enum class Kind { idle, sending, sent, failed };
    Kind kind = Kind::idle;
    QString message;  // failed only
    friend bool operator==(const Status&, const Status&) = default;
  };

  // `service` null: no endpoint is configured, and a send fails saying so.
  FeedbackWindow(std::shared_ptr<const FeedbackService> service, AppInfo info, QString device,
                 QWidget* parent = nullptr);

  FeedbackReport report() const;
  const Status& status() const { return status_; }
  bool canSend() const;
  QString counterText() const;
  void send();

  QPlainTextEdit* editor() const { return editor_; }
  QLineEdit* emailField() const { return email_; }
  QPushButton* sendButton() const { return sendButton_; }
  QLabel* statusLabel() const { return statusLabel_; }

 private:
  void setStatus(Status status);
  void refresh();

  std::shared_ptr<const FeedbackService> service_;
  AppInfo info_;
  QString device_;
  Status status_;
  QPlainTextEdit* editor_ = nullptr;
  QLineEdit* email_ = nullptr;
  QPushButton* sendButton_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QProgressBar* spinner_ = nullptr;
};

}  // namespace kestrune
