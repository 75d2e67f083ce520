// The application's texts: one row per key, in Traditional Chinese and English.
#pragma once

#include <span>

#include <QHash>
#include <QString>

namespace kestrune {

// One row's two texts.
struct UIText {
  QString zh;
  QString en;
};

// A row as written in the program.
struct UITextRow {
  const char* key;
  const char* zh;
  const char* en;
};

// The rows in table order.
std::span<const UITextRow> uiTextRows();

// Key to texts, built once on first use (safe when several threads ask at
// once) into a table sized for every row. A repeated key is a fatal
// programming error.
const QHash<QString, UIText>& uiStrings();

}  // namespace kestrune
