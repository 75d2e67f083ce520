// The symbols the windows show, named as the design names them
// ("checkmark.circle.fill"). Each has a bundled SVG; plain symbols prefer the
// desktop theme's icon of the same meaning when the theme has one.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

namespace kestrune {

// The theme icon standing for `sfName`, else the bundled SVG drawn in the
// palette's text colour. A name without a bundled SVG gives a null icon.
QIcon symbol(const QString& sfName);

// The bundled SVG in one colour, at any size (coloured status marks, white
// glyphs on dark bars). A name without a bundled SVG gives a null icon.
QIcon tintedSymbol(const QString& sfName, const QColor& color);

namespace Symbols {
// Whether a bundled SVG exists for the name.
bool has(const QString& sfName);
// Every bundled name.
QStringList names();
// The freedesktop icon-theme name tried first for `sfName`, or empty.
QString themeName(const QString& sfName);
// The application's own icon (the theme's, else the bundled one).
QIcon applicationIcon();
}  // namespace Symbols

}  // namespace kestrune
