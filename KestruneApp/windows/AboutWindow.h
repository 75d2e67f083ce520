// About: the icon, name, version, description, third-party notices and the
// licence, agreement and feedback buttons. Sized to its content.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "KestruneApp/models/AppInfo.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kestrune {

class EngineVersion;

class AboutWindow : public QWidget {
  Q_OBJECT

 public:
  using OpenFeedback = std::function<void()>;
  using OpenPath = std::function<void(const QString& path)>;

  // `engineVersion` may be null (no engine): its line then reads a dash.
  AboutWindow(AppInfo info, EngineVersion* engineVersion, OpenFeedback openFeedback,
              OpenPath openPath, QWidget* parent = nullptr);

  QString versionLine() const;
  QString engineLine() const;
  QPushButton* licensesButton() const { return licenses_; }
  QPushButton* eulaButton() const { return eula_; }
  QPushButton* feedbackButton() const { return feedback_; }

 private:
  // The window in named steps, top to bottom.
  void buildHeader(QVBoxLayout* layout);
  QVBoxLayout* buildNotices();
  QHBoxLayout* buildButtons(OpenFeedback openFeedback, OpenPath openPath);
  void updateEngineLine();

  AppInfo info_;
  QPointer<EngineVersion> engineVersion_;
  QLabel* engineLabel_ = nullptr;
  QPushButton* licenses_ = nullptr;
  QPushButton* eula_ = nullptr;
  QPushButton* feedback_ = nullptr;
};

}  // namespace kestrune
