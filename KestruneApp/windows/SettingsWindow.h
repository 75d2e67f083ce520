// Settings: language, engine priority, queue layout and timecode on the
// General tab; watch-folder defaults and the background options on the Watch
// Folders tab. Every control writes through at once.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "KestruneApp/widgets/CommitSpinBox.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QRadioButton;
class QSpinBox;
class QTabWidget;

namespace kestrune {

class AppPreferences;
class AppLanguage;
class ViewSettings;
class WatchManager;

class SettingsWindow : public QWidget {
  Q_OBJECT

 public:
  enum class Tab { general, watch };
  // `syncLoginItem(active)` keeps the login item in step; `trayAvailable`
  // decides whether the background start can take effect at all.
  SettingsWindow(AppPreferences& preferences, AppLanguage& language, ViewSettings& viewSettings,
                 WatchManager* watch, std::function<void(bool active)> syncLoginItem,
                 bool trayAvailable, Tab tab = Tab::general, QWidget* parent = nullptr);

  QTabWidget* tabs() const { return tabs_; }
  QComboBox* languagePicker() const { return language_; }
  QRadioButton* fullSpeedButton() const { return fullSpeed_; }
  QRadioButton* responsiveButton() const { return responsive_; }
  QComboBox* layoutPicker() const { return layout_; }
  QCheckBox* timecodeToggle() const { return timecode_; }
  QSpinBox* quietStepper() const { return quiet_; }
  QSpinBox* scanStepper() const { return scan_; }
  QCheckBox* launchAtLoginToggle() const { return launchAtLogin_; }
  QCheckBox* backgroundStartToggle() const { return backgroundStart_; }
  QCheckBox* notifyToggle() const { return notify_; }
  // The text beside a background switch (wrapped, so it is never cut).
  QLabel* toggleText(QCheckBox* toggle) const;

 private:
  QWidget* generalTab();
  QWidget* watchTab();
  void refresh();

  AppPreferences& preferences_;
  AppLanguage& language_model_;
  ViewSettings& viewSettings_;
  QPointer<WatchManager> watch_;
  std::function<void(bool)> syncLoginItem_;
  const bool trayAvailable_;

  QTabWidget* tabs_ = nullptr;
  QComboBox* language_ = nullptr;
  QRadioButton* responsive_ = nullptr;
  QRadioButton* fullSpeed_ = nullptr;
  QComboBox* layout_ = nullptr;
  QCheckBox* timecode_ = nullptr;
  CommitSpinBox* quiet_ = nullptr;
  CommitSpinBox* scan_ = nullptr;
  QCheckBox* launchAtLogin_ = nullptr;
  QCheckBox* backgroundStart_ = nullptr;
  QWidget* backgroundStartRow_ = nullptr;
  QCheckBox* notify_ = nullptr;
  bool refreshing_ = false;
};

}  // namespace kestrune
