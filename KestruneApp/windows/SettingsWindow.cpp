#include "KestruneApp/windows/SettingsWindow.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QLabel>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/settings/RawEnum.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/watch/WatchManager.h"

namespace kestrune {

namespace {

QLabel* helpText(const QString& text) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setText(text);
  label->setForegroundRole(QPalette::PlaceholderText);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.92);
  label->setFont(font);
  return label;
}

// "30 s" / "30 秒" after the number, from the text table's format.
void setSecondsSuffix(QSpinBox* box) {
  const QString format = kestrune::tr(QStringLiteral("prefs.seconds"), QStringLiteral("\x01"));
  const qsizetype at = format.indexOf(u'\x01');
  box->setPrefix(format.left(at));
  box->setSuffix(format.mid(at + 1));
}

// A check box's text as a wrapped label beside it: a check box cuts a long
// text at the window's fixed width. A click on the text toggles the box.
class ToggleText : public QLabel {
 public:
  ToggleText(const QString& text, QCheckBox* box) : box_(box) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(text);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    if (box_ && box_->isEnabled() && rect().contains(event->position().toPoint())) box_->click();
  }

 private:
  QCheckBox* box_;
};

// The check box carries the text as its accessible name only.
QWidget* toggleRow(QCheckBox* box, const QString& text) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  box->setAccessibleName(text);
  auto* label = new ToggleText(text, box);
  label->setObjectName(QStringLiteral("toggleText"));
  layout->addWidget(box, 0, Qt::AlignTop);
  layout->addWidget(label, 1);
  return row;
}

}  // namespace

SettingsWindow::SettingsWindow(AppPreferences& preferences, AppLanguage& language,
                               ViewSettings& viewSettings, WatchManager* watch,
                               std::function<void(bool)> syncLoginItem, bool trayAvailable, Tab tab,
                               QWidget* parent)
    : QWidget(parent),
      preferences_(preferences),
      language_model_(language),
      viewSettings_(viewSettings),
      watch_(watch),
      syncLoginItem_(std::move(syncLoginItem)),
      trayAvailable_(trayAvailable) {
  setWindowTitle(PlainText::windowTitle(kestrune::tr(QStringLiteral("prefs.title"))));
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget;
  tabs_->addTab(generalTab(), symbol(QStringLiteral("gearshape")),
                kestrune::tr(QStringLiteral("prefs.general")));
  tabs_->addTab(watchTab(), symbol(QStringLiteral("folder.badge.gearshape")),
                kestrune::tr(QStringLiteral("watch.window_title")));
  tabs_->setCurrentIndex(tab == Tab::general ? 0 : 1);
  layout->addWidget(tabs_);
  setFixedWidth(520);

  // The stored values can change elsewhere (the main window's layout picker,
  // the Language menu): the controls follow.
  connect(&preferences_, &AppPreferences::fullSpeedChanged, this, &SettingsWindow::refresh);
  connect(&preferences_, &AppPreferences::launchAtLoginChanged, this, &SettingsWindow::refresh);
  connect(&preferences_, &AppPreferences::hideDockAtLoginChanged, this, &SettingsWindow::refresh);
  connect(&preferences_, &AppPreferences::notifyFailuresChanged, this, &SettingsWindow::refresh);
  connect(&preferences_, &AppPreferences::defaultQuietSecondsChanged, this,
          &SettingsWindow::refresh);
  connect(&preferences_, &AppPreferences::defaultScanSecondsChanged, this,
          &SettingsWindow::refresh);
  connect(&viewSettings_, &ViewSettings::layoutChanged, this, &SettingsWindow::refresh);
  connect(&viewSettings_, &ViewSettings::showsTimecodeChanged, this, &SettingsWindow::refresh);
  connect(&language_model_, &AppLanguage::choiceChanged, this, &SettingsWindow::refresh);
  refresh();
}

QWidget* SettingsWindow::generalTab() {
  auto* page = new QWidget;
  auto* form = new QFormLayout(page);

  language_ = new QComboBox;
  for (AppLanguage::Choice choice : EnumCases<AppLanguage::Choice>::values)
    language_->addItem(menuTitle(choice), QVariant::fromValue(int(choice)));
  // Choosing the language already in force still writes it.
  connect(language_, &QComboBox::activated, this, [this](int index) {
    language_model_.setChoice(AppLanguage::Choice(language_->itemData(index).toInt()));
  });
  form->addRow(kestrune::tr(QStringLiteral("queue.language")), language_);

  responsive_ = new QRadioButton(
      PlainText::actionText(kestrune::tr(QStringLiteral("prefs.priority_responsive"))));
  fullSpeed_ = new QRadioButton(
      PlainText::actionText(kestrune::tr(QStringLiteral("prefs.priority_full_speed"))));
  auto* group = new QButtonGroup(page);
  group->addButton(responsive_);
  group->addButton(fullSpeed_);
  auto* priority = new QVBoxLayout;
  priority->addWidget(responsive_);
  priority->addWidget(fullSpeed_);
  connect(fullSpeed_, &QRadioButton::toggled, this, [this](bool on) {
    if (!refreshing_) preferences_.setFullSpeed(on);
  });
  form->addRow(kestrune::tr(QStringLiteral("prefs.priority")), priority);
  form->addRow(helpText(kestrune::tr(QStringLiteral("prefs.priority_help"))));

  layout_ = new QComboBox;
  layout_->addItem(kestrune::tr(QStringLiteral("queue.list")), int(QueueLayout::list));
  layout_->addItem(kestrune::tr(QStringLiteral("queue.thumbnails")), int(QueueLayout::grid));
  connect(layout_, &QComboBox::activated, this, [this](int index) {
    viewSettings_.setLayout(QueueLayout(layout_->itemData(index).toInt()));
  });
  form->addRow(kestrune::tr(QStringLiteral("queue.layout")), layout_);

  timecode_ =
      new QCheckBox(PlainText::actionText(kestrune::tr(QStringLiteral("prefs.show_timecode"))));
  connect(timecode_, &QCheckBox::toggled, this, [this](bool on) {
    if (!refreshing_) viewSettings_.setShowsTimecode(on);
  });
  form->addRow(timecode_);
  return page;
}

