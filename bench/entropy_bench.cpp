// Single-threaded speed of the subband decoder and encoder on realistic
// content: a high-pass subband of mostly small Laplacian values with zero
// stretches (plain mode), and a smooth low-pass subband (partial mode).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "marlet/src/crx/entropy.hpp"
#include "marlet/src/crx/qp_table.hpp"
#include "marlet/src/crx/encode.hpp"
#include "bench/kit_frame.hpp"

namespace {

// A test subband: its values, its size, whether it is coded in partial mode, and its encoded
// bytes, which plain_band or partial_band fill once.
struct Band {
  std::vector<std::int32_t> coefs;
  std::size_t width, height;
  bool partial;
  std::vector<std::uint8_t> bytes;
};

// High-pass detail: Laplacian values whose scale follows a slowly varying
// "texture" map, so flat areas give runs of zeros and busy areas larger
// values.
Band high_pass(std::size_t w, std::size_t h) {
  Band b{std::vector<std::int32_t>(w * h), w, h, false, {}};
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> uni(-0.5, 0.5);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // Texture runs from 0 to 1, so scale runs from 0.15 to 3.15.
      const double texture = 0.5 + 0.5 * std::sin(x * 0.013 + std::cos(y * 0.021) * 3) * std::cos(y * 0.017);
      const double scale = 0.15 + 3.0 * texture * texture;
      const double u = uni(rng);
      // Since 2|u| is uniform in [0, 1), -log(1 - 2|u|) is exponential, which gives a magnitude
      // with mean scale, and floor(x + 0.25) rounds it. At scale 0.15 and |u| = 0.25 this is
      // floor(0.354) = 0; at scale 3.15 it is floor(2.43) = 2. When u = -0.5, log1p(-1) is
      // infinite, and min caps the result at 1e5.
      const double m = std::min(1e5, std::floor(-scale * std::log1p(-2 * std::fabs(u)) + 0.25));
      // copysign gives the magnitude the sign of u, which makes the values symmetric; a zero
      // magnitude still casts to 0.
      b.coefs[y * w + x] = static_cast<std::int32_t>(std::copysign(m, u));
    }
  return b;
}

// Low-pass: a smooth image around a mid level with a little noise.
Band low_pass(std::size_t w, std::size_t h) {
  Band b{std::vector<std::int32_t>(w * h), w, h, true, {}};
  std::mt19937_64 rng(2);
  std::normal_distribution<double> noise(0.0, 2.0);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // The two waves around 4000 keep values between about 1700 and 6300, before noise with a
      // standard deviation of 2 is added.
      const double v = 4000 + 1500 * std::sin(x * 0.03) * std::cos(y * 0.05) + 800 * std::sin((x + y) * 0.011);
      b.coefs[y * w + x] = static_cast<std::int32_t>(std::lround(v + noise(rng)));
    }
  return b;
}

const Band& plain_band() {
  // Generated and encoded once on first use, so the decode and encode benchmarks share the same
  // values and bytes; 1024 × 540 = 552,960 values.
  static const Band band = [] {
    Band b = high_pass(1024, 540);
    b.bytes =
        marlet::crx::encode::encode_band(b.coefs, b.width, b.height, marlet::crx::band_mode(b.partial, 0)).value();
    return b;
  }();
  return band;
}

const Band& partial_band() {
  static const Band band = [] {
    // Low-pass band coded in partial mode, with 256 × 135 = 34,560 values.
    Band b = low_pass(256, 135);
    b.bytes =
        marlet::crx::encode::encode_band(b.coefs, b.width, b.height, marlet::crx::band_mode(b.partial, 0)).value();
    return b;
  }();
  return band;
}

void report(benchmark::State& state, const Band& b) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * b.coefs.size()));
  // Encoded size per value; for example, 69,120 bytes over 552,960 values would read 1.0.
  state.counters["bits/coef"] = 8.0 * static_cast<double>(b.bytes.size()) / static_cast<double>(b.coefs.size());
}

// Before any timing, checks once that decoding the stored bytes gives back exactly the original
// values, so a broken round trip is skipped instead of being timed.
void decode(benchmark::State& state, const Band& b) {
  const auto check =
      marlet::crx::entropy::decode_band(b.bytes, b.width, b.height, marlet::crx::band_mode(b.partial, 0));
  if (!check || *check != b.coefs) {
    state.SkipWithError("decode mismatch");
    return;
  }
  for (auto _ : state) {
    auto out = marlet::crx::entropy::decode_band(b.bytes, b.width, b.height, marlet::crx::band_mode(b.partial, 0));
    benchmark::DoNotOptimize(out);
  }
  report(state, b);
}

