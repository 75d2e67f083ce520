// The host of the develop player for one queue item, in the main window and
// in a per-clip preview window. It owns the player model, builds it when
// first shown and whenever the item's source changes (carrying zoom, View
// Assist and view size over), and binds the player's adjustments to the
// queue item: reads find the item by id, writes go to
// CompressionQueue::setAdjustments. A model it replaces or drops is detached
// first, so an abandoned clip sends no more work to the shared helper.
#pragma once

#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "KestruneApp/models/QueueItemAdjustments.h"
#include "KestruneApp/preview/DevelopPreviewModel.h"
#include "KestruneApp/windows/DevelopPreviewView.h"
#include "KestruneCore/queue/QueueItem.h"

namespace kestrune {

class CompressionQueue;
class ViewSettings;

class InlineDevelopPreview : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    CompressionQueue* queue = nullptr;
    std::shared_ptr<PreviewEngine> engine;
    QueueItem item;
    std::optional<DevelopNavigation> navigation;
    std::function<void()> onClose;
    QString closeIcon = QStringLiteral("list.bullet");
    std::function<void()> openInWindow;
    std::function<void(OutputFormat)> onSwitchMode;
    bool embedded = true;
    std::function<void()> onApply;
    ViewSettings* viewSettings = nullptr;
    MonotonicClock clock;  // tests drive their own
  };

  explicit InlineDevelopPreview(Inputs inputs, QWidget* parent = nullptr);
  ~InlineDevelopPreview() override;

  // Another item (or the same one again) and its navigation; a new source
  // builds a new model, the same source keeps the model and its frame.
  void setItem(const QueueItem& item, std::optional<DevelopNavigation> navigation);

  DevelopPreviewModel* model() const { return model_; }
  DevelopPreviewView* view() const { return view_; }
  QueueItemAdjustments* adjustments() const { return adjustments_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();

  Inputs inputs_;
  QueueItemAdjustments* adjustments_;
  QPointer<DevelopPreviewModel> model_;
  QPointer<DevelopPreviewView> view_;
};

}  // namespace kestrune
