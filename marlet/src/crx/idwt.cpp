#include "marlet/src/crx/idwt.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "marlet/src/numeric.hpp"

namespace marlet::crx::idwt {

namespace {

// Lifting terms, with sums wrapping at 32 bits (damaged frames can carry any
// coefficient): (h + 1) >> 1 for an edge, (h0 + h1 + 2) >> 2 inside,
// (e0 + e1) >> 1 for the odd samples.
inline std::int32_t edge_update(std::int32_t h) { return wrap_add(h, 1) >> 1; }
inline std::int32_t update(std::int32_t h0, std::int32_t h1) { return wrap_add(wrap_add(h0, h1), 2) >> 2; }
inline std::int32_t predict(std::int32_t e0, std::int32_t e1) { return wrap_add(e0, e1) >> 1; }

// One row: low-pass lo (ceil(n/2)) and high-pass hi (floor(n/2)) to x (n).
// The even samples depend only on the inputs, so they go first; the odd
// samples then read two finished neighbours.
void inverse_row(const std::int32_t* lo, const std::int32_t* hi, std::int32_t* x, std::size_t n) {
  if (n == 0) return;
  if (n == 1) {
    x[0] = lo[0];
    return;
  }
  const std::size_t k = n / 2;
  x[0] = wrap_sub(lo[0], edge_update(hi[0]));
  for (std::size_t m = 0; m + 1 < k; ++m) x[2 * m + 2] = wrap_sub(lo[m + 1], update(hi[m], hi[m + 1]));
  if (n % 2 != 0) x[2 * k] = wrap_sub(lo[k], edge_update(hi[k - 1]));
  for (std::size_t m = 0; m + 1 < k; ++m) x[2 * m + 1] = wrap_add(hi[m], predict(x[2 * m], x[2 * m + 2]));
  x[2 * k - 1] = n % 2 != 0 ? wrap_add(hi[k - 1], predict(x[2 * k - 2], x[2 * k])) : wrap_add(x[2 * k - 2], hi[k - 1]);
}

// Vertical steps on whole rows of w samples, so every loop is contiguous and
// vectorizes. They work in place in the output: even rows hold the upper
// (low-pass) block and odd rows the lower (high-pass) block until lifted.
inline void lift_edge_even(std::int32_t* e0, const std::int32_t* b0, std::size_t w) {
  for (std::size_t c = 0; c < w; ++c) e0[c] = wrap_sub(e0[c], edge_update(b0[c]));
}
inline void lift_even(std::int32_t* e, const std::int32_t* b0, const std::int32_t* b1, std::size_t w) {
  for (std::size_t c = 0; c < w; ++c) e[c] = wrap_sub(e[c], update(b0[c], b1[c]));
}
inline void lift_odd(std::int32_t* o, const std::int32_t* e0, const std::int32_t* e1, std::size_t w) {
  for (std::size_t c = 0; c < w; ++c) o[c] = wrap_add(o[c], predict(e0[c], e1[c]));
}
inline void lift_last_odd(std::int32_t* o, const std::int32_t* e0, std::size_t w) {
  for (std::size_t c = 0; c < w; ++c) o[c] = wrap_add(e0[c], o[c]);
}

// w × h without overflow; false when it does not fit.
bool area(std::size_t w, std::size_t h, std::size_t& out) {
  if (w != 0 && h > std::numeric_limits<std::size_t>::max() / w) return false;
  out = w * h;
  return true;
}

bool holds(std::span<const std::int32_t> values, std::size_t w, std::size_t h) {
  std::size_t n = 0;
  return area(w, h, n) && values.size() == n;
}

// holds() for a level's output that is not held, only sized.
bool holds_size(Size size, std::size_t w, std::size_t h) {
  std::size_t n = 0, have = 0;
  return area(w, h, n) && area(size.width, size.height, have) && have == n;
}

}  // namespace

Result<std::vector<std::int32_t>> synthesize_level(std::span<const std::int32_t> low,
                                                   std::span<const std::int32_t> first,
                                                   std::span<const std::int32_t> second,
                                                   std::span<const std::int32_t> third, std::size_t width,
                                                   std::size_t height) {
  const std::size_t cw = width - width / 2, fw = width / 2;
  const std::size_t ch = height - height / 2, fh = height / 2;
  if (!holds(low, cw, ch) || !holds(first, fw, ch) || !holds(second, cw, fh) || !holds(third, fw, fh))
    return fail("小波層的子頻帶大小與輸出 {} × {} 不符", width, height);

  // Sizes are now backed by the inputs, so this product cannot overflow.
  std::vector<std::int32_t> out(width * height);
  if (width == 0 || height == 0) return out;
  // Row r of the upper block lands in output row 2r, row r of the lower block
  // in row 2r + 1; each vertical step runs as soon as the rows it reads are
  // there, so only a few rows are live in cache and nothing else is
  // allocated.
  auto row = [&](std::size_t r) { return out.data() + r * width; };
  auto upper_row = [&](std::size_t r) { inverse_row(low.data() + r * cw, first.data() + r * fw, row(2 * r), width); };
  auto lower_row = [&](std::size_t r) {
    inverse_row(second.data() + r * cw, third.data() + r * fw, row(2 * r + 1), width);
  };
  upper_row(0);
  if (height == 1) return out;
  lower_row(0);
  lift_edge_even(row(0), row(1), width);
  const std::size_t k = height / 2;
  for (std::size_t m = 0; m + 1 < k; ++m) {
    upper_row(m + 1);
    lower_row(m + 1);
    lift_even(row(2 * m + 2), row(2 * m + 1), row(2 * m + 3), width);
    lift_odd(row(2 * m + 1), row(2 * m), row(2 * m + 2), width);
  }
  if (height % 2 != 0) {
    upper_row(k);
    lift_edge_even(row(2 * k), row(2 * k - 1), width);  // the missing high-pass row mirrors its neighbour
    lift_odd(row(2 * k - 1), row(2 * k - 2), row(2 * k), width);
  } else {
    lift_last_odd(row(2 * k - 1), row(2 * k - 2), width);
  }
  return out;
}

namespace {

// synthesize_level driven by its low-pass input one row at a time: each
// output row goes to `sink` as soon as no later step changes it, out of a
// ring of four rows (the rows a step reads or writes are never more than
// four apart). Levels chain: one level's sink pushes into the next.
class LevelStream {
 public:
  // `first` is the index of the level's first detail subband in `source`.
  LevelStream(const BandRowSource& source, std::size_t first, std::size_t width, std::size_t height, RowSink sink)
      : source_(source), first_(first), width_(width), height_(height), sink_(std::move(sink)), ring_(4 * width) {}

