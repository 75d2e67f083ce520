#include "KestruneApp/widgets/QueueContextMenu.h"

#include <QMenu>
#include <QPointer>
#include <cmath>

#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

namespace QueueContextMenu {

void popup(QWidget* parent, const QPoint& globalPos, const QueueItem& clicked,
           const QList<QueueItem>& queued, QueueSelection& selection, CompressionQueue& queue,
           std::function<void(const QueueItem&)> openInWindow,
           std::function<void(const QList<QUrl>&)> reveal) {
  QList<QueueItem> items;
  if (selection.contains(clicked.id)) {
    for (const QueueItem& it : queued)
      if (selection.contains(it.id)) items.append(it);
  } else {
    items = {clicked};
  }
  QSet<QUuid> ids;
  for (const QueueItem& it : items) ids.insert(it.id);
  auto* menu = new QMenu(parent);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<QueueSelection> guarded(&selection);
  fill(*menu, items, queue, {std::move(openInWindow), std::move(reveal), [guarded, ids] {
                               if (guarded) guarded->subtract(ids);
                             }});
  menu->popup(globalPos);
}

QList<QUrl> revealedFiles(const QList<QueueItem>& items) {
  QList<QUrl> urls;
  for (const QueueItem& it : items) urls.append(it.output.value_or(it.source));
  return urls;
}

void fill(QMenu& menu, const QList<QueueItem>& items, CompressionQueue& queue,
          const Actions& actions) {
  if (items.isEmpty()) return;
  const qsizetype n = items.size();
  const bool hevc = queue.format() == OutputFormat::hevc;
  QSet<QUuid> ids;
  for (const QueueItem& it : items) ids.insert(it.id);
  auto add = [&](const QString& text) { return menu.addAction(PlainText::actionText(text)); };

  if (n == 1 && items.first().info && actions.openInWindow) {
    const QueueItem item = items.first();
    QObject::connect(add(kestrune::tr("queue.open_preview_new_window")), &QAction::triggered, &menu,
                     [open = actions.openInWindow, item] { open(item); });
  }
  QPointer<CompressionQueue> q(&queue);
  if (hevc) {
    if (n == 1) {
      const QUuid id = items.first().id;
      QObject::connect(add(kestrune::tr("queue.copy_adjustments")), &QAction::triggered, &menu,
                       [q, id] {
                         if (q) q->copyAdjustments(id);
                       });
    }
    QAction* paste = add(n == 1 ? kestrune::tr("queue.paste_adjustments")
                                : kestrune::tr("queue.paste_adjustments_clips", n));
    paste->setEnabled(queue.copiedAdjustments().has_value() && !queue.isRunning());
    QObject::connect(paste, &QAction::triggered, &menu, [q, ids] {
      if (q) q->pasteAdjustments(ids);
    });
    if (n == 1) {
      const QUuid id = items.first().id;
      QAction* all = add(kestrune::tr("queue.apply_to_all", queue.items().size()));
      all->setToolTip(PlainText::toolTip(kestrune::tr("queue.apply_to_all_help")));
      all->setEnabled(!queue.isRunning() && queue.items().size() >= 2);
      QObject::connect(all, &QAction::triggered, &menu, [q, id] {
        if (q) q->applyAdjustmentsToAll(id);
      });
    }
    menu.addSeparator();
  }
  const QList<QUrl> files = revealedFiles(items);
  QObject::connect(add(kestrune::tr("queue.show_finder")), &QAction::triggered, &menu,
                   [reveal = actions.reveal, files] {
                     if (reveal) reveal(files);
                   });
  menu.addSeparator();
  QObject::connect(add(kestrune::tr("queue.remove")), &QAction::triggered, &menu,
                   [q, ids, after = actions.afterRemove] {
                     if (q) q->remove(ids);
                     if (after) after();
                   });
}

}  // namespace QueueContextMenu

std::optional<QString> targetText(const CompressionQueue& queue, const QueueItem& item) {
  if (!item.info) return std::nullopt;
  const OutputFormat format = item.watch ? item.watch->format : queue.format();
  const CompressionSetting setting = item.watch ? item.watch->setting : queue.setting();
  if (format == OutputFormat::hevc) {
    const DevelopOutput curve = item.adjustments.outputFor(CompressionQueue::codec(item));
    const double mbps = static_cast<double>(queue.kbps(item.info)) / 1000.0;
    return displayName(curve) + u' ' + QString::number(std::llround(mbps)) +
           QStringLiteral(" Mb/s");
  }
  const AmountUnit unit = ProductConfig::current().amountUnit;
  const ResolvedTarget target = setting.amount.resolve(item.info->bitsPerPixel(), unit);
  switch (target.kind) {
    case ResolvedTarget::Kind::bpp: return QString::asprintf("%.1f bpp", target.target.value());
    case ResolvedTarget::Kind::sigma: return QString::asprintf("%.1f σ", target.target.value());
    case ResolvedTarget::Kind::lossless: return QStringLiteral("Lossless");
  }
  return std::nullopt;
}

}  // namespace kestrune
