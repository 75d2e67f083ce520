// The pictures of the queue's clips: the middle frame of each clip, 640 px
// wide, rendered one at a time on a preview engine of its own (its own helper
// process), in the order they were asked for. Pictures follow the queue: a
// clip that leaves it loses its entry, and all pictures together stay under a
// byte cap. Main thread only; the engine call runs in the background.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "KestruneCore/clip/ClipCodec.h"
#include "KestruneCore/preview/PreviewEngine.h"
#include "KestruneCore/queue/QueueItem.h"
#include "KestruneCore/settings/ClipAdjustments.h"

namespace kestrune {

class CompressionQueue;

class ThumbnailStore : public QObject {
  Q_OBJECT
 public:
  // How a thumbnail is drawn: the clip's as-shot rendering, or the developed
  // frame with these adjustments for this codec.
  struct Look {
    struct Developed {
      ClipAdjustments adjustments;
      ClipCodec codec = ClipCodec::crm;
      friend bool operator==(const Developed&, const Developed&) = default;
    };

    std::optional<Developed> developed;  // none: as shot

    static Look asShot() { return {}; }
    static Look develop(ClipAdjustments adjustments, ClipCodec codec) {
      return {Developed{std::move(adjustments), codec}};
    }
    bool isAsShot() const { return !developed; }

    friend bool operator==(const Look&, const Look&) = default;
  };

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr qint64 pixelWidth = 640;
  static constexpr qint64 defaultByteCap = qint64(256) * 1024 * 1024;
  static constexpr std::chrono::seconds retryInterval{30};

  explicit ThumbnailStore(std::shared_ptr<PreviewEngine> engine, QObject* parent = nullptr);
  ~ThumbnailStore() override;

  // Asks for the item's picture in `look`. Nothing happens for an item
  // without clip information or for the look already wanted (unless its last
  // render failed at least `retryInterval` ago).
  void request(const QueueItem& item, const Look& look);

  // The picture of a clip; null when there is none (yet).
  QImage image(const QUrl& clip) const { return images_.value(clip); }
  bool hasImage(const QUrl& clip) const { return images_.contains(clip); }
  qsizetype imageCount() const { return images_.size(); }
  // Whether the clip's last render failed and no retry is on its way.
  bool hasFailed(const QUrl& clip) const { return failedAt_.contains(clip); }
  qint64 imageBytes() const { return imageBytes_; }

  // Drops everything about clips not in `queued`; called after each queue
  // operation that removed items (see follow).
  void retain(const QSet<QUrl>& queued);
  // Keeps the store to the queue's clips from now on.
  void follow(const CompressionQueue& queue);

  void setByteCap(qint64 bytes);
  void setClock(Clock clock) { clock_ = std::move(clock); }

  // For tests and benchmarks.
  std::optional<QUrl> inFlight() const { return inFlight_; }
  const QList<QUrl>& pending() const { return pending_; }
  std::optional<qint64> frame(const QUrl& clip) const;

  // The picture for a reply: one that owns its bytes, or null when the
  // reply's byte count does not match its size.
  static QImage picture(const ThumbnailImage& reply);

 Q_SIGNALS:
  // A clip's picture was set, replaced or removed, or its render failed or
  // is tried again.
  void imageChanged(const QUrl& clip);

 private:
  struct Render {
    QUrl clip;
    qint64 frame = 0;
    Look look;
  };

  void pump();
  void finish(const Render& render, const std::optional<ThumbnailImage>& reply);
  void setImage(const QUrl& clip, QImage image);
  void removeImage(const QUrl& clip);
  void forget(const QUrl& clip);
  void enforceCap(const QUrl& keep);

  std::shared_ptr<PreviewEngine> engine_;
  Clock clock_;
  qint64 byteCap_ = defaultByteCap;
  qint64 imageBytes_ = 0;
  quint64 requestCounter_ = 0;

  QHash<QUrl, QImage> images_;
  QHash<QUrl, Look> wanted_;
  QHash<QUrl, Look> rendered_;
  QHash<QUrl, qint64> frames_;
  QHash<QUrl, quint64> lastRequested_;  // request order, for the cap
  QHash<QUrl, std::chrono::steady_clock::time_point> failedAt_;
  QList<QUrl> pending_;
  std::optional<QUrl> inFlight_;
  bool inFlightDropped_ = false;  // its clip left the queue meanwhile
  QMetaObject::Connection following_;
};

// The look a queued item's thumbnail is wanted in: developed with the item's
// adjustments and codec while the batch writes H.265, else as shot.
ThumbnailStore::Look thumbnailLook(const CompressionQueue& queue, const QueueItem& item);

}  // namespace kestrune