// Times encoding alone; the output is not compared with anything.
void encode(benchmark::State& state, const Band& b) {
  for (auto _ : state) {
    auto out = marlet::crx::encode::encode_band(b.coefs, b.width, b.height, marlet::crx::band_mode(b.partial, 0));
    benchmark::DoNotOptimize(out);
  }
  report(state, b);
}

void BM_DecodePlain1024x540(benchmark::State& state) { decode(state, plain_band()); }
void BM_EncodePlain1024x540(benchmark::State& state) { encode(state, plain_band()); }
void BM_DecodePartial256x135(benchmark::State& state) { decode(state, partial_band()); }
void BM_EncodePartial256x135(benchmark::State& state) { encode(state, partial_band()); }

// Every subband of the kit's 4K frame, one after another on this thread: the
// real mix of partial low-pass bands, busy coarse levels and sparse fine
// ones. Items are coefficients.
std::int64_t kit_coefficients() {
  // Total over every subband of every plane; the three kit benchmarks use it as their items per
  // iteration.
  std::int64_t n = 0;
  for (const auto& plane : bench::kit_frame().decoded.coefficients)
    for (const auto& band : plane) n += static_cast<std::int64_t>(band.size());
  return n;
}

void BM_DecodeKitFrameSubbands(benchmark::State& state) {
  const auto& f = bench::kit_frame();
  const auto& header = f.decoded.header;
  // Subband data start after the header block, the QP table and the extra bytes, in that order.
  const std::size_t data = f.image.mdat_hdr_size + std::size_t{header.qp_table_size} + header.extra_size;
  for (auto _ : state) {
    for (const auto& plane : header.planes)
      for (std::size_t s = 0; s < plane.bands.size(); ++s) {
        const auto& band = plane.bands[s];
        // Each band's bytes begin at its plane's offset plus its own offset, and the trailing
        // padding is left out of the span.
        const std::span<const std::uint8_t> bytes(f.bytes.data() + data + plane.data_offset + band.data_offset,
                                                  band.data_size - band.padding);
        // The subband index goes to band_mode along with the plane's partial flag, so the mode can
        // differ from one band to the next.
        benchmark::DoNotOptimize(marlet::crx::entropy::decode_band(bytes, band.width, band.height,
                                                                   marlet::crx::band_mode(plane.partial, s)));
      }
  }
  state.SetItemsProcessed(state.iterations() * kit_coefficients());
}

void BM_EncodeKitFrameSubbands(benchmark::State& state) {
  const auto& f = bench::kit_frame();
  const auto& header = f.decoded.header;
  for (auto _ : state) {
    for (std::size_t p = 0; p < header.planes.size(); ++p)
      for (std::size_t s = 0; s < header.planes[p].bands.size(); ++s) {
        const auto& band = header.planes[p].bands[s];
        // Encodes the values that decode_frame recovered, indexed by plane and then subband in the
        // header's order.
        benchmark::DoNotOptimize(marlet::crx::encode::encode_band(f.decoded.coefficients[p][s], band.width, band.height,
                                                                  marlet::crx::band_mode(header.planes[p].partial, s)));
      }
  }
  state.SetItemsProcessed(state.iterations() * kit_coefficients());
}

// The bits of every subband counted as a size trial counts them: rows handed
// in one at a time, no bytes written.
void BM_CountKitFrameSubbands(benchmark::State& state) {
  const auto& f = bench::kit_frame();
  const auto& header = f.decoded.header;
  for (auto _ : state) {
    for (std::size_t p = 0; p < header.planes.size(); ++p)
      for (std::size_t s = 0; s < header.planes[p].bands.size(); ++s) {
        const auto& band = header.planes[p].bands[s];
        const auto& coefs = f.decoded.coefficients[p][s];
        // Supplies row y by copying width values from the stored band into the row buffer the
        // counter passes in, then returns a default Status.
        const auto rows = [&](std::size_t y, std::int32_t* row) -> marlet::Status {
          std::copy_n(coefs.data() + y * band.width, band.width, row);
          return {};
        };
        benchmark::DoNotOptimize(marlet::crx::encode::count_band_rows(
            band.width, band.height, marlet::crx::band_mode(header.planes[p].partial, s), rows));
      }
  }
  state.SetItemsProcessed(state.iterations() * kit_coefficients());
}

// The whole-frame runs report milliseconds; the single-band runs keep the library's default unit.
BENCHMARK(BM_DecodeKitFrameSubbands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeKitFrameSubbands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountKitFrameSubbands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePlain1024x540);
BENCHMARK(BM_EncodePlain1024x540);
BENCHMARK(BM_DecodePartial256x135);
BENCHMARK(BM_EncodePartial256x135);

}  // namespace
