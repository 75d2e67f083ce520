// A row of joined, checkable tool buttons of which at most one is selected.
// "Nothing selected" is a real state (a manual amount selects no preset):
// setSelectedIndex(-1) clears the selection, which a plain exclusive button
// group cannot do. Clicking the selected segment keeps it selected.
#pragma once

#include <QIcon>
#include <QList>
#include <QString>
#include <QWidget>

class QButtonGroup;
class QToolButton;

namespace kestrune {

class SegmentedControl : public QWidget {
  Q_OBJECT
 public:
  explicit SegmentedControl(QWidget* parent = nullptr);

  // Appends a segment; returns its index. Texts are shown as given.
  int addSegment(const QString& text, const QIcon& icon = {}, const QString& toolTip = {});
  int count() const { return static_cast<int>(buttons_.size()); }
  QToolButton* button(int index) const;

  // -1 while nothing is selected.
  int selectedIndex() const;
  // -1 (or any index out of range) clears. Emits no segmentClicked.
  void setSelectedIndex(int index);

  void setSegmentEnabled(int index, bool enabled);
  void setSegmentText(int index, const QString& text);
  void setSegmentToolTip(int index, const QString& toolTip);

 Q_SIGNALS:
  // The user clicked a segment (also the one already selected).
  void segmentClicked(int index);
  // The selection changed, by the user or by setSelectedIndex.
  void selectedIndexChanged(int index);

 private:
  void updateSegmentShapes();
  QButtonGroup* group_;
  QList<QToolButton*> buttons_;
  int lastSelected_ = -1;
};

}  // namespace kestrune
