#include "testkit/src/scene.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "marlet/src/crx/header.hpp"
#include "marlet/src/crx/quant.hpp"
#include "marlet/src/crx/encode.hpp"
#include "testkit/src/forward_dwt.hpp"
#include "marlet/src/parallel.hpp"
#include "testkit/src/splitmix.hpp"

namespace testkit {
namespace {

using marlet::crx::header::BandHeader;

// splitmix64 stream: one per plane row, so rows can be made in any order.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    const std::uint64_t z = mix(state);
    state += kSplitmixIncrement;
    return z;
  }
  // Close to a standard normal: the sum of four 16-bit uniforms
  // (Irwin-Hall), centred and scaled. One draw per value, no logarithms.
  double gaussian() {
    const std::uint64_t r = next();
    const double sum = static_cast<double>((r & 0xFFFF) + ((r >> 16) & 0xFFFF) + ((r >> 32) & 0xFFFF) + (r >> 48));
    return (sum - 131070.0) * (1.0 / 37837.23);
  }
};

struct Rgb {
  double r, g, b;
};

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

constexpr double kHorizon = 0.45;

// Linear scene radiance of one frame, as a fraction of the sensor's range
// (values above 1 clip). The smooth textures are sums of sines whose phases
// mix x and y; they are split with sin(a + b) = sin a cos b + cos a sin b
// into per-column tables and per-row values, so a sample costs a few
// multiplies instead of several sines.
class Scene {
 public:
  Scene(std::size_t w, std::size_t h, std::uint32_t frame) : w_(static_cast<double>(w)), h_(static_cast<double>(h)) {
    columns_.resize(w);
    for (std::size_t x = 0; x < w; ++x) {
      const double px = static_cast<double>(x) + 0.5, u = px / w_;
      const double psi = 1.3 * std::sin(0.07 * px);
      columns_[x] = {std::sin(7.0 * u),  std::cos(7.0 * u),  std::sin(2.0 * u), std::cos(2.0 * u),
                     std::sin(0.9 * px), std::cos(0.9 * px), std::sin(psi),     std::cos(psi)};
    }
    const double t = 0.041 * frame;
    ball_x_ = w_ * (0.08 + 0.84 * (t - std::floor(t)));
    ball_y_ = h_ * (0.66 + 0.05 * std::sin(0.5 * frame));
    ball_r_ = std::max(1.5, 0.07 * h_);
  }

  // Fills `out` with the radiance of plane row y.
  void row(std::size_t y, Rgb* out) const {
    const double py = static_cast<double>(y) + 0.5, v = py / h_;
    const double a = 3.0 * std::sin(4.0 * v), phi = 1.7 * std::sin(0.11 * py);
    const Row r{std::sin(a),   std::cos(a),   std::sin(11.0 * v),  std::cos(11.0 * v),
                std::sin(phi), std::cos(phi), std::sin(0.63 * py), std::cos(0.63 * py)};
    for (std::size_t x = 0; x < columns_.size(); ++x) out[x] = at(x, y, v, r);
  }

 private:
  struct Column {
    double sin7u, cos7u, sin2u, cos2u, sin09x, cos09x, sin_psi, cos_psi;
  };
  struct Row {
    double sin_a, cos_a, sin11v, cos11v, sin_phi, cos_phi, sin063y, cos063y;
  };

