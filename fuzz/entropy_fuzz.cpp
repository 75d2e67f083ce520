// Subband and QP-table bitstreams from arbitrary bytes. The first four bytes
// choose the shape: width 1..4096 (bytes 0-1), height 1..64 (byte 2) within
// kMaxArea coefficients, partial mode (bit 0 of byte 3), and with bit 1 a
// width past 32 bits; the rest is the stream. Whatever decodes must re-encode
// (or be refused cleanly) and decode back to the same values.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "marlet/src/crx/entropy.hpp"
#include "marlet/src/crx/qp_table.hpp"
#include "marlet/src/crx/encode.hpp"

namespace {

// Both decoders allocate the whole table before they read a bit: a wide band
// is only as cheap as it is short.
constexpr std::size_t kMaxArea = 1 << 14;

void check_band(std::span<const std::uint8_t> stream, std::size_t w, std::size_t h, bool partial) {
  const auto coefs = marlet::crx::entropy::decode_band(stream, w, h, marlet::crx::band_mode(partial, 0));
  if (!coefs) return;
  if (coefs->size() != w * h) std::abort();
  // A longer run than the stream used can move a coefficient onto another
  // predictor whose symbol needs more than the escape: then the encoder
  // refuses, which is fine.
  const auto bytes = marlet::crx::encode::encode_band(*coefs, w, h, marlet::crx::band_mode(partial, 0));
  if (!bytes) return;
  const auto again = marlet::crx::entropy::decode_band(*bytes, w, h, marlet::crx::band_mode(partial, 0));
  if (!again || *again != *coefs) std::abort();
  // The encoder's own output is a fixed point, and it has no spare byte
  // (zero bytes are no test: they stand for an all-zero subband).
  const auto bytes2 = marlet::crx::encode::encode_band(*again, w, h, marlet::crx::band_mode(partial, 0));
  if (!bytes2 || *bytes2 != *bytes) std::abort();
  if (bytes->size() > 1 && marlet::crx::entropy::decode_band(std::span(*bytes).first(bytes->size() - 1), w, h,
                                                             marlet::crx::band_mode(partial, 0))
                               .has_value())
    std::abort();
}

void check_qp(std::span<const std::uint8_t> stream, std::size_t wq, std::size_t hq) {
  const auto qp = marlet::crx::quant::decode_qp_table(stream, wq, hq);
  if (!qp) return;
  if (qp->size() != wq * hq) std::abort();
  const auto bytes = marlet::crx::encode::encode_qp_table(*qp, wq, hq);
  if (!bytes) return;
  const auto again = marlet::crx::quant::decode_qp_table(*bytes, wq, hq);
  if (!again || *again != *qp) std::abort();
  if (!bytes->empty() &&
      marlet::crx::quant::decode_qp_table(std::span(*bytes).first(bytes->size() - 1), wq, hq).has_value())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t w = 1 + ((std::size_t{data[0]} << 8) | data[1]) % 4096;
  const std::size_t h = 1 + data[2] % std::min<std::size_t>(64, kMaxArea / w);
  const bool partial = data[3] & 1;
  const std::span<const std::uint8_t> stream(data + 4, size - 4);
  if (data[3] & 2) {
    // Refused: an allocation of that size would end the run under the
    // sanitizer.
    const std::size_t wide = w + (std::size_t{1} << 32);
    if (marlet::crx::entropy::decode_band(stream, wide, h, marlet::crx::band_mode(partial, 0)).has_value() ||
        marlet::crx::quant::decode_qp_table(stream, wide, h).has_value())
      std::abort();
    return 0;
  }
  check_band(stream, w, h, partial);
  check_qp(stream, w, h);
  return 0;
}
