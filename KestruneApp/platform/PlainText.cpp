#include "KestruneApp/platform/PlainText.h"

#include <QLabel>

namespace kestrune::PlainText {

QString toolTip(const QString& text) {
  if (text.isEmpty()) return {};
  QString escaped = text.toHtmlEscaped();
  escaped.replace(QLatin1Char('\n'), QStringLiteral("<br/>"));
  // A <qt> root makes Qt take the tip as rich text, so the escapes are read
  // back as the literal characters; without it a plain-looking tip could be
  // shown verbatim, entities and all.
  return QStringLiteral("<qt>") + escaped + QStringLiteral("</qt>");
}

QString actionText(const QString& text) {
  QString result = text;
  result.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return result;
}

QString windowTitle(const QString& text) {
  QString result = text;
  result.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
  return result;
}

QString notificationBody(const QString& text) {
  QString result = text.toHtmlEscaped();
  result.replace(QLatin1Char('\''), QStringLiteral("&#39;"));
  return result;
}

QString oneLine(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
      continue;  // CR LF is one break
    const bool lineBreak = c == u'\n' || c == u'\r' || c == QChar(0x0B) || c == QChar(0x0C) ||
                           c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029);
    out += lineBreak ? QChar(0x23CE) : c;
  }
  return out;
}

QLabel* setLabel(QLabel* label, const QString& text) {
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

}  // namespace kestrune::PlainText