  // Low-pass row j, in order j = 0 .. ceil(height / 2) − 1.
  void push(const std::int32_t* low) {
    const std::size_t j = next_++;
    const std::size_t k = height_ / 2;
    inverse_row(low, source_(first_, j), row(2 * j), width_);
    if (j == 0) {
      if (height_ == 1) return emit(0);
      lower_row(0);
      lift_edge_even(row(0), row(1), width_);
    } else if (j < k) {
      lower_row(j);
      lift_even(row(2 * j), row(2 * j - 1), row(2 * j + 1), width_);
      lift_odd(row(2 * j - 1), row(2 * j - 2), row(2 * j), width_);
      emit(2 * j - 2);
      emit(2 * j - 1);
    } else {                                               // j == k, an odd height's last row
      lift_edge_even(row(2 * k), row(2 * k - 1), width_);  // the missing high-pass row mirrors its neighbour
      lift_odd(row(2 * k - 1), row(2 * k - 2), row(2 * k), width_);
      emit(2 * k - 2);
      emit(2 * k - 1);
      emit(2 * k);
    }
  }

  // After the last push: an even height's last two rows.
  void finish() {
    const std::size_t k = height_ / 2;
    if (height_ % 2 != 0 || k == 0) return;
    lift_last_odd(row(2 * k - 1), row(2 * k - 2), width_);
    emit(2 * k - 2);
    emit(2 * k - 1);
  }

 private:
  std::int32_t* row(std::size_t r) { return ring_.data() + (r % 4) * width_; }
  void lower_row(std::size_t r) {
    const std::int32_t* second = source_(first_ + 1, r);
    inverse_row(second, source_(first_ + 2, r), row(2 * r + 1), width_);
  }
  void emit(std::size_t r) { sink_(r, row(r)); }