  Rgb at(std::size_t ix, std::size_t iy, double v, const Row& r) const {
    const Column& col = columns_[ix];
    const double x = static_cast<double>(ix) + 0.5, y = static_cast<double>(iy) + 0.5, u = x / w_;
    Rgb c;
    if (v < kHorizon) {
      // Sky: blue at the top, paler towards the horizon, with soft clouds:
      // sin(7u + 3 sin 4v) × sin(11v + 2u).
      const double s1 = col.sin7u * r.cos_a + col.cos7u * r.sin_a;
      const double s2 = r.sin11v * col.cos2u + r.cos11v * col.sin2u;
      const double cloud = 0.5 + 0.5 * s1 * s2;
      const double t = v / kHorizon;
      c = {0.22 + 0.18 * t + 0.10 * cloud, 0.30 + 0.14 * t + 0.10 * cloud, 0.55 - 0.05 * t + 0.08 * cloud};
    } else {
      // Ground: gravel-like texture a few pixels across, darker near the
      // viewer: sin(0.9x + 1.7 sin 0.11y) and sin(0.63y + 1.3 sin 0.07x).
      const double s1 = col.sin09x * r.cos_phi + col.cos09x * r.sin_phi;
      const double s2 = r.sin063y * col.cos_psi + r.cos063y * col.sin_psi;
      const double tex = 0.5 + 0.25 * s1 + 0.25 * s2;
      const double shade = (0.75 + 0.5 * tex) * (1.1 - 0.5 * (v - kHorizon));
      c = {0.20 * shade, 0.17 * shade, 0.10 * shade};
    }

    // Sun, clipped.
    {
      const double dx = u - 0.86, dy = (v - 0.12) * h_ / w_;
      if (dx * dx + dy * dy < 0.0009) c = {1.4, 1.35, 1.2};
    }

    // Buildings on the horizon: hard edges, windows, brick courses, glass.
    const auto px = static_cast<std::uint64_t>(ix), py = static_cast<std::uint64_t>(iy);
    if (u >= 0.05 && u < 0.22 && v >= 0.16 && v < 0.55) {
      c = {0.30, 0.29, 0.27};
      if (px % 12 < 7 && py % 15 < 9)
        c = mix(px / 12 * 977 + py / 15) % 3 == 0 ? Rgb{0.75, 0.62, 0.30} : Rgb{0.04, 0.05, 0.06};
    } else if (u >= 0.26 && u < 0.36 && v >= 0.27 && v < 0.55) {
      const bool mortar = py % 6 == 0 || (px + (py / 6) % 2 * 5) % 10 == 0;
      c = mortar ? Rgb{0.42, 0.40, 0.36} : Rgb{0.40, 0.16, 0.10};
    } else if (u >= 0.60 && u < 0.74 && v >= 0.08 && v < 0.55) {
      const double stripe = px % 3 == 0 ? 0.6 : 1.0;
      c = {0.12 * stripe + 0.25 * (1 - v), 0.20 * stripe + 0.22 * (1 - v), 0.30 * stripe + 0.25 * (1 - v)};
    }

    // Zone plate: rings up to the plane's Nyquist frequency at its edge.
    {
      const double cx = 0.47 * w_, cy = 0.75 * h_, radius = 0.13 * h_;
      const double dx = x - cx, dy = y - cy, r2 = dx * dx + dy * dy;
      if (r2 < radius * radius) {
        const double g = 0.45 + 0.4 * std::cos(std::numbers::pi / (2.0 * radius) * r2);
        c = {g, g, g};
      }
    }

    // Colour patches with dark borders.
    if (u >= 0.78 && u < 0.96 && v >= 0.60 && v < 0.88) {
      static constexpr Rgb kPatches[12] = {{0.45, 0.30, 0.22}, {0.75, 0.55, 0.45}, {0.30, 0.38, 0.60},
                                           {0.28, 0.35, 0.18}, {0.50, 0.48, 0.72}, {0.35, 0.72, 0.65},
                                           {0.85, 0.45, 0.10}, {0.22, 0.25, 0.62}, {0.75, 0.25, 0.30},
                                           {0.25, 0.15, 0.35}, {0.60, 0.75, 0.20}, {0.90, 0.65, 0.12}};
      const double pu = (u - 0.78) / 0.18 * 4, pv = (v - 0.60) / 0.28 * 3;
      const double fu = pu - std::floor(pu), fv = pv - std::floor(pv);
      if (fu < 0.08 || fv < 0.08)
        c = {0.02, 0.02, 0.02};
      else
        c = kPatches[std::min(static_cast<int>(pv), 2) * 4 + std::min(static_cast<int>(pu), 3)];
    }

    // Deep shadow in the lower left: read noise dominates there.
    if (u < 0.30 && v > 0.82) c = {c.r * 0.04, c.g * 0.04, c.b * 0.04};

    // The moving ball: crosses the frame left to right, bobbing, anti-aliased.
    {
      const double dx = x - ball_x_, dy = y - ball_y_;
      if (std::abs(dx) < ball_r_ + 1 && std::abs(dy) < ball_r_ + 1) {
        const double alpha = clamp01(ball_r_ - std::sqrt(dx * dx + dy * dy) + 0.5);
        const double lit = 0.55 + 0.45 * clamp01(0.5 - (dx + dy) / (2.5 * ball_r_));
        const Rgb ball = {0.85 * lit, 0.33 * lit, 0.07 * lit};
        c = {c.r + alpha * (ball.r - c.r), c.g + alpha * (ball.g - c.g), c.b + alpha * (ball.b - c.b)};
      }
    }

    // Lens vignetting.
    const double du = u - 0.5, dv = v - 0.5;
    const double vignette = 1.0 - 0.6 * (du * du + dv * dv);
    return {c.r * vignette, c.g * vignette, c.b * vignette};
  }

  double w_, h_;
  std::vector<Column> columns_;
  double ball_x_ = 0, ball_y_ = 0, ball_r_ = 1.5;
};

// Rounded to nearest; the planes hold 16-bit values.
std::int32_t to_plane(double v) {
  return static_cast<std::int32_t>(std::floor(std::clamp(v, -32768.0, 32767.0) + 0.5));
}

