#include "KestruneCore/queue/QueueItem.h"

#include "KestruneCore/text/Localization.h"

namespace kestrune {

std::optional<TranscodeProgress> QueueItem::State::progress() const {
  if (const auto* r = std::get_if<Running>(&value_)) return r->progress;
  return std::nullopt;
}

std::optional<TranscodeResult> QueueItem::State::result() const {
  if (const auto* d = std::get_if<Done>(&value_)) return d->result;
  return std::nullopt;
}

std::optional<QString> QueueItem::State::message() const {
  if (const auto* f = std::get_if<Failed>(&value_)) return f->message;
  return std::nullopt;
}

bool QueueItem::State::triedAgain() const {
  const auto* f = std::get_if<Failed>(&value_);
  return f && f->triedAgain;
}

QueueItem QueueItem::manual(QUrl source) {
  QueueItem item;
  item.source = std::move(source);
  return item;
}

QueueItem QueueItem::watched(QUrl source, const WatchFolder& folder) {
  QueueItem item = manual(std::move(source));
  item.adjustments.output = folder.developOutput;
  item.watch = folder;
  return item;
}

QString itemMessage(const EngineError& error) {
  return error.isCancelled() ? tr(QStringLiteral("preview.cancelled")) : error.message;
}

}  // namespace kestrune
