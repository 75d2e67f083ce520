#include "marlet/src/frame.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "marlet/src/byte_order.hpp"
#include "marlet/src/crx/convert.hpp"
#include "marlet/src/crx/entropy.hpp"
#include "marlet/src/crx/idwt.hpp"
#include "marlet/src/crx/qp_table.hpp"
#include "marlet/src/crx/quant.hpp"
#include "marlet/src/crx/encode.hpp"
#include "marlet/src/numeric.hpp"
#include "marlet/src/parallel.hpp"

namespace marlet::frame {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Coefficients = std::vector<std::int32_t>;
using crx::quant::level_of;

// Rows decoded below the requested ones, so that the synthesis filters see
// real neighbours instead of the edge extension at the cut.
constexpr std::size_t kRowMargin = 24;

// The headers of a frame and where its subband data begins.
struct Located {
  FrameHeader header;
  std::uint64_t data_start = 0;  // mdat_hdr_size + QP-table size + extra size
};

// Checks the frame holds its header area, parses it, and checks the QP table
// and the extra area lie inside the frame.
Result<Located> locate(const ImageHeader& image, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < image.mdat_hdr_size) return fail("幀資料比檔頭區還短");
  Located located;
  located.header = MARLET_TRY(FrameHeader::parse(image, bytes.first(image.mdat_hdr_size)));
  located.data_start = std::uint64_t{image.mdat_hdr_size} + located.header.qp_table_size + located.header.extra_size;
  if (located.data_start > bytes.size()) return fail("QP 表超出幀資料");
  return located;
}

std::span<const std::uint8_t> qp_bytes_of(const ImageHeader& image, const Located& located,
                                          std::span<const std::uint8_t> bytes) {
  return bytes.subspan(image.mdat_hdr_size, located.header.qp_table_size);
}

// The meaningful bytes of one subband (its data without the padding).
Result<std::span<const std::uint8_t>> band_bytes(const Located& located, std::span<const std::uint8_t> bytes,
                                                 std::size_t p, std::size_t s) {
  const PlaneHeader& plane = located.header.planes[p];
  const BandHeader& band = plane.bands[s];
  // Each term is below 2^32, so the sum cannot wrap 64 bits.
  const std::uint64_t start = located.data_start + plane.data_offset + band.data_offset;
  const std::uint64_t length = band.data_size - band.padding;  // padding <= data size: checked by the parser
  if (start + length > bytes.size()) return fail("plane {} 的子頻帶 {} 超出幀資料", p, s);
  return bytes.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
}

// Entropy-decodes `rows` rows of one subband.
Result<Coefficients> decode_rows(const Located& located, std::span<const std::uint8_t> bytes, std::size_t p,
                                 std::size_t s, std::size_t rows) {
  const auto data = MARLET_TRY(band_bytes(located, bytes, p, s));
  const PlaneHeader& plane = located.header.planes[p];
  auto coefficients = crx::entropy::decode_band(data, plane.bands[s].width, rows, crx::band_mode(plane.partial, s));
  if (!coefficients) return fail("plane {} 子頻帶 {}：{}", p, s, coefficients.error().message());
  return std::move(*coefficients);
}

// A record handed in by a caller may have been changed: its coefficient lists
// must match its subband headers before anything indexes them, and every
// subband needs a step table of its level.
Status check_shape(const DecodedFrame& frame, bool need_levels) {
  const auto& planes = frame.header.planes;
  if (frame.coefficients.size() != planes.size())
    return fail("幀有 {} 個 plane 的係數，檔頭有 {} 個 plane", frame.coefficients.size(), planes.size());
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const std::size_t bands = planes[p].bands.size();
    if (frame.coefficients[p].size() != bands)
      return fail("plane {} 有 {} 個子頻帶的係數，檔頭有 {} 個子頻帶", p, frame.coefficients[p].size(), bands);
    if (need_levels && (bands == 0 || level_of(bands - 1) >= frame.image.levels))
      return fail("plane {} 的 {} 個子頻帶與 {} 層小波不符", p, bands, frame.image.levels);
  }
  return {};
}

std::vector<crx::idwt::Size> sizes_of(const PlaneHeader& plane, std::size_t count) {
  std::vector<crx::idwt::Size> sizes;
  sizes.reserve(count);
  for (std::size_t s = 0; s < count; ++s) sizes.push_back({plane.bands[s].width, plane.bands[s].height});
  return sizes;
}

std::size_t ceil_half(std::size_t n) { return n - n / 2; }

}  // namespace

std::vector<BandPair> band_pairs(const FrameHeader& header, std::size_t bands) {
  std::vector<BandPair> pairs;
  for (std::size_t p = 0; p < header.planes.size(); ++p)
    for (std::size_t s = 0; s < std::min(bands, header.planes[p].bands.size()); ++s) pairs.push_back({p, s});
  return pairs;
}