// Quantizer fields of one subband as the decoder reads them.
BandHeader band_header(const BandHeader& geometry, const BandQuant& q) {
  BandHeader band = geometry;
  band.quantizer_multiplier = q.multiplier;
  band.quantizer_base = static_cast<std::uint32_t>(q.base);
  return band;
}

}  // namespace

SceneLevels scene_levels(std::uint32_t median_bits) {
  const double white = std::ldexp(1.0, static_cast<int>(median_bits)) - 1;
  return {median_bits >= 12 ? 1024.0 : std::ldexp(1.0, static_cast<int>(median_bits) - 2), white};
}

Planes scene_planes(const ImageParams& image, std::uint64_t seed, std::uint32_t frame) {
  const std::size_t w = image.plane_width(), h = image.plane_height();
  Planes planes;
  for (auto& p : planes) p.resize(w * h);
  const SceneLevels levels = scene_levels(image.median_bits);
  const double range = levels.white - levels.black;
  // A sensor of 20,000 electrons at full scale with read noise of 0.08 % of
  // the range: about 2.5 DN of read noise and 22 DN of shot noise at the
  // white level of a 12-bit clip.
  const double electrons_per_dn = 20000.0 / range;
  const double read_noise = 0.0008 * range;

  // The inverse of the codec's colour transform in real numbers, with
  // c = 2^(median_bits − 1): red = c + p0 + 1.4746 p3,
  // blue = c + p0 + 1.8818 p1, green sum = 2c + 2 p0 − 0.3281 p1 − 1.1426 p3,
  // green difference = p2.
  const double c = std::ldexp(1.0, static_cast<int>(image.median_bits) - 1);
  const double a = 336.0 / 1927.0, b = 1170.0 / 1510.0;
  const std::uint64_t frame_seed = mix(seed ^ mix(0x5343454E45ull + frame));

  // Noise sigma by whole DN of signal, so a sample costs a table lookup.
  std::vector<float> sigma(static_cast<std::size_t>(range) + 2);
  for (std::size_t i = 0; i < sigma.size(); ++i)
    sigma[i] = static_cast<float>(std::sqrt(read_noise * read_noise + static_cast<double>(i) / electrons_per_dn));
  const Scene scene(w, h, frame);

  auto make_row = [&](std::size_t y) {
    Rng rng{mix(frame_seed ^ (0xA5A5A5A5ull + y))};
    std::vector<Rgb> radiance(w);
    scene.row(y, radiance.data());
    auto sensor = [&](double value) {
      const double signal = std::clamp(value, 0.0, 1.0) * range;
      const double noisy = levels.black + signal + sigma[static_cast<std::size_t>(signal)] * rng.gaussian();
      return std::clamp(noisy, 0.0, levels.white);
    };
    for (std::size_t x = 0; x < w; ++x) {
      const Rgb s = radiance[x];
      const double red = sensor(s.r), green1 = sensor(s.g), green2 = sensor(s.g), blue = sensor(s.b);
      const double p0 = (green1 + green2 - 2 * c + a * (blue - c) + b * (red - c)) / (2 + a + b);
      const std::size_t at = y * w + x;
      planes[0][at] = to_plane(p0);
      planes[1][at] = to_plane((blue - c - p0) * (1024.0 / 1927.0));
      planes[2][at] = to_plane(green1 - green2);
      planes[3][at] = to_plane((red - c - p0) * (1024.0 / 1510.0));
    }
  };
  marlet::parallel_rows(h, make_row);
  return planes;
}

std::vector<std::int32_t> scene_qp_table(const ImageParams& image, const Planes& planes, std::int32_t offset) {
  const std::size_t w = image.plane_width(), h = image.plane_height();
  const std::size_t wq = marlet::crx::quant::qp_columns(w), hq = marlet::crx::quant::qp_rows(h);
  const SceneLevels levels = scene_levels(image.median_bits);
  const double c = std::ldexp(1.0, static_cast<int>(image.median_bits) - 1);
  const double range = levels.white - levels.black;
  std::vector<std::int32_t> qp(wq * hq);
  if (planes[0].size() != w * h) return qp;
  // The step doubles every 6 QP values and shot noise grows with the square
  // root of the signal: 3 QP per doubling of the brightness, from a floor at
  // 1/64 of the range. QP 30.5 at the floor puts the default 4K frame at
  // about 1.9 bits per pixel, as camera files are.
  for (std::size_t qy = 0; qy < hq; ++qy) {
    for (std::size_t qx = 0; qx < wq; ++qx) {
      double sum = 0;
      int n = 0;
      for (std::size_t y = 2 * qy; y < std::min(h, 2 * qy + 2); ++y)
        for (std::size_t x = 8 * qx; x < std::min(w, 8 * qx + 8); ++x, ++n) sum += planes[0][y * w + x];
      const double level = std::max(n ? sum / n + c - levels.black : 0.0, range / 64);
      const double q = 30.5 + 3 * std::log2(level / (range / 64)) + offset;
      qp[qy * wq + qx] = static_cast<std::int32_t>(std::lround(std::clamp(q, 0.0, 60.0)));
    }
  }
  return qp;
}