  const BandRowSource& source_;
  std::size_t first_;
  std::size_t width_, height_;
  RowSink sink_;
  std::vector<std::int32_t> ring_;
  std::size_t next_ = 0;
};

}  // namespace

struct PlaneSynthesis::Levels {
  std::vector<std::unique_ptr<LevelStream>> streams;  // [1 ..= levels]
};

PlaneSynthesis::PlaneSynthesis() = default;
PlaneSynthesis::PlaneSynthesis(PlaneSynthesis&&) noexcept = default;
PlaneSynthesis& PlaneSynthesis::operator=(PlaneSynthesis&&) noexcept = default;
PlaneSynthesis::~PlaneSynthesis() = default;

Result<PlaneSynthesis> PlaneSynthesis::make(BandRowSource source, std::span<const Size> sizes, std::size_t plane_width,
                                            std::size_t plane_height, RowSink sink) {
  if (sizes.empty()) return fail("子頻帶 {} 個，尺寸 {} 個，無法重建 plane", 0, 0);
  PlaneSynthesis out;
  out.source_ = std::make_unique<BandRowSource>(std::move(source));
  out.sink_ = std::make_unique<RowSink>(std::move(sink));
  out.levels_ = std::make_unique<Levels>();
  const std::size_t levels = (sizes.size() - 1) / 3;
  if (levels == 0) {
    if (sizes[0] != Size{plane_width, plane_height})
      return fail("子頻帶 0 是 {} × {}，不是 plane 的 {} × {}", sizes[0].width, sizes[0].height, plane_width,
                  plane_height);
    out.rows_ = plane_height;
    return out;
  }

  // Every level's shape is checked as synthesize_level checks it, coarsest
  // first, before anything runs; then the levels run chained, each a few
  // rows ahead of the next, so that no level's output is ever held whole.
  std::vector<Size> outs(levels + 1);
  outs[0] = sizes[0];
  for (std::size_t i = 1; i <= levels; ++i) {
    const Size size =
        i < levels ? Size{sizes[3 * i + 2].width, sizes[3 * i + 1].height} : Size{plane_width, plane_height};
    const std::size_t cw = size.width - size.width / 2, fw = size.width / 2;
    const std::size_t ch = size.height - size.height / 2, fh = size.height / 2;
    if (!holds_size(outs[i - 1], cw, ch) || !holds_size(sizes[3 * i - 2], fw, ch) ||
        !holds_size(sizes[3 * i - 1], cw, fh) || !holds_size(sizes[3 * i], fw, fh))
      return fail("小波層的子頻帶大小與輸出 {} × {} 不符", size.width, size.height);
    outs[i] = size;
  }
  if (plane_width == 0 || plane_height == 0) return out;

  auto& streams = out.levels_->streams;
  streams.resize(levels + 1);
  for (std::size_t i = levels; i >= 1; --i) {
    Levels* chain = out.levels_.get();
    RowSink next =
        i == levels ? RowSink([sink = out.sink_.get()](std::size_t y, const std::int32_t* row) { (*sink)(y, row); })
                    : RowSink([chain, i](std::size_t, const std::int32_t* row) { chain->streams[i + 1]->push(row); });
    streams[i] = std::make_unique<LevelStream>(*out.source_, 3 * i - 2, outs[i].width, outs[i].height, std::move(next));
  }
  out.rows_ = outs[0].height;
  return out;
}

bool PlaneSynthesis::step() {
  if (next_ >= rows_) return false;
  const std::size_t y = next_++;
  auto& streams = levels_->streams;
  if (streams.empty()) {
    (*sink_)(y, (*source_)(0, y));
  } else {
    streams[1]->push((*source_)(0, y));
    if (next_ == rows_)
      for (std::size_t i = 1; i < streams.size(); ++i) streams[i]->finish();
  }
  return true;
}

Status inverse_rows(const BandRowSource& source, std::span<const Size> sizes, std::size_t plane_width,
                    std::size_t plane_height, const RowSink& sink) {
  PlaneSynthesis synthesis = MARLET_TRY(PlaneSynthesis::make(source, sizes, plane_width, plane_height, sink));
  while (synthesis.step()) {}
  return {};
}

Status inverse_rows(std::vector<std::vector<std::int32_t>>&& subbands, std::span<const Size> sizes,
                    std::size_t plane_width, std::size_t plane_height, const RowSink& sink) {
  const std::vector<std::vector<std::int32_t>> bands = std::move(subbands);
  if (bands.empty() || sizes.size() != bands.size())
    return fail("子頻帶 {} 個，尺寸 {} 個，無法重建 plane", bands.size(), sizes.size());
  for (std::size_t i = 0; i < bands.size(); ++i)
    if (!holds(bands[i], sizes[i].width, sizes[i].height))
      return fail("子頻帶 {} 有 {} 個係數，不是 {} × {}", i, bands[i].size(), sizes[i].width, sizes[i].height);
  const BandRowSource rows = [&](std::size_t band, std::size_t y) {
    return bands[band].data() + y * sizes[band].width;
  };
  return inverse_rows(rows, sizes, plane_width, plane_height, sink);
}

Result<std::vector<std::int32_t>> inverse(std::span<const std::vector<std::int32_t>> subbands,
                                          std::span<const Size> sizes, std::size_t plane_width,
                                          std::size_t plane_height) {
  if (subbands.empty() || sizes.size() != subbands.size())
    return fail("子頻帶 {} 個，尺寸 {} 個，無法重建 plane", subbands.size(), sizes.size());
  for (std::size_t i = 0; i < subbands.size(); ++i)
    if (!holds(subbands[i], sizes[i].width, sizes[i].height))
      return fail("子頻帶 {} 有 {} 個係數，不是 {} × {}", i, subbands[i].size(), sizes[i].width, sizes[i].height);

  const std::size_t levels = (subbands.size() - 1) / 3;
  if (levels == 0) {
    if (sizes[0] != Size{plane_width, plane_height})
      return fail("子頻帶 0 是 {} × {}，不是 plane 的 {} × {}", sizes[0].width, sizes[0].height, plane_width,
                  plane_height);
    return subbands[0];
  }

  std::vector<std::int32_t> current;
  std::span<const std::int32_t> low = subbands[0];
  for (std::size_t i = 1; i <= levels; ++i) {
    // Every level but the last rebuilds the next level's low-pass input.
    const Size out =
        i < levels ? Size{sizes[3 * i + 2].width, sizes[3 * i + 1].height} : Size{plane_width, plane_height};
    current = MARLET_TRY(
        synthesize_level(low, subbands[3 * i - 2], subbands[3 * i - 1], subbands[3 * i], out.width, out.height));
    low = current;
  }
  return current;
}

}  // namespace marlet::crx::idwt