Result<DecodedFrame> decode_frame(const ImageHeader& image, std::span<const std::uint8_t> bytes) {
  const Located located = MARLET_TRY(locate(image, bytes));
  const FrameHeader& header = located.header;

  DecodedFrame frame;
  const auto qp = qp_bytes_of(image, located, bytes);
  frame.qp_table = MARLET_TRY(crx::quant::decode_qp_table(qp, crx::quant::qp_columns(header.plane_width),
                                                          crx::quant::qp_rows(header.plane_height)));
  frame.qp_bytes.assign(qp.begin(), qp.end());

  const std::vector<BandPair> pairs = band_pairs(header);
  auto decode_pair = [&](std::size_t i) -> Result<Coefficients> {
    const auto [p, s] = pairs[i];
    return decode_rows(located, bytes, p, s, header.planes[p].bands[s].height);
  };
  auto decoded = MARLET_TRY(parallel_map(pairs.size(), decode_pair));
  frame.coefficients = group_by_plane(std::move(decoded), pairs, header.planes.size());

  const auto extra = bytes.subspan(image.mdat_hdr_size + std::size_t{header.qp_table_size}, header.extra_size);
  frame.extra.assign(extra.begin(), extra.end());
  // The parser succeeded on the header area, so the standard headers fit in it.
  const std::size_t standard = crx::header::header_bytes(header.planes.size(), image.levels);
  frame.header_tail.assign(bytes.begin() + standard, bytes.begin() + image.mdat_hdr_size);
  frame.header = located.header;
  frame.image = image;
  return frame;
}

namespace {

// The picture from dequantized subbands ([plane][subband]), taken over: each
// plane is synthesized row by row into its low 16 bits (all the colour
// transform reads), so neither a 32-bit plane nor the subbands outlive
// their use.
// Whether the picture can be made in its own buffer: four planes of half the
// frame's size each. Anything else takes the general path, which reports
// what does not fit.
bool fits_in_place(const DecodedFrame& frame) {
  const FrameHeader& header = frame.header;
  return header.planes.size() == 4 && header.plane_width == frame.image.f_width / 2 &&
         header.plane_height == frame.image.f_height / 2;
}

// The planes' rows go straight into the picture's buffer `out` (f_width ×
// f_height, not read before it is written), which the colour transform then
// turns into the mosaic in place.
Status rebuild_in_place(const DecodedFrame& frame, std::vector<std::vector<Coefficients>>&& bands,
                        std::span<std::uint16_t> out) {
  const FrameHeader& header = frame.header;
  const std::size_t width = header.plane_width;
  const std::size_t height = header.plane_height;
  auto rebuild_plane = [&](std::size_t p) -> Status {
    const PlaneHeader& plane = header.planes[p];
    const auto keep_row = [&](std::size_t y, const std::int32_t* row) {
      std::uint16_t* to = out.data() + (4 * y + p) * width;
      for (std::size_t x = 0; x < width; ++x) to[x] = static_cast<std::uint16_t>(row[x]);
    };
    return crx::idwt::inverse_rows(std::move(bands[p]), sizes_of(plane, plane.bands.size()), width, height, keep_row);
  };
  MARLET_TRY(parallel_for_each(4, rebuild_plane));
  return crx::convert::planes_to_bayer_in_place(frame.image, out, width, height);
}

Result<std::vector<std::uint16_t>> rebuild(const DecodedFrame& frame, std::vector<std::vector<Coefficients>>&& bands) {
  const FrameHeader& header = frame.header;
  if (fits_in_place(frame)) {
    std::vector<std::uint16_t> out(4 * header.plane_width * header.plane_height);
    MARLET_TRY(rebuild_in_place(frame, std::move(bands), out));
    return out;
  }

  // Any other shape takes the general path, which reports what does not fit.
  auto rebuild_plane = [&](std::size_t p) -> Result<std::vector<std::int16_t>> {
    const PlaneHeader& plane = header.planes[p];
    const std::size_t width = header.plane_width;
    std::vector<std::int16_t> out(width * header.plane_height);
    const auto keep_row = [&](std::size_t y, const std::int32_t* row) {
      std::int16_t* to = out.data() + y * width;
      for (std::size_t x = 0; x < width; ++x) to[x] = static_cast<std::int16_t>(row[x]);
    };
    MARLET_TRY(crx::idwt::inverse_rows(std::move(bands[p]), sizes_of(plane, plane.bands.size()), width,
                                       header.plane_height, keep_row));
    return out;
  };
  const auto planes = MARLET_TRY(parallel_map(header.planes.size(), rebuild_plane));
  if (planes.size() != 4) return fail("不是 4 個 plane");
  return crx::convert::planes_to_bayer_sized(frame.image, std::span<const std::vector<std::int16_t>>(planes),
                                             frame.image.f_width / 2, frame.image.f_height / 2);
}

}  // namespace

bool builds_in_place(const DecodedFrame& frame) { return fits_in_place(frame); }