std::array<std::vector<BandQuant>, 4> unit_quantizers(std::uint32_t levels) {
  std::array<std::vector<BandQuant>, 4> quant;
  for (auto& plane : quant) plane.assign(1 + 3 * levels, BandQuant{0, 1});
  return quant;
}

std::int32_t quantize(std::int32_t c, std::int32_t m) {
  if (m <= 1) return c;
  const std::int64_t mag = (std::abs(std::int64_t{c}) + m / 2) / m;
  return static_cast<std::int32_t>(c < 0 ? -mag : mag);
}

marlet::Result<FrameParts> code_planes(const ImageParams& image, const Planes& planes,
                                       std::span<const std::int32_t> qp_table,
                                       const std::array<std::vector<BandQuant>, 4>& quant,
                                       std::array<bool, 4> partial) {
  namespace mq = marlet::crx::quant;
  const std::size_t w = image.plane_width(), h = image.plane_height();
  const std::size_t nb = image.bands_per_plane();
  for (std::size_t p = 0; p < 4; ++p) {
    if (planes[p].size() != w * h)
      return marlet::fail("scene: plane {} has {} samples, not {} × {}", p, planes[p].size(), w, h);
    if (quant[p].size() != nb) return marlet::fail("scene: plane {} needs {} quantizers", p, nb);
  }
  const auto steps = MARLET_TRY(mq::make_q_steps(image.levels, qp_table, w, h));
  std::vector<BandHeader> geometry(nb);
  MARLET_TRY(marlet::crx::header::set_band_geometry(geometry, image.levels, w, h));

  auto transform = [&](std::size_t p) -> marlet::Result<DwtSubbands> {
    return forward_dwt(planes[p], w, h, image.levels);
  };
  auto subbands = MARLET_TRY(marlet::parallel_map(4, transform));

  auto code_band = [&](std::size_t i) -> marlet::Result<std::vector<std::uint8_t>> {
    const std::size_t p = i / nb, s = i % nb;
    const BandHeader band = band_header(geometry[s], quant[p][s]);
    const mq::QStep& table = steps[mq::level_of(s)];
    std::vector<std::int32_t>& coefs = subbands[p].bands[s];
    for (std::size_t y = 0; y < band.height; ++y) {
      const std::uint32_t* row = table.values.data() + std::min(y, table.height - 1) * table.width;
      std::int32_t* out = coefs.data() + y * band.width;
      for (std::size_t x = 0; x < band.width; ++x)
        out[x] = quantize(out[x], mq::multiplier(row[std::min(x >> band.level_shift, table.width - 1)], band));
    }
    return marlet::crx::encode::encode_band(coefs, band.width, band.height, marlet::crx::band_mode(partial[p], s));
  };
  auto coded = MARLET_TRY(marlet::parallel_map(4 * nb, code_band));

  FrameParts parts;
  parts.header_tail.assign(image.header_tail, 0);
  parts.qp_table = MARLET_TRY(marlet::crx::encode::encode_qp_table(qp_table, mq::qp_columns(w), mq::qp_rows(h)));
  for (std::size_t p = 0; p < 4; ++p)
    for (std::size_t s = 0; s < nb; ++s) parts.bands[p].push_back(std::move(coded[p * nb + s]));
  parts.quant = quant;
  parts.partial = partial;
  return parts;
}

marlet::Result<FrameParts> scene_frame(const ImageParams& image, std::uint64_t seed, std::uint32_t frame,
                                       const std::array<std::vector<BandQuant>, 4>& quant,
                                       std::array<bool, 4> partial) {
  const Planes planes = scene_planes(image, seed, frame);
  const std::vector<std::int32_t> qp = scene_qp_table(image, planes);
  return code_planes(image, planes, qp, quant, partial);
}

marlet::Result<CodedFrame> coded_scene_frame(const ImageParams& image, std::uint64_t seed, std::uint32_t frame,
                                             std::vector<std::uint8_t> extra) {
  FrameParts parts =
      MARLET_TRY(scene_frame(image, seed, frame, camera_quantizers(image.levels), {true, true, false, false}));
  parts.extra = std::move(extra);
  CodedFrame coded;
  coded.image = MARLET_TRY(marlet::ImageHeader::parse(cmp1_payload(image)));
  coded.bytes = MARLET_TRY(assemble_frame(image, parts));
  coded.decoded = MARLET_TRY(marlet::frame::decode_frame(coded.image, coded.bytes));
  return coded;
}

}  // namespace testkit
