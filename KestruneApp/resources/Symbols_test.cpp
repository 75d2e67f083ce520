/*
 * Tests the bundled symbol set and the helpers. Every bundled name must draw, every literal name
 * passed to `symbol` or `tintedSymbol` in the application's sources must exist, the application
 * icon must draw, unknown names must give null icons, and tinting must colour the shape while
 * leaving white details see-through.
 */
#include "KestruneApp/resources/Symbols.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

// Installs the shared offscreen QApplication, which rendering pixmaps needs.
KESTRUNE_WIDGET_TESTS();

// Every literal symbol name the application's sources pass to the helpers.
QSet<QString> symbolsNamedInSources() {
  // Matches calls like `symbol("x")`, `symbol(QStringLiteral("x"))` or `tintedSymbol(u"x"` and
  // captures x. Names built at run time are not found.
  const QRegularExpression call(
      QStringLiteral(R"re((?:\bsymbol|\btintedSymbol)\(\s*(?:QStringLiteral\(|u)?\s*"([^"]+)")re"));
  QSet<QString> names;
  QDirIterator it(QStringLiteral(KESTRUNE_SOURCE_DIR "/KestruneApp"),
                  {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    // Test files are skipped so deliberate unknown names such as "no.such.symbol" are not required
    // to exist.
    if (path.endsWith(QStringLiteral("_test.cpp"))) continue;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(file.readAll());
    for (auto m = call.globalMatch(text); m.hasNext();) names.insert(m.next().captured(1));
  }
  return names;
}

bool hasInk(const QIcon& icon) {
  // True when any pixel of a 32×32 render is not fully transparent.
  const QImage image = icon.pixmap(32, 32).toImage();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) > 0) return true;
  return false;
}

TEST(Symbols, EveryBundledSymbolDraws) {
  const QStringList names = Symbols::names();
  // Guards against an empty or unregistered resource set, which would make the loop below pass
  // without checking anything.
  EXPECT_GE(names.size(), 30);
  for (const QString& name : names) {
    EXPECT_FALSE(symbol(name).isNull()) << name.toStdString();
    EXPECT_TRUE(hasInk(tintedSymbol(name, Qt::red))) << name.toStdString();
  }
}

TEST(Symbols, EverySymbolTheCodeNamesResolves) {
  const QSet<QString> named = symbolsNamedInSources();
  for (const QString& name : named) EXPECT_TRUE(Symbols::has(name)) << name.toStdString();
  // The ones the shared views rely on, named in other owners' files later.
  for (const char* name : {"exclamationmark.triangle", "checkmark.circle.fill", "xmark.circle.fill",
                           "list.bullet", "square.grid.2x2", "film", "folder.badge.gearshape",
                           "play.fill", "pause.fill", "chevron.left", "chevron.right",
                           "questionmark.circle", "rectangle.split.2x1", "slider.horizontal.3"}) {
    EXPECT_TRUE(Symbols::has(QString::fromLatin1(name))) << name;
  }
}

TEST(Symbols, ApplicationIconIsBundled) { EXPECT_TRUE(hasInk(Symbols::applicationIcon())); }

TEST(Symbols, UnknownNamesGiveNullIcons) {
  EXPECT_TRUE(symbol(QStringLiteral("no.such.symbol")).isNull());
  EXPECT_TRUE(tintedSymbol(QStringLiteral("no.such.symbol"), Qt::green).isNull());
  EXPECT_TRUE(symbol(QString()).isNull());
}

TEST(Symbols, TintColoursTheMarkAndKeepsInnerDetailsClear) {
  const QImage image = tintedSymbol(QStringLiteral("checkmark.circle.fill"), QColor(0, 160, 0))
                           .pixmap(48, 48)
                           .toImage();
  // The disc's edge is green; its centre line (the white check) is see-through.
  const QColor edge = image.pixelColor(24, 4);
  EXPECT_GT(edge.alpha(), 200);
  EXPECT_EQ(edge.red(), 0);
  EXPECT_GT(edge.green(), 120);
  bool clearInside = false;
  // Looks through the central 20×20 square for any pixel with alpha below 60, where the white
  // check has become a hole.
  for (int x = 14; x < 34; ++x)
    for (int y = 14; y < 34; ++y)
      if (image.pixelColor(x, y).alpha() < 60) clearInside = true;
  EXPECT_TRUE(clearInside);
}

}  // namespace
}  // namespace kestrune
