// The main window's top row: output format, amount or bit rate, output
// location and Delete Originals. Every control reads the queue and writes a
// change into it at once; the bar keeps no copy of the settings. The one
// exception is the name format while it is typed: writing it re-plans every
// output of the queue, so the field writes it once, when the edit ends.
#pragma once

#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <optional>

#include "KestruneCore/queue/FileNameFormat.h"
#include "KestruneCore/queue/OutputPlanner.h"
#include "KestruneCore/settings/DevelopSetting.h"
#include "KestruneCore/settings/ProductConfig.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace kestrune {

class BppSlider;
class CompressionQueue;
class DevelopSettingsRow;
class FileNameFormatHelp;
class Popover;
class SegmentedControl;

// The location picker's value, one per kind of OutputLocation.
enum class OutputMode { subfolder, sameFolder, fixedFolder };
OutputMode outputMode(const OutputLocation& location);

// The bar's decisions and computed texts, apart from any widget.
namespace SettingsBarRules {

// The narrowest width at which the bar fits in one row: a base by language
// and format, plus what the location's own controls need.
double oneRowWidth(bool english, OutputFormat format, OutputMode mode);
bool usesOneRow(double availableWidth, bool english, OutputFormat format, OutputMode mode);

// The clip the name examples are built from while the queue is empty: a
// camera name with the edition's own extension ("/A001_C001.CRM" for the CRM
// edition), so the example's extension is one the user will really get.
QUrl emptyQueueSource(const ProductConfig& edition);

struct ExampleSource {
  QUrl url;
  QDateTime date;
};
// The first queued clip (probed or not) with its date, else the empty-queue
// source at `now`.
ExampleSource exampleSource(CompressionQueue& queue, const ProductConfig& edition,
                            const QDateTime& now);
// The file name the queue's name format (or `format`) gives for the example
// (counter 1).
QString exampleName(const CompressionQueue& queue, const ExampleSource& source);
QString exampleName(const CompressionQueue& queue, const ExampleSource& source,
                    const FileNameFormat& format);

// The help texts that explain the current choice.
QString formatExplanation(OutputFormat format, ProductKind edition);
QString presetExplanation(const CompressionQueue& queue, AmountUnit unit);
QString outputExplanation(const CompressionQueue& queue, const QString& exampleName);

}  // namespace SettingsBarRules

class SettingsBar : public QWidget {
  Q_OBJECT

 public:
  // Asks for a folder, then calls `done` with it, or with nothing when the
  // user cancels. May return before `done` runs (the dialog is window modal).
  using FolderChooser = std::function<void(QWidget* parent, const QUrl& start,
                                           std::function<void(std::optional<QUrl>)> done)>;

  explicit SettingsBar(CompressionQueue& queue, QWidget* parent = nullptr);
  ~SettingsBar() override;

  // The items selected in the main window; only the amount slider and the
  // amount text read them.
  void setSelection(const QSet<QUuid>& selection);
  const QSet<QUuid>& selection() const { return selection_; }

  // The width the window gives the bar (its top row less the layout picker's
  // allowance), which the one-row rule reads; unset: the bar's own width.
  void setAvailableWidth(std::optional<double> width);

  // One row from oneRowWidth() on, else two; decided from the available width.
  // Where the controls in the current font need more than that width, the
  // bar wraps from oneRowNeed() instead, so nothing is cut off.
  bool isOneRow() const { return oneRow_; }
  double oneRowWidth() const;
  double oneRowNeed() const;

  // Runs the folder dialog: a confirmed folder becomes the fixed output
  // folder; cancelling changes nothing.
  void chooseFolder();
  // Tests replace the dialog.
  void setFolderChooser(FolderChooser chooser);

  // The example the name texts are built from (now for an empty queue).
  SettingsBarRules::ExampleSource exampleSource() const;

  // The name format being typed and not yet written to the queue; none
  // outside an edit.
  const std::optional<FileNameFormat>& nameDraft() const { return nameDraft_; }
  // Ends the typing: writes the format typed to the queue (once), if any.
  // Return, Tab, a click elsewhere, leaving or closing the window and
  // opening the codes all end it.
  void commitNameFormat();
  // Ends the typing without writing: the field shows the queue's format
  // again. A quit or a rebuild ends it so (Escape leaves the typing alone,
  // unstored), before the window's end would write it.
  void revertNameFormat();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // --- Parts, for tests and screenshots -------------------------------------
  SegmentedControl* formatPicker() const { return formatPicker_; }
  SegmentedControl* amountPicker() const { return amountPicker_; }
  BppSlider* slider() const { return slider_; }
  QLabel* amountText() const { return amountText_; }
  DevelopSettingsRow* developRow() const { return developRow_; }
  SegmentedControl* resolutionPicker() const { return resolutionPicker_; }
  SegmentedControl* locationPicker() const { return locationPicker_; }
  QLineEdit* nameField() const { return nameField_; }
  QToolButton* codesButton() const { return codesButton_; }
  QToolButton* folderButton() const { return folderButton_; }
  QCheckBox* deleteOriginalsSwitch() const { return deleteOriginals_; }
  // The codes popover while it is open.
  Popover* formatHelpPopover() const;
  FileNameFormatHelp* formatHelp() const;
  void toggleFormatHelp();

 Q_SIGNALS:
  // The format being typed changed, or the typing ended (nameDraft() is none).
  void nameDraftChanged();

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void buildFormatGroup();
  void buildOutputGroup();
  void refresh();
  void refreshAmount();
  void refreshRows();
  // The name field's text and the texts built from the example name.
  void refreshName(const QString& example);
  void scheduleItemsRefresh();
  void chooseLocation(int segment);

  CompressionQueue& queue_;
  ProductConfig edition_;
  QSet<QUuid> selection_;
  bool oneRow_ = true;
  std::optional<double> availableWidth_;
  bool itemsRefreshPending_ = false;
  FolderChooser chooser_;
  std::optional<FileNameFormat> nameDraft_;

  QWidget* row1_ = nullptr;
  QWidget* row2_ = nullptr;
  QWidget* formatGroup_ = nullptr;
  QWidget* outputGroup_ = nullptr;
  SegmentedControl* formatPicker_ = nullptr;
  SegmentedControl* amountPicker_ = nullptr;
  BppSlider* slider_ = nullptr;
  QLabel* amountText_ = nullptr;
  DevelopSettingsRow* developRow_ = nullptr;
  SegmentedControl* resolutionPicker_ = nullptr;
  SegmentedControl* locationPicker_ = nullptr;
  QLineEdit* nameField_ = nullptr;
  QToolButton* codesButton_ = nullptr;
  QToolButton* folderButton_ = nullptr;
  QCheckBox* deleteOriginals_ = nullptr;
  QPointer<Popover> popover_;
  bool choosingFolder_ = false;
};

}  // namespace kestrune
