#include "KestruneApp/platform/ToolTipDelay.h"

#include <algorithm>
#include <limits>

#include "KestruneCore/settings/KeyValueStore.h"

namespace kestrune {

int ToolTipDelay::fromStore(const KeyValueStore& store) {
  const std::optional<qint64> stored = store.integerValue(kKey);
  if (!stored) return kDefaultMs;
  return static_cast<int>(std::clamp<qint64>(*stored, 0, std::numeric_limits<int>::max()));
}

ToolTipDelayStyle::ToolTipDelayStyle(int delayMs, QStyle* base)
    : QProxyStyle(base), delayMs_(delayMs) {}

int ToolTipDelayStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                 QStyleHintReturn* data) const {
  if (hint == SH_ToolTip_WakeUpDelay) return delayMs_;
  return QProxyStyle::styleHint(hint, option, widget, data);
}

}  // namespace kestrune
