#include "KestruneApp/preview/ThumbnailStore.h"

#include <QColorSpace>
#include <cstring>
#include <limits>
#include <utility>

#include "KestruneApp/platform/MemoryTrim.h"
#include "KestruneCore/engine/BackgroundTask.h"
#include "KestruneCore/queue/CompressionQueue.h"

namespace kestrune {

ThumbnailStore::Look thumbnailLook(const CompressionQueue& queue, const QueueItem& item) {
  if (queue.format() == OutputFormat::hevc) {
    return ThumbnailStore::Look::develop(item.adjustments, CompressionQueue::codec(item));
  }
  return ThumbnailStore::Look::asShot();
}

ThumbnailStore::ThumbnailStore(std::shared_ptr<PreviewEngine> engine, QObject* parent)
    : QObject(parent),
      engine_(std::move(engine)),
      clock_([] { return std::chrono::steady_clock::now(); }) {}

namespace {
constexpr qint64 kReleaseAfterBytes = qint64(16) * 1024 * 1024;
}  // namespace

ThumbnailStore::~ThumbnailStore() = default;

std::optional<qint64> ThumbnailStore::frame(const QUrl& clip) const {
  if (const auto it = frames_.constFind(clip); it != frames_.cend()) return *it;
  return std::nullopt;
}

void ThumbnailStore::request(const QueueItem& item, const Look& look) {
  if (!item.info) return;
  const QUrl url = item.source;
  const qint64 frame = qint64(item.info->frames / 2);
  lastRequested_[url] = ++requestCounter_;
  bool retrying = false;
  if (const auto it = wanted_.constFind(url); it != wanted_.cend() && *it == look) {
    // A failed render may be tried again once its pause is over.
    const auto failed = failedAt_.constFind(url);
    if (failed == failedAt_.cend() || inFlight_ == url || pending_.contains(url) ||
        clock_() - *failed < retryInterval) {
      return;
    }
    failedAt_.remove(url);
    rendered_.remove(url);
    retrying = true;
  } else {
    retrying = failedAt_.remove(url) > 0;
  }
  wanted_[url] = look;
  frames_[url] = frame;
  if (!(inFlight_ == url) && !pending_.contains(url)) pending_.append(url);
  pump();
  // Views wait for the picture again (after the work above: they may ask
  // again from their handlers).
  if (retrying) Q_EMIT imageChanged(url);
}

void ThumbnailStore::pump() {
  while (!inFlight_ && !pending_.isEmpty()) {
    const QUrl url = pending_.takeFirst();
    const auto wanted = wanted_.constFind(url);
    const auto frame = frames_.constFind(url);
    if (wanted == wanted_.cend() || frame == frames_.cend()) continue;
    if (const auto rendered = rendered_.constFind(url);
        rendered != rendered_.cend() && *rendered == *wanted) {
      continue;
    }
    inFlight_ = url;
    inFlightDropped_ = false;
    const Render render{url, *frame, *wanted};
    runInBackground(
        this,
        [engine = engine_, render]() -> std::optional<ThumbnailImage> {
          if (!engine) return std::nullopt;
          EngineResult<ThumbnailImage> reply;
          if (render.look.developed) {
            DevelopPreviewRequest request;
            request.clip = render.clip;
            request.codec = render.look.developed->codec;
            request.frame = render.frame;
            request.adjustments = render.look.developed->adjustments;
            request.crop = PreviewCrop::full();
            request.pixelWidth = pixelWidth;
            request.view709 = true;
            reply = engine->developFrame(request);
          } else {
            reply = engine->thumbnail(render.clip, render.frame, pixelWidth);
          }
          // Errors are not shown; the clip keeps its placeholder or old picture.
          if (!reply) return std::nullopt;
          return std::move(*reply);
        },
        [this, render](const std::optional<ThumbnailImage>& reply) { finish(render, reply); });
    return;
  }
}

void ThumbnailStore::finish(const Render& render, const std::optional<ThumbnailImage>& reply) {
  const QUrl& url = render.clip;
  const bool dropped = inFlightDropped_;
  inFlight_.reset();
  inFlightDropped_ = false;
  if (dropped) {
    // The clip left the queue while it rendered; if it came back, it renders
    // again from its file as it is now.
    if (wanted_.contains(url) && !pending_.contains(url)) pending_.append(url);
    pump();
    return;
  }
  bool failed = true;
  if (reply) {
    QImage image = picture(*reply);
    if (!image.isNull()) {
      failed = false;
      setImage(url, std::move(image));
    } else {
      removeImage(url);
    }
  }
  if (failed) {
    failedAt_[url] = clock_();
    // Views stop waiting and show the placeholder.
    Q_EMIT imageChanged(url);
  } else {
    failedAt_.remove(url);
  }
  rendered_[url] = render.look;
  if (const auto wanted = wanted_.constFind(url);
      wanted != wanted_.cend() && !(*wanted == render.look)) {
    pending_.append(url);
  }
  pump();
}

QImage ThumbnailStore::picture(const ThumbnailImage& reply) {
  if (reply.width <= 0 || reply.height <= 0) return {};
  // Sizes in 64 bits first: a hostile size must not wrap.
  constexpr qint64 limit = std::numeric_limits<int>::max() / 4;
  if (reply.width > limit || reply.height > limit) return {};
  const qint64 rowBytes = reply.width * 4;
  if (reply.height > std::numeric_limits<qint64>::max() / rowBytes) return {};
  if (rowBytes * reply.height != qint64(reply.rgba.size())) return {};
  QImage image(int(reply.width), int(reply.height), QImage::Format_RGBX8888);
  if (image.isNull()) return {};
  const auto* source = reinterpret_cast<const uchar*>(reply.rgba.constData());
  for (int y = 0; y < image.height(); ++y) {
    uchar* line = image.scanLine(y);
    std::memcpy(line, source + y * rowBytes, size_t(rowBytes));
    // The fourth byte is not alpha: the picture is opaque.
    for (qint64 x = 3; x < rowBytes; x += 4) line[x] = 0xff;
  }
  image.setColorSpace(QColorSpace::SRgb);
  return image;
}

void ThumbnailStore::setImage(const QUrl& clip, QImage image) {
  imageBytes_ -= images_.value(clip).sizeInBytes();
  imageBytes_ += image.sizeInBytes();
  images_.insert(clip, std::move(image));
  enforceCap(clip);
  Q_EMIT imageChanged(clip);
}

void ThumbnailStore::removeImage(const QUrl& clip) {
  const auto it = images_.find(clip);
  if (it == images_.end()) return;
  imageBytes_ -= it->sizeInBytes();
  images_.erase(it);
  Q_EMIT imageChanged(clip);
}

void ThumbnailStore::forget(const QUrl& clip) {
  removeImage(clip);
  wanted_.remove(clip);
  rendered_.remove(clip);
  frames_.remove(clip);
  lastRequested_.remove(clip);
  failedAt_.remove(clip);
}

void ThumbnailStore::enforceCap(const QUrl& keep) {
  while (imageBytes_ > byteCap_ && images_.size() > 1) {
    // The picture asked for longest ago goes first; a view that asks for it
    // again has it rendered again.
    std::optional<QUrl> oldest;
    quint64 oldestOrder = std::numeric_limits<quint64>::max();
    for (auto it = images_.cbegin(); it != images_.cend(); ++it) {
      if (it.key() == keep) continue;
      const quint64 order = lastRequested_.value(it.key(), 0);
      if (order < oldestOrder) {
        oldestOrder = order;
        oldest = it.key();
      }
    }
    if (!oldest) break;
    removeImage(*oldest);
    wanted_.remove(*oldest);
    rendered_.remove(*oldest);
  }
}

void ThumbnailStore::setByteCap(qint64 bytes) {
  byteCap_ = bytes;
  if (!images_.isEmpty()) enforceCap(QUrl());
}

void ThumbnailStore::retain(const QSet<QUrl>& queued) {
  QSet<QUrl> known;
  for (auto it = wanted_.cbegin(); it != wanted_.cend(); ++it) known.insert(it.key());
  for (auto it = images_.cbegin(); it != images_.cend(); ++it) known.insert(it.key());
  const qint64 bytesBefore = imageBytes_;
  for (const QUrl& url : std::as_const(known)) {
    if (queued.contains(url)) continue;
    forget(url);
    pending_.removeAll(url);
    if (inFlight_ == url) inFlightDropped_ = true;
  }
  // Pictures are large: hand their pages back once many have gone.
  if (bytesBefore - imageBytes_ >= kReleaseAfterBytes) MemoryTrim::releaseSoon();
}

void ThumbnailStore::follow(const CompressionQueue& queue) {
  disconnect(following_);
  // Only a removal can leave a thumbnail without its clip. The pictures go
  // once the operation is over: by then the views have let go of the rows,
  // so none asks for a removed clip again.
  following_ = connect(&queue, &CompressionQueue::itemsChanged, this,
                       [this, &queue](CompressionQueue::ItemChanges made) {
                         if (!made.testFlag(CompressionQueue::ItemChange::removed)) return;
                         QSet<QUrl> queued;
                         queued.reserve(queue.items().size());
                         for (const QueueItem& item : queue.items()) queued.insert(item.source);
                         retain(queued);
                       });
}

}  // namespace kestrune
