// The queue as a list: a header of column titles over one painted row per
// item, only the visible rows drawn. Selection, hover tools, the context
// menu and the drag to reorder are the queue views' shared rules
// (QueueItemView); the list adds its columns, the header and the rows' fade.
#pragma once

#include <QHash>
#include <QList>
#include <QTimer>
#include <QUuid>
#include <QVariantAnimation>
#include <climits>
#include <optional>

#include "KestruneApp/widgets/QueueItemView.h"
#include "KestruneApp/widgets/QueueRow.h"
#include "KestruneCore/queue/FileNameFormat.h"

namespace kestrune {

class QueueList : public QueueItemView<QueueRow> {
  Q_OBJECT

 public:
  static constexpr int kPitch = QueueRow::kHeight;
  static constexpr int kInset = 8;     // rows' container padding, left and right
  static constexpr int kTopInset = 4;  // and top and bottom

  QueueList(CompressionQueue& queue, QueueListModel& model, QueueSelection& selection,
            QWidget* parent = nullptr);

  // --- Rules, pure -----------------------------------------------------
  // Where a drag from `from` ends: rows passed, halves away from zero, clamped.
  static int dragTarget(int from, double translation, int count);
  // The vertical offset of the row at `index` while a drag from `from` to `target` goes on.
  static double dodge(int index, int from, int target, double translation);

  // --- State, for the window and tests --------------------------------
  const QList<QueueRow>& rows() const { return cells_; }
  bool compact() const;
  // Where a row sits in the viewport when nothing is dragged.
  QRect rowRect(int row) const;
  // Scrolls as little as needed to show the row.
  void scrollToRow(int row);
  // Asks the store for the pictures of the rows in view.
  void requestVisibleThumbnails() { requestVisible(); }
  // Rows repainted since the last call (for the repaint-one-row rule).
  QList<int> takeRepaintedRows() { return takeRepainted(); }

  // While the name format is typed: the rows in view show the names it
  // gives, as first candidates (no -2 suffix, no look at the disk); every
  // output is planned again when the queue takes the format. None: the
  // planned outputs again.
  void setNameDraft(std::optional<FileNameFormat> draft);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

  QueueRow buildCell(int index) const override;
  QRectF slotOf(int index) const override { return rowRect(index); }
  int indexAt(const QPointF& viewportPoint) const override;
  Part partAt(int index, const QPointF& viewportPoint) const override;
  QString toolTipAt(int index, const QPointF& viewportPoint) const override;
  QRect repaintRect(const QueueRow& row, int index) const override { return paintedRect(row); }
  QRect changedRect(const QueueRow& before, const QueueRow& after, int index) const override;
  int dropIndex(int from, double translation) const override;
  double slotDistance(int from, int to) const override { return double(to - from) * kPitch; }
  double dragOffset(QPointF moved) const override { return moved.y(); }
  std::pair<int, int> visibleRange() const override;
  void rowsReset() override;
  void hoverMoved(const std::optional<QUuid>& from, const std::optional<QUuid>& to) override;

 private:
  class Header;

  QRect paintedRect(const QueueRow& row) const;
  void updateScrollRange();

  QTimer* spinner_ = nullptr;  // repaints while a row waits for its picture
  Header* header_;
  // Hover tools fade in on the row entered and out on the row left (0.15 s).
  QVariantAnimation* hoverFade_;
  std::optional<QUuid> hoverLeaving_;
  double toolsShown(const QueueRow& row) const;
  // The planned output of each item, while outputs go beside the originals.
  QHash<QUuid, QUrl> outputs_;
  QTimer* outputsTimer_;
  static constexpr int kReplanMs = 200;
  // The first row an item change reached since the last plan: the queue
  // plans the items before it again only when its settings change, so their
  // outputs stay as they were.
  int replanFrom_ = INT_MAX;
  void noteChangedRow(qsizetype row);
  // Repaints every cell, or only the rows whose planned output moved.
  void planOutputs(bool everyCell);
  std::optional<FileNameFormat> nameDraft_;
  std::optional<QUrl> draftOutput(const QueueItem& item, int index) const;
  void refreshVisible();
};

}  // namespace kestrune
