/*
 * Turns design-style symbol names into icons backed by SVGs bundled under ":/symbols/".
 * `TintedSvgEngine` redraws the SVG at each requested pixel size and recolours it to one colour.
 * White parts of the drawing become transparent. `symbol` prefers a desktop-theme icon when
 * `Symbols::themeName` maps the name and the theme has it; otherwise it uses the engine with no
 * colour, so the palette's text colour decides. `tintedSymbol` always uses the engine with a fixed
 * colour. Lookups that read the resources call `initSymbolResources` first, directly or through
 * `Symbols::has`.
 */
#include "KestruneApp/resources/Symbols.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

// Resources of a static library are registered by hand.
static void initSymbolResources() {
  // A static local's initialiser runs exactly once, even on concurrent first calls, so both
  // resource files are registered once however many lookups happen.
  static const bool done = [] {
    Q_INIT_RESOURCE(symbols);
    Q_INIT_RESOURCE(app);
    return true;
  }();
  (void)done;
}

namespace kestrune {
namespace {

// For example "play.fill" becomes ":/symbols/play.fill.svg". The name is not checked here, so
// callers go through `Symbols::has` first.
QString pathOf(const QString& sfName) {
  return QStringLiteral(":/symbols/") + sfName + QStringLiteral(".svg");
}

// Draws an SVG in one colour at whatever size is asked, so the symbol stays
// sharp on any screen scale.
class TintedSvgEngine final : public QIconEngine {
 public:
  // An invalid colour follows the application's text colour at paint time.
  TintedSvgEngine(QString path, QColor color) : path_(std::move(path)), color_(color) {}

  // The rect is in logical pixels, so the image is rendered at rect size times the device pixel
  // ratio. For example a 16×16 rect on a 2.0 screen renders 32×32, which `drawImage` then maps
  // into the rect.
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawImage(rect, render(rect.size() * dpr, mode));
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    return QPixmap::fromImage(render(size, mode));
  }

  // Qt calls this when an icon is copied and detached, so the copy keeps the same path and colour.
  QIconEngine* clone() const override { return new TintedSvgEngine(path_, color_); }
  QString key() const override { return QStringLiteral("kestrune-tinted-svg"); }

 private:
  // Re-parses the SVG on every call. The size is raised to at least 1×1 so an empty request still
  // yields a valid transparent image. An unreadable SVG also gives a transparent image.
  QImage render(const QSize& size, QIcon::Mode mode) const {
    QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(path_);
    if (!renderer.isValid()) return image;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Keep the symbol's aspect, centred.
    QSizeF box = renderer.defaultSize();
    // For example a 20×10 default size into 32×32 scales to a 32×16 box, drawn 8 pixels down from
    // the top.
    box.scale(size, Qt::KeepAspectRatio);
    renderer.render(
        &p,
        QRectF(QPointF((size.width() - box.width()) / 2, (size.height() - box.height()) / 2), box));
    QColor color = color_;
    // With no colour, the palette is read on every render, so theme changes show up on the next
    // paint. An explicit colour is instead faded to 40% of its alpha in disabled mode.
    if (!color.isValid()) {
      color = QGuiApplication::palette().color(
          mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active, QPalette::WindowText);
    } else if (mode == QIcon::Disabled) {
      color.setAlphaF(color.alphaF() * 0.4);
    }
    // Keep only the alpha of the drawing: white details inside filled
    // symbols become holes, the rest takes the colour.
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        const QRgb px = line[x];
        const int a = qAlpha(px);
        if (a == 0) continue;
        // Premultiplied: a white pixel has red equal to its alpha.
        const double whiteness = static_cast<double>(qRed(px)) / a;
        const double keep = a / 255.0 * (1.0 - whiteness) * color.alphaF();
        // Adding 0.5 before truncation rounds to the nearest value, and qBound keeps the result
        // within 0–255.
        const int alpha = qBound(0, static_cast<int>(keep * 255 + 0.5), 255);
        // The image is premultiplied, so the straight colour must be premultiplied before it is
        // stored.
        line[x] = qPremultiply(qRgba(color.red(), color.green(), color.blue(), alpha));
      }
    }
    return image;
  }

  QString path_;
  QColor color_;
};

}  // namespace

