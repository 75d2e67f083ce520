// Tool tips wait before they show: 3000 ms unless the settings store holds
// another value under "NSInitialToolTipDelay" (the registered default is
// never written to the store).
#pragma once

#include <QProxyStyle>

namespace kestrune {

class KeyValueStore;

namespace ToolTipDelay {
inline const QString kKey = QStringLiteral("NSInitialToolTipDelay");
constexpr int kDefaultMs = 3000;
// The stored integer when there is one (negative counts as 0), else 3000.
int fromStore(const KeyValueStore& store);
}  // namespace ToolTipDelay

// The application's style with the tool-tip delay replaced.
class ToolTipDelayStyle : public QProxyStyle {
  Q_OBJECT
 public:
  explicit ToolTipDelayStyle(int delayMs, QStyle* base = nullptr);
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr,
                const QWidget* widget = nullptr, QStyleHintReturn* data = nullptr) const override;

 private:
  int delayMs_;
};

}  // namespace kestrune
