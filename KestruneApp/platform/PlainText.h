// Text that comes from the disk or from the engine (file names, folder paths,
// engine messages, notices) is shown as plain text everywhere. Each widget
// kind has its own way of reading markup or mnemonics into a string; these
// helpers neutralise each of them.
#pragma once

#include <QString>

class QLabel;

namespace kestrune::PlainText {

// For tool tips and any rich-text capable surface: HTML-escaped, newlines
// kept as line breaks, wrapped so Qt never guesses "rich text" either way.
QString toolTip(const QString& text);

// For QAbstractButton/QAction/QMenu texts: '&' doubled so no mnemonic is made.
QString actionText(const QString& text);

// For window titles: "[*]" would become the modified marker; doubled it
// shows as "[*]".
QString windowTitle(const QString& text);

// For notification bodies (desktop notification servers read a small markup
// subset): '&', '<', '>' and quotes escaped.
QString notificationBody(const QString& text);

// For one-line places (rows, labels that must not grow): every line break
// shown as the return symbol, so a name with a newline stays on its line.
QString oneLine(const QString& text);

// Makes `label` show `text` literally (Qt::PlainText) and returns it.
QLabel* setLabel(QLabel* label, const QString& text);

}  // namespace kestrune::PlainText
