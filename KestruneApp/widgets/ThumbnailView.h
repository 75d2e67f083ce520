// The clip picture of a queue row or grid tile: a 16:9 frame holding the
// rendered thumbnail, a spinner while one is on its way, or a film
// placeholder, with the adjusted badge in its top-right corner. It keeps no
// state; the picture comes from the thumbnail store through the caller.
#pragma once

#include <QImage>
#include <QRectF>
#include <QWidget>
#include <functional>

#include "KestruneApp/preview/ThumbnailStore.h"
#include "KestruneCore/queue/QueueItem.h"

class QPainter;

namespace kestrune {

struct ThumbnailLook {
  bool hasInfo = false;                        // the clip has been probed
  QImage image;                                // the rendered thumbnail, if any
  bool hasStore = false;                       // a picture can still come
  bool renderFailed = false;                   // the last render failed (a retry may still come)
  bool adjusted = false;                       // the clip has H.265 adjustments
  double badgeSize = 9;                        // 9 in a list row, 14 in a grid tile
  std::optional<ThumbnailStore::Look> wanted;  // the look the picture is asked for in

  friend bool operator==(const ThumbnailLook& a, const ThumbnailLook& b) {
    // Pictures compare by identity: a new render is drawn again.
    return a.hasInfo == b.hasInfo && a.image.cacheKey() == b.image.cacheKey() &&
           a.hasStore == b.hasStore && a.renderFailed == b.renderFailed &&
           a.adjusted == b.adjusted && a.badgeSize == b.badgeSize && a.wanted == b.wanted;
  }
};

class ThumbnailView : public QWidget {
  Q_OBJECT
 public:
  enum class Content { picture, spinner, placeholder };

  explicit ThumbnailView(QWidget* parent = nullptr);

  void setLook(const ThumbnailLook& look);
  const ThumbnailLook& look() const { return look_; }
  // Called once when first shown, whenever the clip's probed state changes
  // and whenever the wanted look changes.
  void setRequest(std::function<void()> request) { request_ = std::move(request); }

  // What the frame shows for a look.
  static Content content(const ThumbnailLook& look);
  // The spinner turns with the clock: views showing one repaint it every
  // `kSpinnerTick` ms, with nothing to keep per view.
  static constexpr int kSpinnerTick = 80;
  // The 16:9 frame fitted and centred in `bounds`.
  static QRectF frame(const QRectF& bounds);
  // Draws the frame into `bounds` (used by the list rows, which paint).
  static void paint(QPainter& painter, const QRectF& bounds, const ThumbnailLook& look,
                    const QPalette& palette);

  QSize sizeHint() const override { return {64, 36}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  ThumbnailLook look_;
  std::function<void()> request_;
  bool shown_ = false;
};

}  // namespace kestrune