Status reconstruct_rows_to(const DecodedFrame& shape, const DequantizedRows& rows, const PictureRows& picture) {
  const FrameHeader& header = shape.header;
  if (!fits_in_place(shape)) return fail("不是 4 個半幅大小的 plane");
  for (std::size_t p = 0; p < header.planes.size(); ++p) {
    const std::size_t bands = header.planes[p].bands.size();
    if (bands == 0 || level_of(bands - 1) >= shape.image.levels)
      return fail("plane {} 的 {} 個子頻帶與 {} 層小波不符", p, bands, shape.image.levels);
  }
  const std::size_t width = header.plane_width;

  // The four planes run side by side on this thread, one row of their
  // coarsest subband at a time; each step finishes the same plane rows in
  // all four, which become picture rows at once. A row that cannot be made
  // stops nothing at once: its error is kept, zeros stand in, and the first
  // error is reported at the end.
  std::optional<Error> failed;
  std::vector<std::int32_t> zeros;
  std::array<std::vector<std::int16_t>, 4> finished;  // plane rows of this step, low 16 bits
  std::vector<std::size_t> finished_rows;             // their row numbers (plane 0's)
  std::vector<crx::idwt::PlaneSynthesis> planes;
  for (std::size_t p = 0; p < 4; ++p) {
    const PlaneHeader& plane = header.planes[p];
    crx::idwt::BandRowSource source = [&, p](std::size_t band, std::size_t y) -> const std::int32_t* {
      if (!failed) {
        auto row = rows(p, band, y);
        if (row) return *row;
        failed = std::move(row).error();
      }
      zeros.assign(header.planes[p].bands[band].width, 0);
      return zeros.data();
    };
    crx::idwt::RowSink keep = [&, p](std::size_t y, const std::int32_t* row) {
      std::vector<std::int16_t>& to = finished[p];
      const std::size_t at = to.size();
      to.resize(at + width);
      for (std::size_t x = 0; x < width; ++x) to[at + x] = static_cast<std::int16_t>(row[x]);
      if (p == 0) finished_rows.push_back(y);
    };
    planes.push_back(MARLET_TRY(crx::idwt::PlaneSynthesis::make(std::move(source), sizes_of(plane, plane.bands.size()),
                                                                width, header.plane_height, std::move(keep))));
  }
  MARLET_TRY(crx::convert::check_cells(shape.image));
  std::vector<std::uint16_t> top(2 * width), bottom(2 * width);
  for (;;) {
    bool more = false;
    for (auto& plane : planes) more |= plane.step();
    for (std::size_t i = 0; i < finished_rows.size(); ++i) {
      const std::size_t at = i * width;
      crx::convert::cells_to_rows(shape.image, finished[0].data() + at, finished[1].data() + at,
                                  finished[2].data() + at, finished[3].data() + at, top.data(), bottom.data(), width);
      picture(finished_rows[i], top.data(), bottom.data());
    }
    for (auto& plane : finished) plane.clear();
    finished_rows.clear();
    if (!more) break;
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

Result<std::vector<std::uint16_t>> reconstruct_from_rows(const DecodedFrame& shape, const DequantizedRows& rows) {
  const std::size_t width = 2 * std::size_t{shape.header.plane_width};
  std::vector<std::uint16_t> out(2 * width * shape.header.plane_height);
  MARLET_TRY(
      reconstruct_rows_to(shape, rows, [&](std::size_t y, const std::uint16_t* top, const std::uint16_t* bottom) {
        std::copy_n(top, width, out.data() + 2 * y * width);
        std::copy_n(bottom, width, out.data() + (2 * y + 1) * width);
      }));
  return out;
}

Result<std::vector<std::uint16_t>> reconstruct(const DecodedFrame& frame) {
  const FrameHeader& header = frame.header;
  const auto steps =
      MARLET_TRY(crx::quant::make_q_steps(frame.image.levels, frame.qp_table, header.plane_width, header.plane_height));
  MARLET_TRY(check_shape(frame, true));

  // Dequantization runs one job per (plane, subband) so that all cores take
  // part; the synthesis then runs one job per plane. The values are the same
  // as dequantizing inside each plane's job.
  const std::vector<BandPair> pairs = band_pairs(header);
  auto dequantize_pair = [&](std::size_t i) -> Result<Coefficients> {
    const auto [p, s] = pairs[i];
    return crx::quant::dequantize(frame.coefficients[p][s], header.planes[p].bands[s], steps[level_of(s)]);
  };
  return rebuild(frame,
                 group_by_plane(MARLET_TRY(parallel_map(pairs.size(), dequantize_pair)), pairs, header.planes.size()));
}

namespace {

Status dequantize_all_in_place(DecodedFrame& frame) {
  const FrameHeader& header = frame.header;
  const auto steps =
      MARLET_TRY(crx::quant::make_q_steps(frame.image.levels, frame.qp_table, header.plane_width, header.plane_height));
  MARLET_TRY(check_shape(frame, true));
  const std::vector<BandPair> pairs = band_pairs(header);
  return parallel_for_each(pairs.size(), [&](std::size_t i) -> Status {
    const auto [p, s] = pairs[i];
    crx::quant::dequantize_in_place(frame.coefficients[p][s], header.planes[p].bands[s], steps[level_of(s)]);
    return {};
  });
}

}  // namespace

Result<std::vector<std::uint16_t>> reconstruct(DecodedFrame&& frame) {
  MARLET_TRY(dequantize_all_in_place(frame));
  return rebuild(frame, std::move(frame.coefficients));
}

Status reconstruct_into(DecodedFrame&& frame, std::span<std::uint16_t> out) {
  if (out.size() != std::size_t{frame.image.f_width} * frame.image.f_height)
    return fail("畫面緩衝區有 {} 個樣本，不是 {} × {}", out.size(), frame.image.f_width, frame.image.f_height);
  MARLET_TRY(dequantize_all_in_place(frame));
  if (fits_in_place(frame)) return rebuild_in_place(frame, std::move(frame.coefficients), out);
  const std::vector<std::uint16_t> picture = MARLET_TRY(rebuild(frame, std::move(frame.coefficients)));
  if (picture.size() != out.size()) return fail("畫面有 {} 個樣本，不是 {}", picture.size(), out.size());
  std::copy(picture.begin(), picture.end(), out.begin());
  return {};
}

namespace {

// One plane's subbands as rows on demand: entropy-decoded, then dequantized.
// A subband that cannot be read gives zeros from where it fails; its error
// is kept for the caller, which reports the first in subband order.
//
// The finest level's three subbands hold three quarters of the plane's
// coefficients. A helper thread may decode them a few rows ahead into rings
// (help()). Neither thread ever waits on one that is not running: a helper
// only takes the work on once the plane's thread has started (start()),
// and if no helper has by the time the plane's thread first needs one of
// those rows, the plane's thread decodes them itself.
class PlaneRows {
 public:
  PlaneRows(const Located& located, std::span<const std::uint8_t> bytes, std::size_t p,
            const std::vector<crx::quant::QStep>& steps, bool timed)
      : p_(p), timed_(timed) {
    const PlaneHeader& plane = located.header.planes[p];
    bands_.reserve(plane.bands.size());
    for (std::size_t s = 0; s < plane.bands.size(); ++s) {
      const BandHeader& header = plane.bands[s];
      Band band{std::nullopt, crx::quant::RowDequantizer(header, steps[level_of(s)]),
                std::vector<std::int32_t>(header.width), header.height, std::nullopt};
      auto data = band_bytes(located, bytes, p, s);
      if (!data) {
        band.error = std::move(data).error();
      } else {
        auto rows = crx::entropy::BandRows::make(*data, header.width, header.height, crx::band_mode(plane.partial, s));
        if (rows)
          band.rows.emplace(std::move(*rows));
        else
          band.error = Error(fmt::format("plane {} 子頻帶 {}：{}", p, s, rows.error().message()));
      }
      bands_.push_back(std::move(band));
    }
    helped_from_ = bands_.size() >= 4 ? bands_.size() - 3 : bands_.size();
    rings_ = std::make_unique<Ring[]>(bands_.size() - helped_from_);
  }

  const std::int32_t* row(std::size_t s, std::size_t y) {
    if (s < helped_from_ || helper_.load(std::memory_order_relaxed) == kTakenOver) {
      Band& band = bands_[s];
      make_row(band, s, y, band.out.data(), local_entropy_);
      return band.out.data();
    }
    Ring& ring = rings_[s - helped_from_];
    // Row y − 1 is no longer read: the helper may write over it.
    ring.requested.store(static_cast<std::uint32_t>(y + 1), std::memory_order_release);
    wake();
    if (ring.produced.load(std::memory_order_acquire) <= y) {
      if (!helper_running()) return row(s, y);
      wait_until_above(ring.produced, y);
    }
    return ring.slots.get() + (y % kRingRows) * bands_[s].out.size();
  }

  // Called by the plane's thread before it asks for any row; without
  // `helped`, no helper is waited for.
  void start(bool helped) {
    if (!helped) helper_.store(kTakenOver, std::memory_order_relaxed);
    started_.store(true, std::memory_order_release);
  }

  // Called by the plane's thread once it asks for no more rows, however it
  // ended: a helper still making rows stops instead of waiting for requests
  // that will never come.
  void finish() {
    ended_.store(true, std::memory_order_release);
    wake();
  }

  // The helper's work: the finest subbands' rows in order, each ring kept
  // at most kRingRows − 1 rows ahead of the plane's thread. Does nothing
  // when the plane's thread took them on or has not started, and stops when
  // the plane's thread has finished.
  void help() {
    if (!wait_a_moment([&] { return started_.load(std::memory_order_acquire); })) {
      int unclaimed = kUnclaimed;
      helper_.compare_exchange_strong(unclaimed, kTakenOver, std::memory_order_acq_rel);
      return;
    }
    if (helper_.load(std::memory_order_acquire) != kUnclaimed) return;
    // The rings are only made by a helper, and before it claims the work.
    for (std::size_t s = helped_from_; s < bands_.size(); ++s)
      rings_[s - helped_from_].slots = std::make_unique_for_overwrite<std::int32_t[]>(kRingRows * bands_[s].out.size());
    int unclaimed = kUnclaimed;
    if (!helper_.compare_exchange_strong(unclaimed, kHelping, std::memory_order_acq_rel)) return;
    std::size_t rows = 0;
    for (std::size_t s = helped_from_; s < bands_.size(); ++s) rows = std::max(rows, bands_[s].height);
    for (std::size_t y = 0; y < rows; ++y)
      for (std::size_t s = helped_from_; s < bands_.size(); ++s) {
        Band& band = bands_[s];
        if (y >= band.height) continue;
        Ring& ring = rings_[s - helped_from_];
        if (ended_.load(std::memory_order_acquire)) return;
        if (y + 1 >= kRingRows && !wait_until_above(ring.requested, y + 1 - kRingRows, &ended_)) return;
        make_row(band, s, y, ring.slots.get() + (y % kRingRows) * band.out.size(), helper_entropy_);
        ring.produced.store(static_cast<std::uint32_t>(y + 1), std::memory_order_release);
        wake();
      }
  }

  // Of the two threads, the longer time spent entropy-decoding.
  std::chrono::nanoseconds entropy_time() const { return std::max(local_entropy_, helper_entropy_); }

  // The first failing subband's error.
  std::optional<Error> error() && {
    for (Band& band : bands_)
      if (band.error) return std::move(band.error);
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kRingRows = 64;
  static constexpr int kUnclaimed = 0, kHelping = 1, kTakenOver = 2;

  struct Band {
    std::optional<crx::entropy::BandRows> rows;
    crx::quant::RowDequantizer dequantize;
    std::vector<std::int32_t> out;
    std::size_t height = 0;
    std::optional<Error> error;
  };
  // Rows of one helped subband: row y in slot y % kRingRows.
  struct Ring {
    std::unique_ptr<std::int32_t[]> slots;
    alignas(64) std::atomic<std::uint32_t> produced{0};   // rows written
    alignas(64) std::atomic<std::uint32_t> requested{0};  // rows the plane's thread asked for
  };

  void make_row(Band& band, std::size_t s, std::size_t y, std::int32_t* to, std::chrono::nanoseconds& entropy) {
    const std::size_t width = band.out.size();
    if (!band.error) {
      const auto start = timed_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
      auto values = band.rows->next();
      if (timed_) entropy += std::chrono::steady_clock::now() - start;
      if (values) return band.dequantize.apply(*values, to, y, width);
      band.error = Error(fmt::format("plane {} 子頻帶 {}：{}", p_, s, values.error().message()));
    }
    std::fill_n(to, width, 0);
  }

  // Until `count` is above `floor` (true) or `ended` is set (false): a
  // short spin, then a sleep until the other thread stores a new count or
  // ends. (Not std::atomic::wait: GCC 12's can miss a notification when
  // another atomic shares its wait slot, and a decode then sleeps for
  // minutes.)
  bool wait_until_above(const std::atomic<std::uint32_t>& count, std::size_t floor,
                        const std::atomic<bool>* ended = nullptr) {
    const auto done = [&] {
      return count.load(std::memory_order_acquire) > floor ||
             (ended != nullptr && ended->load(std::memory_order_acquire));
    };
    for (int spins = 0; spins < 64 && !done(); ++spins) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (!done()) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, done);
    }
    return count.load(std::memory_order_acquire) > floor;
  }

  // After storing a count: the lock orders the store before a waiter's
  // check, so the waiter either sees it or is asleep when woken.
  void wake() {
    { const std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

  // Whether `ready` holds within half a millisecond (thread start-up).
  template <typename Ready>
  static bool wait_a_moment(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // True when a helper is making the helped subbands' rows. Gives a helper
  // that has not started a moment to start; otherwise (also when the helper
  // gave up waiting for this thread) the rows are this thread's from now on.
  // A helper that claimed the work never gives it back, and one that gave
  // up produced nothing, so this thread then starts at the rows it asked for.
  bool helper_running() {
    int state = helper_.load(std::memory_order_acquire);
    if (state == kUnclaimed) {
      wait_a_moment([&] { return helper_.load(std::memory_order_acquire) != kUnclaimed; });
      state = kUnclaimed;
      if (helper_.compare_exchange_strong(state, kTakenOver, std::memory_order_acq_rel)) return false;
    }
    return state == kHelping;
  }

  std::vector<Band> bands_;
  std::size_t helped_from_ = 0;  // the first subband a helper may decode
  std::unique_ptr<Ring[]> rings_;
  std::atomic<int> helper_{kUnclaimed};
  std::atomic<bool> started_{false};
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t p_ = 0;
  bool timed_ = false;
  std::chrono::nanoseconds local_entropy_{}, helper_entropy_{};
};

}  // namespace

Status decode_into(const ImageHeader& image, std::span<const std::uint8_t> bytes, std::span<std::uint16_t> out,
                   SampleOrder order, std::chrono::nanoseconds* entropy_time) {
  const bool big_endian = order == SampleOrder::BigEndian;
  const Located located = MARLET_TRY(locate(image, bytes));
  const FrameHeader& header = located.header;
  const auto qp_table = MARLET_TRY(crx::quant::decode_qp_table(qp_bytes_of(image, located, bytes),
                                                               crx::quant::qp_columns(header.plane_width),
                                                               crx::quant::qp_rows(header.plane_height)));
  // Anything the one pass does not take goes the long way, which gives the
  // same picture or the same error.
  const auto long_way = [&]() -> Status {
    const auto start = std::chrono::steady_clock::now();
    DecodedFrame frame = MARLET_TRY(decode_frame(image, bytes));
    if (entropy_time) *entropy_time += std::chrono::steady_clock::now() - start;
    MARLET_TRY(reconstruct_into(std::move(frame), out));
    if (big_endian && std::endian::native == std::endian::little)
      for (std::uint16_t& sample : out) sample = static_cast<std::uint16_t>(sample << 8 | sample >> 8);
    return {};
  };
  const auto steps = crx::quant::make_q_steps(image.levels, qp_table, header.plane_width, header.plane_height);
  const bool fits = steps && out.size() == std::size_t{image.f_width} * image.f_height && header.planes.size() == 4 &&
                    header.plane_width == image.f_width / 2 && header.plane_height == image.f_height / 2 &&
                    crx::convert::check_cells(image);
  if (!fits) return long_way();
  const std::size_t width = header.plane_width;
  const std::size_t height = header.plane_height;
  std::array<std::optional<PlaneRows>, 4> sources;
  std::array<std::optional<crx::idwt::PlaneSynthesis>, 4> planes;
  for (std::size_t p = 0; p < 4; ++p) {
    const PlaneHeader& plane = header.planes[p];
    if (plane.bands.empty() || level_of(plane.bands.size() - 1) >= image.levels) return long_way();
    auto made = crx::idwt::PlaneSynthesis::make(
        [source = &sources[p]](std::size_t s, std::size_t y) { return (*source)->row(s, y); },
        sizes_of(plane, plane.bands.size()), width, height,
        [&out, width, p](std::size_t y, const std::int32_t* row) {
          crx::convert::low_bits(row, out.data() + (4 * y + p) * width, width);
        });
    if (!made) return long_way();
    planes[p].emplace(std::move(*made));
  }
  for (std::size_t p = 0; p < 4; ++p) sources[p].emplace(located, bytes, p, *steps, entropy_time != nullptr);
  // Jobs 0..3 make the planes; with threads for them, 4..7 help them.
  const bool helped = pool_threads() >= 8;
  MARLET_TRY(parallel_for_each(helped ? 8 : 4, [&](std::size_t job) -> Status {
    if (job >= 4) {
      sources[job - 4]->help();
      return {};
    }
    PlaneRows& source = *sources[job];
    source.start(helped);
    // However the plane ends, its helper must not go on waiting for it.
    const struct Finish {
      PlaneRows& source;
      ~Finish() { source.finish(); }
    } finish{source};
    while (planes[job]->step()) {}
    return {};
  }));
  if (entropy_time) {
    std::chrono::nanoseconds longest{};
    for (const auto& source : sources) longest = std::max(longest, source->entropy_time());
    *entropy_time += longest;
  }
  for (auto& source : sources)
    if (auto error = std::move(*source).error()) return std::unexpected(std::move(*error));
  return crx::convert::planes_to_bayer_in_place(image, out, width, height, big_endian);
}

Result<std::vector<std::uint8_t>> encode_frame(const DecodedFrame& frame) {
  const FrameHeader& header = frame.header;
  MARLET_TRY(check_shape(frame, false));

  const std::vector<BandPair> pairs = band_pairs(header);
  auto encode_pair = [&](std::size_t i) -> Result<Bytes> {
    const auto [p, s] = pairs[i];
    const PlaneHeader& plane = header.planes[p];
    const BandHeader& band = plane.bands[s];
    return crx::encode::encode_band(frame.coefficients[p][s], band.width, band.height,
                                    crx::band_mode(plane.partial, s));
  };
  const auto coded = MARLET_TRY(parallel_map(pairs.size(), encode_pair));
  return assemble_frame(frame, coded);
}

namespace {

// The size fields of a frame whose subbands code to `coded` bytes each (in
// band_pairs order), every one checked against its width: a value that does
// not fit would be written as a different one and corrupt the frame.
struct Layout {
  std::vector<std::uint64_t> plane_sizes;
  std::uint64_t tile = 0;
};

std::uint64_t stored(std::uint64_t length) { return (length + 7) / 8 * 8; }

template <typename Length>
Result<Layout> layout_of(const DecodedFrame& frame, std::size_t count, Length length) {
  const FrameHeader& header = frame.header;
  const std::vector<BandPair> pairs = band_pairs(header);
  if (count != pairs.size()) return fail("編好的子頻帶有 {} 個，檔頭有 {} 個", count, pairs.size());

  if (frame.extra.size() > 0xFFFF) return fail("extra 區 {} bytes 超過 16 位元欄位", frame.extra.size());
  Layout layout;
  layout.plane_sizes.assign(header.planes.size(), 0);
  layout.tile = std::uint64_t{frame.qp_bytes.size()} + frame.extra.size();
  for (std::size_t i = 0; i < count; ++i) layout.plane_sizes[pairs[i].plane] += stored(length(i));
  for (std::size_t p = 0; p < layout.plane_sizes.size(); ++p) {
    if (layout.plane_sizes[p] > kU32Max)
      return fail("plane {} 的資料 {} bytes 超過 32 位元欄位", p, layout.plane_sizes[p]);
    layout.tile += layout.plane_sizes[p];
  }
  if (layout.tile > kU32Max || frame.qp_bytes.size() > kU32Max)
    return fail("tile 資料 {} bytes 超過 32 位元欄位", layout.tile);
  for (std::size_t p = 0; p < header.planes.size(); ++p)
    for (std::size_t s = 0; s < header.planes[p].bands.size(); ++s)
      if (header.planes[p].bands[s].quantizer_multiplier > 0xFFFF)
        return fail("plane {} 子頻帶 {} 的量化乘數 {} 超過 16 位元", p, s,
                    header.planes[p].bands[s].quantizer_multiplier);
  // The header area: the tile header, each plane's header and subband
  // headers, then the tail kept from the source.
  std::uint64_t header_bytes = crx::header::kTileHeaderBytes + frame.header_tail.size();
  for (const PlaneHeader& plane : header.planes)
    header_bytes += crx::header::kPlaneHeaderBytes + crx::header::kBandHeaderBytes * plane.bands.size();
  if (header_bytes != frame.image.mdat_hdr_size)
    return fail("重組的檔頭區是 {} bytes，應為 {}", header_bytes, frame.image.mdat_hdr_size);
  return layout;
}

}  // namespace

Result<std::uint64_t> assembled_length(const DecodedFrame& frame, std::span<const std::uint64_t> coded_lengths) {
  const Layout layout =
      MARLET_TRY(layout_of(frame, coded_lengths.size(), [&](std::size_t i) { return coded_lengths[i]; }));
  return std::uint64_t{frame.image.mdat_hdr_size} + layout.tile;
}

Result<std::vector<std::uint8_t>> assemble_frame(const DecodedFrame& frame, std::span<const Bytes> coded) {
  const FrameHeader& header = frame.header;
  const Layout layout = MARLET_TRY(layout_of(frame, coded.size(), [&](std::size_t i) { return coded[i].size(); }));
  const std::uint64_t tile = layout.tile;
  const std::vector<std::uint64_t>& plane_sizes = layout.plane_sizes;

  Bytes out;
  out.reserve(static_cast<std::size_t>(std::uint64_t{frame.image.mdat_hdr_size} + tile));
  append_be32(out, 0xFF110010);
  append_be32(out, static_cast<std::uint32_t>(tile));
  append_be32(out, 0x00004000);
  append_be32(out, static_cast<std::uint32_t>(frame.qp_bytes.size()));
  append_be16(out, static_cast<std::uint16_t>(frame.extra.size()));
  append_be16(out, 0);
  std::size_t job = 0;  // the headers follow the pair order
  for (std::size_t p = 0; p < header.planes.size(); ++p) {
    const PlaneHeader& plane = header.planes[p];
    append_be32(out, 0xFF120008);
    append_be32(out, static_cast<std::uint32_t>(plane_sizes[p]));
    out.push_back(
        static_cast<std::uint8_t>(((p & 15) << 4) | (plane.partial ? 8u : 0u) | ((plane.rounded_bits & 3) << 1)));
    out.insert(out.end(), 3, 0);
    for (std::size_t s = 0; s < plane.bands.size(); ++s) {
      const BandHeader& band = plane.bands[s];
      const std::size_t length = coded[job++].size();
      append_be32(out, 0xFF130010);
      append_be32(out, static_cast<std::uint32_t>(stored(length)));
      out.push_back(static_cast<std::uint8_t>((s & 15) << 4));
      out.push_back(0);
      append_be16(out, static_cast<std::uint16_t>(band.quantizer_multiplier));
      append_be32(out, band.quantizer_base);
      append_be16(out, static_cast<std::uint16_t>(stored(length) - length));
      append_be16(out, 0);
    }
  }
  out.insert(out.end(), frame.header_tail.begin(), frame.header_tail.end());
  if (out.size() != frame.image.mdat_hdr_size)
    return fail("重組的檔頭區是 {} bytes，應為 {}", out.size(), frame.image.mdat_hdr_size);

  out.insert(out.end(), frame.qp_bytes.begin(), frame.qp_bytes.end());
  out.insert(out.end(), frame.extra.begin(), frame.extra.end());
  for (const Bytes& band : coded) {
    out.insert(out.end(), band.begin(), band.end());
    out.insert(out.end(), static_cast<std::size_t>(stored(band.size()) - band.size()), 0);
  }
  return out;
}

Result<ReducedImage> decode_reduced(const ImageHeader& image, std::span<const std::uint8_t> bytes,
                                    std::uint32_t levels_to_drop, double row_fraction) {
  const Located located = MARLET_TRY(locate(image, bytes));
  const FrameHeader& header = located.header;
  const auto qp_table = MARLET_TRY(crx::quant::decode_qp_table(qp_bytes_of(image, located, bytes),
                                                               crx::quant::qp_columns(header.plane_width),
                                                               crx::quant::qp_rows(header.plane_height)));
  const auto steps =
      MARLET_TRY(crx::quant::make_q_steps(image.levels, qp_table, header.plane_width, header.plane_height));

  const std::size_t levels = image.levels;
  const std::size_t dropped = std::min<std::size_t>(levels_to_drop, levels);
  const std::size_t kept = levels - dropped;

  // Reduced plane size: the output of the last kept level.
  const auto& bands0 = header.planes.front().bands;
  std::size_t width = header.plane_width, height = header.plane_height;
  if (kept == 0) {
    width = bands0[0].width;
    height = bands0[0].height;
  } else if (kept < levels) {
    width = bands0[3 * kept + 2].width;
    height = bands0[3 * kept + 1].height;
  }
  if (height == 0) return fail("縮小解碼的影像高度是 0，沒有可解的列");

  // Requested rows R and decoded rows X = R + margin, both within 1..H.
  const double fraction = std::isnan(row_fraction) ? 0.0 : std::clamp(row_fraction, 0.0, 1.0);
  const auto requested =
      std::clamp<std::size_t>(saturate_cast<std::size_t>(std::ceil(fraction * static_cast<double>(height))), 1, height);
  const std::size_t rows = std::min(height, requested + kRowMargin);

  // Output rows of each kept level, finest last; then the rows each subband
  // must deliver, capped at its real height (the parser gives every plane
  // the same subband geometry).
  std::vector<std::size_t> level_rows(kept + 1, 0);  // level_rows[i]: output of level i (1-based)
  if (kept > 0) {
    level_rows[kept] = rows;
    for (std::size_t i = kept; i > 1; --i) level_rows[i - 1] = ceil_half(level_rows[i]);
  }
  const std::size_t used = 1 + 3 * kept;
  std::vector<std::size_t> band_rows(used);
  band_rows[0] = kept == 0 ? rows : ceil_half(level_rows[1]);
  for (std::size_t i = 1; i <= kept; ++i) {
    band_rows[3 * i - 2] = ceil_half(level_rows[i]);
    band_rows[3 * i - 1] = level_rows[i] / 2;
    band_rows[3 * i] = level_rows[i] / 2;
  }
  for (std::size_t s = 0; s < used; ++s) band_rows[s] = std::min(band_rows[s], bands0[s].height);

  const std::vector<BandPair> pairs = band_pairs(header, used);
  auto decode_pair = [&](std::size_t i) -> Result<Coefficients> {
    const auto [p, s] = pairs[i];
    const auto coefficients = MARLET_TRY(decode_rows(located, bytes, p, s, band_rows[s]));
    return crx::quant::dequantize(coefficients, header.planes[p].bands[s], steps[level_of(s)]);
  };
  const auto decoded = group_by_plane(MARLET_TRY(parallel_map(pairs.size(), decode_pair)), pairs, header.planes.size());

  auto rebuild_plane = [&](std::size_t p) -> Result<Coefficients> {
    std::vector<crx::idwt::Size> sizes = sizes_of(header.planes[p], used);
    for (std::size_t s = 0; s < used; ++s) sizes[s].height = band_rows[s];
    return crx::idwt::inverse(decoded[p], sizes, width, rows);
  };
  const auto planes = MARLET_TRY(parallel_map(header.planes.size(), rebuild_plane));
  if (planes.size() != 4) return fail("不是 4 個 plane");

  ReducedImage result;
  result.samples = MARLET_TRY(crx::convert::planes_to_bayer_sized(image, planes, width, rows));
  const std::size_t returned = rows < height ? requested : height;
  result.samples.resize(2 * returned * 2 * width);
  result.width = 2 * width;
  result.decoded_rows = 2 * returned;
  result.height = 2 * height;
  result.scale = std::uint32_t{1} << dropped;
  return result;
}

}  // namespace marlet::frame
