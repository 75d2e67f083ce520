/*
 * Works out which part of a frame the preview renders, and at what size, for a zoom, and steps the
 * zoom through fixed levels. make turns the frame's size in quads, the view's size in pixels, a
 * zoom and a wanted centre into a crop, a render size and a display scale. pannedCenter turns a
 * drag in view pixels into a new centre for the caller to pass back to make. At percent p one quad
 * covers p / 50 view pixels.
 */
#include "KestruneCore/preview/PreviewViewport.h"

#include <algorithm>
#include <cmath>

#include <QHashFunctions>

namespace kestrune {
namespace {

// Toward zero, saturating; NaN gives 0.
qint64 truncated(double v) {
  if (!(v == v)) return 0;
  // The bounds stay inside qint64's range of about ±9.22e18, so infinity converts without
  // overflow.
  if (v >= 9.0e18) return qint64(9.0e18);
  if (v <= -9.0e18) return qint64(-9.0e18);
  return static_cast<qint64>(v);
}

// Halves away from zero, saturating; NaN gives 0.
qint64 rounded(double v) { return truncated(std::round(v)); }

double currentPercent(const PreviewZoom& zoom, double fitPercent) {
  return zoom.isFit() ? fitPercent : static_cast<double>(zoom.percentValue());
}

// The view pixels one quad covers at percent p (below 1 counts as 1).
double quadScale(int p) { return std::max(p, 1) / 50.0; }

// A crop edge kept inside the frame: not below 0, then not past 1 − size.
double insideFrame(double edge, double size) {
  if (!(edge > 0)) edge = 0;
  if (edge > 1 - size) edge = 1 - size;
  return edge;
}

double unitClamped(double v) {
  if (!(v > 0)) return 0;
  return v > 1 ? 1 : v;
}

}  // namespace

PreviewZoom PreviewZoom::zoomedIn(double fitPercent) const {
  // The 1 % margin keeps a percent that already equals a level from returning that same level; if
  // no level lies above, the zoom stays as it is.
  const double p = currentPercent(*this, fitPercent) * 1.01;
  for (int level : levels) {
    if (level > p) return percent(level);
  }
  return *this;
}

PreviewZoom PreviewZoom::zoomedOut(double fitPercent) const {
  // The same margin downward: the last level below 0.99 × the current percent, scanned from the
  // end.
  const double p = currentPercent(*this, fitPercent) * 0.99;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    if (*it < p) return percent(*it);
  }
  return *this;
}

size_t qHash(const PreviewZoom& zoom, size_t seed) {
  return qHashMulti(seed, zoom.isFit(), zoom.percentValue());
}

PreviewViewport PreviewViewport::make(qint64 quadWidth, qint64 quadHeight, qint64 viewPixelWidth,
                                      qint64 viewPixelHeight, const PreviewZoom& zoom,
                                      double centerX, double centerY) {
  const qint64 qw = std::max<qint64>(quadWidth, 1);
  const qint64 qh = std::max<qint64>(quadHeight, 1);
  const qint64 vw = std::max<qint64>(viewPixelWidth, 16);
  const qint64 vh = std::max<qint64>(viewPixelHeight, 16);
  PreviewViewport v;

  if (zoom.isFit()) {
    const double aspect = double(qw) / double(qh);
    const double usable = std::min(double(vh) * aspect, double(vw));
    // Fit takes the widest picture that fits both view sides at the frame's aspect, at most one
    // pixel per quad and at least 16. A 1000 × 500 frame in an 800 × 600 view gives aspect 2,
    // usable min(1200, 800) = 800, height 400 and percent 800 / 2000 × 100 = 40.
    v.pixelWidth = std::max<qint64>(std::min(truncated(usable), qw), 16);
    v.pixelHeight = std::max<qint64>(rounded(double(v.pixelWidth) / aspect), 1);
    v.crop = PreviewCrop::full();
    v.centerX = v.centerY = 0.5;
    v.displayScale = 1;
    v.percent = double(v.pixelWidth) / (2.0 * double(qw)) * 100.0;
    return v;
  }

  const int p = zoom.percentValue();
  const double s = quadScale(p);
  // At 200 % s is 4, so an 800-pixel view shows 200 quad columns.
  qint64 cols = truncated(double(vw) / s);
  if (cols < 16) {
    cols = quadWidth <= 16 ? qw : 16;  // never narrower than 16 quads
  } else if (cols >= quadWidth) {
    cols = qw;
  }
  qint64 rows = truncated(double(vh) / s);
  rows = rows < 1 ? 1 : std::min(rows, qh);
  // Above 50 % the render stays at one pixel per quad and displayScale enlarges it; below 50 %,
  // fewer pixels are rendered than there are quads.
  const double r = std::min(s, 1.0);  // rendered pixels per quad

  const double w = double(cols) / double(qw);
  const double h = double(rows) / double(qh);
  // The crop is centred on the wanted point and then pushed back inside the frame; the returned
  // centre is the crop's own, so a centre near an edge comes back moved inward.
  const double x = insideFrame(centerX - w / 2, w);
  const double y = insideFrame(centerY - h / 2, h);

  v.crop = {x, y, w, h};
  v.pixelWidth = std::max<qint64>(rounded(r * double(cols)), 16);
  v.pixelHeight = std::max<qint64>(rounded(r * double(rows)), 1);
  v.displayScale = std::max(s, 1.0);
  v.percent = std::max(p, 1);
  v.centerX = x + w / 2;
  v.centerY = y + h / 2;
  return v;
}

PreviewViewport::Center PreviewViewport::pannedCenter(double centerX, double centerY,
                                                      double dragPixelsX, double dragPixelsY,
                                                      qint64 quadWidth, qint64 quadHeight,
                                                      const PreviewZoom& zoom) {
  // Fit shows the whole frame, so panning leaves the centre as given.
  if (zoom.isFit()) return {centerX, centerY};
  const double s = quadScale(zoom.percentValue());
  const double qw = double(std::max<qint64>(quadWidth, 1));
  const double qh = double(std::max<qint64>(quadHeight, 1));
  // The centre moves opposite to the drag: at s 4 on 1000 quads, a 400-pixel drag to the right
  // moves it 0.1 to the left.
  return {unitClamped(centerX - dragPixelsX / (s * qw)),
          unitClamped(centerY - dragPixelsY / (s * qh))};
}

}  // namespace kestrune