namespace Symbols {

// An empty name gives false. Otherwise this reports whether the resource file exists.
bool has(const QString& sfName) {
  initSymbolResources();
  return !sfName.isEmpty() && QFile::exists(pathOf(sfName));
}

// Lists the base names of the ".svg" files (`chopped(4)` drops the extension), sorted.
QStringList names() {
  initSymbolResources();
  QStringList result;
  for (const QString& file : QDir(QStringLiteral(":/symbols")).entryList(QDir::Files)) {
    if (file.endsWith(QStringLiteral(".svg"))) result.append(file.chopped(4));
  }
  result.sort();
  return result;
}

// Needs no resources. A name that is not in the table gives an empty string.
QString themeName(const QString& sfName) {
  static const QHash<QString, QString> names{
      {QStringLiteral("exclamationmark.triangle"), QStringLiteral("dialog-warning")},
      {QStringLiteral("folder"), QStringLiteral("folder")},
      {QStringLiteral("trash"), QStringLiteral("user-trash")},
      {QStringLiteral("gearshape"), QStringLiteral("preferences-system")},
      {QStringLiteral("play.fill"), QStringLiteral("media-playback-start")},
      {QStringLiteral("pause.fill"), QStringLiteral("media-playback-pause")},
      {QStringLiteral("backward.fill"), QStringLiteral("media-seek-backward")},
      {QStringLiteral("forward.fill"), QStringLiteral("media-seek-forward")},
      {QStringLiteral("chevron.left"), QStringLiteral("go-previous")},
      {QStringLiteral("chevron.right"), QStringLiteral("go-next")},
      {QStringLiteral("chevron.up"), QStringLiteral("go-up")},
      {QStringLiteral("chevron.down"), QStringLiteral("go-down")},
      {QStringLiteral("plus"), QStringLiteral("list-add")},
      {QStringLiteral("minus"), QStringLiteral("list-remove")},
      {QStringLiteral("magnifyingglass"), QStringLiteral("edit-find")},
      {QStringLiteral("questionmark.circle"), QStringLiteral("help-contents")},
      {QStringLiteral("info.circle"), QStringLiteral("help-about")},
      {QStringLiteral("arrow.counterclockwise"), QStringLiteral("view-refresh")},
      {QStringLiteral("square.and.arrow.down"), QStringLiteral("document-save")},
      {QStringLiteral("envelope"), QStringLiteral("mail-send")},
  };
  return names.value(sfName);
}

// Falls back to the bundled file through QIcon's default engine, which does not tint it.
QIcon applicationIcon() {
  initSymbolResources();
  return QIcon::fromTheme(QStringLiteral("app.kestrune.vantoc"),
                          QIcon(QStringLiteral(":/app/app.kestrune.vantoc.svg")));
}

}  // namespace Symbols

// Returns a null icon for unknown names, so a theme icon is never returned for a name with no
// bundled SVG.
QIcon symbol(const QString& sfName) {
  if (!Symbols::has(sfName)) return {};
  const QIcon bundled(new TintedSvgEngine(pathOf(sfName), QColor()));
  const QString theme = Symbols::themeName(sfName);
  if (!theme.isEmpty() && QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
  return bundled;
}

// An invalid colour becomes black here, so unlike `symbol` it never follows the palette.
QIcon tintedSymbol(const QString& sfName, const QColor& color) {
  if (!Symbols::has(sfName)) return {};
  return QIcon(new TintedSvgEngine(pathOf(sfName), color.isValid() ? color : QColor(Qt::black)));
}

}  // namespace kestrune
