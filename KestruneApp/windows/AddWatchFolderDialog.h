// Creates one watch folder: the folder to watch, the output folder, the
// quiet time, the check interval and (for H.265) the curve. Format, amount,
// resolution and bit rate are copied from the main window's settings at the
// moment of adding. A window-modal dialog opened with open().
#pragma once

#include <QDialog>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <optional>

#include "KestruneApp/models/WatchDraft.h"
#include "KestruneApp/widgets/CommitSpinBox.h"
#include "KestruneCore/settings/DevelopSetting.h"
#include "KestruneCore/watch/WatchFolder.h"

class QComboBox;
class QFileDialog;
class QFormLayout;
class QLabel;
class QPushButton;
class QSpinBox;

namespace kestrune {

class CompressionQueue;

class AddWatchFolderDialog : public QDialog {
  Q_OBJECT

 public:
  using OnAdd = std::function<void(const WatchFolder&)>;
  AddWatchFolderDialog(WatchDraft& draft, CompressionQueue& queue, OnAdd onAdd, QWidget* parent);

  // The summary of the queue's settings as they stand.
  QString summary() const;
  // The new folder from the draft and the queue's settings now; none
  // without both folders.
  std::optional<WatchFolder> makeFolder() const;
  void add();

  // The picker for one of the two folders, opened with open().
  QFileDialog* chooseFolder(bool forOutput);
  void setFolder(const QUrl& url);
  void setOutputFolder(const QUrl& url);

  QPushButton* addButton() const { return addButton_; }
  QComboBox* curvePicker() const { return curve_; }
  QSpinBox* quietStepper() const { return quiet_; }
  QSpinBox* scanStepper() const { return scan_; }
  QLabel* scanValueLabel() const { return scanValue_; }
  QLabel* folderPath() const { return folderPath_; }
  QLabel* outputPath() const { return outputPath_; }
  QLabel* summaryLabel() const { return summary_; }
  QWidget* curveRow() const { return curveRow_; }

 private:
  void addFolderRow(const QString& labelKey, const QString& helpKey, QLabel*& path, bool forOutput);
  void addSummaryRow();
  void addCurveRow();
  void addStepperRows();
  void addStepperRow(CommitSpinBox*& box, QLabel*& value, int low, int high, int step,
                     const QString& labelKey, const QString& helpKey);
  QLayout* makeButtonRow();
  void refresh();

  WatchDraft& draft_;
  CompressionQueue& queue_;
  OnAdd onAdd_;
  QFormLayout* form_ = nullptr;
  QLabel* folderPath_ = nullptr;
  QLabel* outputPath_ = nullptr;
  QLabel* summary_ = nullptr;
  QWidget* curveRow_ = nullptr;
  QComboBox* curve_ = nullptr;
  CommitSpinBox* quiet_ = nullptr;
  QLabel* quietValue_ = nullptr;
  CommitSpinBox* scan_ = nullptr;
  QLabel* scanValue_ = nullptr;
  QPushButton* addButton_ = nullptr;
  QPointer<QFileDialog> picker_;
  bool refreshing_ = false;
};

}  // namespace kestrune