QWidget* SettingsWindow::watchTab() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);

  auto* defaults = new QGroupBox(kestrune::tr(QStringLiteral("prefs.watch_defaults")));
  auto* defaultsForm = new QFormLayout(defaults);
  quiet_ = new CommitSpinBox;
  quiet_->setRange(AppPreferences::quietRange.lower, AppPreferences::quietRange.upper);
  quiet_->setSingleStep(AppPreferences::quietStep);
  quiet_->setToolTip(PlainText::toolTip(kestrune::tr(QStringLiteral("prefs.quiet_seconds_help"))));
  setSecondsSuffix(quiet_);
  // Taken when the edit ends, then rounded once; the box shows what was
  // stored even when rounding left the stored value as it was.
  connect(quiet_, &QSpinBox::valueChanged, this, [this](int value) {
    if (refreshing_) return;
    preferences_.setDefaultQuietSeconds(value);
    refresh();
  });
  defaultsForm->addRow(kestrune::tr(QStringLiteral("prefs.quiet_seconds")), quiet_);
  scan_ = new CommitSpinBox;
  scan_->setRange(AppPreferences::scanRange.lower, AppPreferences::scanRange.upper);
  scan_->setToolTip(PlainText::toolTip(kestrune::tr(QStringLiteral("prefs.scan_seconds_help"))));
  setSecondsSuffix(scan_);
  connect(scan_, &QSpinBox::valueChanged, this, [this](int value) {
    if (refreshing_) return;
    preferences_.setDefaultScanSeconds(value);
    refresh();
  });
  defaultsForm->addRow(kestrune::tr(QStringLiteral("prefs.scan_seconds")), scan_);
  defaultsForm->addRow(helpText(kestrune::tr(QStringLiteral("prefs.watch_defaults_help"))));
  layout->addWidget(defaults);

  auto* background = new QGroupBox(kestrune::tr(QStringLiteral("prefs.background")));
  auto* backgroundLayout = new QVBoxLayout(background);
  launchAtLogin_ = new QCheckBox;
  connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
    if (refreshing_) return;
    preferences_.setLaunchAtLogin(on);
    if (syncLoginItem_) syncLoginItem_(on && watch_ && watch_->isActive());
  });
  backgroundStart_ = new QCheckBox;
  connect(backgroundStart_, &QCheckBox::toggled, this, [this](bool on) {
    if (!refreshing_) preferences_.setHideDockAtLogin(on);
  });
  notify_ = new QCheckBox;
  connect(notify_, &QCheckBox::toggled, this, [this](bool on) {
    if (!refreshing_) preferences_.setNotifyFailures(on);
  });
  backgroundLayout->addWidget(
      toggleRow(launchAtLogin_, kestrune::tr(QStringLiteral("prefs.launch_at_login"))));
  backgroundStartRow_ =
      toggleRow(backgroundStart_, kestrune::tr(QStringLiteral("prefs.hide_dock_at_login")));
  if (!trayAvailable_) {
    const QString why = PlainText::toolTip(kestrune::tr(QStringLiteral("prefs.hide_dock_no_tray")));
    backgroundStartRow_->setToolTip(why);
    backgroundStart_->setToolTip(why);
    toggleText(backgroundStart_)->setToolTip(why);
  }
  backgroundLayout->addWidget(backgroundStartRow_);
  backgroundLayout->addWidget(
      toggleRow(notify_, kestrune::tr(QStringLiteral("prefs.notify_failures"))));
  layout->addWidget(background);
  layout->addStretch();
  return page;
}

QLabel* SettingsWindow::toggleText(QCheckBox* toggle) const {
  QWidget* row = toggle ? toggle->parentWidget() : nullptr;
  return row ? row->findChild<QLabel*>(QStringLiteral("toggleText")) : nullptr;
}

void SettingsWindow::refresh() {
  refreshing_ = true;
  language_->setCurrentIndex(language_->findData(int(language_model_.choice())));
  (preferences_.fullSpeed() ? fullSpeed_ : responsive_)->setChecked(true);
  layout_->setCurrentIndex(layout_->findData(int(viewSettings_.layout())));
  timecode_->setChecked(viewSettings_.showsTimecode());
  quiet_->showValue(preferences_.defaultQuietSeconds());
  scan_->showValue(preferences_.defaultScanSeconds());
  launchAtLogin_->setChecked(preferences_.launchAtLogin());
  backgroundStart_->setChecked(preferences_.hideDockAtLogin());
  // Off with launch at login, and where no tray could hold the application.
  backgroundStartRow_->setEnabled(preferences_.launchAtLogin() && trayAvailable_);
  notify_->setChecked(preferences_.notifyFailures());
  refreshing_ = false;
}

}  // namespace kestrune
