// The preview players' zoom and the arithmetic that turns a view size, a zoom
// and a centre into what to ask the helper for. Frame sizes are in quads
// (2 × 2 sensor pixels); view sizes and drags in view pixels. A zoom of p %
// shows p/50 view pixels per quad.
#pragma once

#include <array>
#include <variant>

#include "KestruneCore/preview/PreviewEngine.h"

namespace kestrune {

// percent(p) or fit.
struct PreviewZoom {
  struct Fit {
    friend bool operator==(Fit, Fit) = default;
  };
  std::variant<Fit, int> value;

  static PreviewZoom fit() { return {Fit{}}; }
  static PreviewZoom percent(int p) { return {p}; }

  bool isFit() const { return std::holds_alternative<Fit>(value); }
  // The fixed percent; meaningful only when not fit.
  int percentValue() const { return isFit() ? 0 : std::get<int>(value); }

  // The steps offered after the fit entry.
  static constexpr std::array<int, 5> levels{25, 50, 100, 200, 400};

  // The next step up or down; `fitPercent` is what fit stands for in the
  // current view. At the end of the steps the zoom comes back unchanged.
  PreviewZoom zoomedIn(double fitPercent) const;
  PreviewZoom zoomedOut(double fitPercent) const;

  friend bool operator==(const PreviewZoom&, const PreviewZoom&) = default;
};

size_t qHash(const PreviewZoom& zoom, size_t seed = 0);

struct PreviewViewport {
  PreviewCrop crop;        // the part of the frame to render
  qint64 pixelWidth = 16;  // the size to render it at
  qint64 pixelHeight = 1;
  double displayScale = 1;  // view pixels per rendered pixel, at least 1
  double percent = 0;       // the zoom in effect
  double centerX = 0.5;     // the centre shown, after keeping the crop inside
  double centerY = 0.5;

  static PreviewViewport make(qint64 quadWidth, qint64 quadHeight, qint64 viewPixelWidth,
                              qint64 viewPixelHeight, const PreviewZoom& zoom, double centerX,
                              double centerY);

  struct Center {
    double x;
    double y;
    friend bool operator==(const Center&, const Center&) = default;
  };
  // The centre after the content was dragged by the given view pixels; each
  // coordinate within 0...1. Under fit the centre is unchanged.
  static Center pannedCenter(double centerX, double centerY, double dragPixelsX, double dragPixelsY,
                             qint64 quadWidth, qint64 quadHeight, const PreviewZoom& zoom);

  friend bool operator==(const PreviewViewport&, const PreviewViewport&) = default;
};

}  // namespace kestrune
