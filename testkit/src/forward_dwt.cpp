/*
 * Forward 5/3 lifting analysis that undoes the codec's synthesis step by step. forward_level first
 * runs forward_columns over the whole block, splitting it into low-pass rows (upper) and high-pass
 * rows (lower). It then runs forward_1d along each of those rows to fill the four subbands.
 * forward_dwt repeats this on each level's low band and reorders the results coarsest first. In
 * each pass every detail (hi) value is predicted before any low value is updated, because each
 * update reads finished details on both sides. All sums go through wrap_add and wrap_sub so they
 * wrap at 32 bits.
 */
#include "testkit/src/forward_dwt.hpp"

#include <algorithm>

#include "marlet/src/numeric.hpp"

namespace testkit {

namespace {

using marlet::wrap_add;
using marlet::wrap_sub;

// The boundary form of update: with one neighbouring detail h, it counts h twice. For h = 5,
// (5+1)>>1 = 3, which equals (5+5+2)>>2.
std::int32_t edge_update(std::int32_t h) { return wrap_add(h, 1) >> 1; }
std::int32_t update(std::int32_t h0, std::int32_t h1) { return wrap_add(wrap_add(h0, h1), 2) >> 2; }
// The right shift floors the mean of the two even neighbours, so (3 + 4) gives 3 and (-3 + -4)
// gives -4.
std::int32_t predict(std::int32_t e0, std::int32_t e1) { return wrap_add(e0, e1) >> 1; }

// x (n samples, `stride` apart) into lo (ceil(n/2)) and hi (floor(n/2)):
// each lifting step of the synthesis undone in reverse order.
void forward_1d(const std::int32_t* x, std::size_t stride, std::size_t n, std::int32_t* lo, std::int32_t* hi) {
  // An empty input writes nothing to lo or hi.
  if (n == 0) return;
  auto at = [&](std::size_t i) { return x[i * stride]; };
  // A single sample is all low-pass; hi has floor(1/2) = 0 entries.
  if (n == 1) {
    lo[0] = at(0);
    return;
  }
  const std::size_t k = n / 2;
  // Each interior detail is its odd sample minus the floored mean of the even samples on either
  // side. For n = 5 (k = 2), only hi[0] is made here, from x1, x0 and x2.
  for (std::size_t m = 0; m + 1 < k; ++m) hi[m] = wrap_sub(at(2 * m + 1), predict(at(2 * m), at(2 * m + 2)));
  // For odd n the last odd sample still has an even sample on its right, x[2k]. For even n it sits
  // at the edge and is predicted from x[n-2] alone; for n = 4, hi[1] = x3 - x2.
  hi[k - 1] =
      n % 2 != 0 ? wrap_sub(at(2 * k - 1), predict(at(2 * k - 2), at(2 * k))) : wrap_sub(at(2 * k - 1), at(2 * k - 2));
  // The first low value has a detail only on its right.
  lo[0] = wrap_add(at(0), edge_update(hi[0]));
  for (std::size_t m = 0; m + 1 < k; ++m) lo[m + 1] = wrap_add(at(2 * m + 2), update(hi[m], hi[m + 1]));
  // For odd n the trailing even sample becomes an extra low value with a detail only on its left,
  // so lo has ceil(n/2) entries.
  if (n % 2 != 0) lo[k] = wrap_add(at(2 * k), edge_update(hi[k - 1]));
}

// The column transform of a whole block at once: the same lifting steps as
// forward_1d, applied to rows of `width` samples so that every loop runs
// along memory. Even rows of x go to `upper` (ceil(n/2) rows), odd rows to
// `lower` (floor(n/2) rows).
void forward_columns(const std::int32_t* x, std::size_t width, std::size_t n, std::int32_t* upper,
                     std::int32_t* lower) {
  // A zero-height or zero-width block writes nothing.
  if (n == 0 || width == 0) return;
  auto in = [&](std::size_t r) { return x + r * width; };
  auto lo = [&](std::size_t r) { return upper + r * width; };
  auto hi = [&](std::size_t r) { return lower + r * width; };
  if (n == 1) {
    // A single row goes to upper unchanged; lower has no rows.
    std::copy_n(x, width, upper);
    return;
  }
  const std::size_t k = n / 2;
  // This is the same order as forward_1d: every detail row is predicted first, then the low rows
  // are updated from them.
  for (std::size_t m = 0; m + 1 < k; ++m) {
    const std::int32_t *e0 = in(2 * m), *o = in(2 * m + 1), *e1 = in(2 * m + 2);
    std::int32_t* h = hi(m);
    for (std::size_t c = 0; c < width; ++c) h[c] = wrap_sub(o[c], predict(e0[c], e1[c]));
  }
  {
    const std::int32_t *e0 = in(2 * k - 2), *o = in(2 * k - 1);
    std::int32_t* h = hi(k - 1);
    if (n % 2 != 0) {
      const std::int32_t* e1 = in(2 * k);
      for (std::size_t c = 0; c < width; ++c) h[c] = wrap_sub(o[c], predict(e0[c], e1[c]));
    } else {
      // Even height: the last odd row is predicted from the row above it alone.
      for (std::size_t c = 0; c < width; ++c) h[c] = wrap_sub(o[c], e0[c]);
    }
  }
  {
    const std::int32_t *e = in(0), *h = hi(0);
    std::int32_t* l = lo(0);
    for (std::size_t c = 0; c < width; ++c) l[c] = wrap_add(e[c], edge_update(h[c]));
  }
  // Each interior low row reads the detail rows above and below it, which the loops above have
  // already finished.
  for (std::size_t m = 0; m + 1 < k; ++m) {
    const std::int32_t *e = in(2 * m + 2), *h0 = hi(m), *h1 = hi(m + 1);
    std::int32_t* l = lo(m + 1);
    for (std::size_t c = 0; c < width; ++c) l[c] = wrap_add(e[c], update(h0[c], h1[c]));
  }
  if (n % 2 != 0) {
    const std::int32_t *e = in(2 * k), *h = hi(k - 1);
    std::int32_t* l = lo(k);
    for (std::size_t c = 0; c < width; ++c) l[c] = wrap_add(e[c], edge_update(h[c]));
  }
}

}  // namespace

DwtLevel forward_level(std::span<const std::int32_t> block, std::size_t width, std::size_t height) {
  // cw and ch round up, fw and fh round down. Width 7 gives cw 4 and fw 3.
  const std::size_t cw = width - width / 2, fw = width / 2;
  const std::size_t ch = height - height / 2, fh = height / 2;
  // Columns: upper (low-pass rows) and lower (high-pass rows), each width wide.
  std::vector<std::int32_t> upper(width * ch), lower(width * fh);
  // The column pass needs block to hold width × height samples.
  forward_columns(block.data(), width, height, upper.data(), lower.data());
  DwtLevel level{std::vector<std::int32_t>(cw * ch), std::vector<std::int32_t>(fw * ch),
                 std::vector<std::int32_t>(cw * fh), std::vector<std::int32_t>(fw * fh)};
  for (std::size_t r = 0; r < ch; ++r)
    forward_1d(upper.data() + r * width, 1, width, level.low.data() + r * cw, level.first.data() + r * fw);
  for (std::size_t r = 0; r < fh; ++r)
    forward_1d(lower.data() + r * width, 1, width, level.second.data() + r * cw, level.third.data() + r * fw);
  return level;
}

// Each level works on the previous level's low band, whose size rounds up. A 7 × 5 plane with 2
// levels goes 7×5, then 4×3, leaving a 2×2 low band.
DwtSubbands forward_dwt(std::span<const std::int32_t> plane, std::size_t width, std::size_t height, unsigned levels) {
  // Details of each level, finest first; reversed into storage order below.
  std::vector<DwtLevel> details;
  std::vector<marlet::crx::idwt::Size> detail_sizes;
  std::vector<std::int32_t> current(plane.begin(), plane.end());
  std::size_t w = width, h = height;
  for (unsigned i = 0; i < levels; ++i) {
    DwtLevel level = forward_level(current, w, h);
    const std::size_t cw = w - w / 2, fw = w / 2, ch = h - h / 2, fh = h / 2;
    // Sizes are width by height, in the band order first, second, third, and are pushed at the
    // same index as details.
    detail_sizes.insert(detail_sizes.end(), {{fw, ch}, {cw, fh}, {fw, fh}});
    current = std::move(level.low);
    details.push_back(std::move(level));
    w = cw;
    h = ch;
  }
  DwtSubbands out;
  // The coarsest low band comes first in storage order.
  out.bands.push_back(std::move(current));
  out.sizes.push_back({w, h});
  // The loop walks from the last level pushed (coarsest) back to the finest. The i-- > 0 form
  // counts an unsigned index down through 0 and does nothing when levels is 0.
  for (std::size_t i = details.size(); i-- > 0;) {
    out.bands.push_back(std::move(details[i].first));
    out.bands.push_back(std::move(details[i].second));
    out.bands.push_back(std::move(details[i].third));
    // Level i's three sizes sit at 3i..3i+2 in detail_sizes.
    out.sizes.insert(out.sizes.end(), detail_sizes.begin() + 3 * i, detail_sizes.begin() + 3 * i + 3);
  }
  return out;
}

}  // namespace testkit
