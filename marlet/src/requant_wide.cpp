#include "marlet/src/requant_wide.hpp"

#include <cmath>
#include <vector>

#include "marlet/src/cpu.hpp"
#include "marlet/src/crx/quant.hpp"

#if defined(MARLET_WIDE_KERNELS)
#include <immintrin.h>
#define MARLET_WIDE_TARGET [[gnu::target("avx2,fma")]]
#endif

namespace marlet::requant::wide {

#if defined(MARLET_WIDE_KERNELS)

namespace {

// One row's steps per unit: old step A, floor(B / 2), new step B and 1 / B.
struct Steps {
  std::vector<double> a, half, b, inverse;

  void fit(std::size_t n) {
    if (a.size() >= n) return;
    a.resize(n);
    half.resize(n);
    b.resize(n);
    inverse.resize(n);
  }
};

// Every unit's steps, four at a time. False when some unit is finer.
MARLET_WIDE_TARGET bool derive(const std::uint32_t* old_steps, const BandHeader& ob, const std::uint32_t* new_steps,
                               const BandHeader& nb, std::size_t count, Steps& s) {
  constexpr std::int32_t kMax = crx::quant::kMaxMultiplier;
  s.fit(count);
  double* a = s.a.data();
  double* half = s.half.data();
  double* b = s.b.data();
  double* inverse = s.inverse.data();
  // raw_multiplier four at a time: base + (step × multiplier) >> 3, wrapping.
  const __m128i om = _mm_set1_epi32(static_cast<int>(ob.quantizer_multiplier));
  const __m128i obase = _mm_set1_epi32(static_cast<int>(ob.quantizer_base));
  const __m128i nm = _mm_set1_epi32(static_cast<int>(nb.quantizer_multiplier));
  const __m128i nbase = _mm_set1_epi32(static_cast<int>(nb.quantizer_base));
  const __m128i one = _mm_set1_epi32(1);
  const __m128i max = _mm_set1_epi32(kMax);
  const __m256d unit = _mm256_set1_pd(1.0);
  __m128i finer = _mm_setzero_si128();
  std::size_t u = 0;
  for (; u + 4 <= count; u += 4) {
    const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(old_steps + u));
    const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(new_steps + u));
    const __m128i old_raw = _mm_add_epi32(obase, _mm_srli_epi32(_mm_mullo_epi32(o, om), 3));
    const __m128i new_raw = _mm_add_epi32(nbase, _mm_srli_epi32(_mm_mullo_epi32(n, nm), 3));
    const __m128i old_m = _mm_min_epi32(_mm_max_epi32(old_raw, one), max);
    const __m128i new_m = _mm_max_epi32(new_raw, one);
    finer = _mm_or_si128(finer, _mm_cmplt_epi32(new_m, old_m));
    const __m128i divisor = _mm_min_epi32(new_m, max);
    const __m256d bd = _mm256_cvtepi32_pd(divisor);
    _mm256_storeu_pd(a + u, _mm256_cvtepi32_pd(old_m));
    _mm256_storeu_pd(half + u, _mm256_cvtepi32_pd(_mm_srai_epi32(divisor, 1)));
    _mm256_storeu_pd(b + u, bd);
    _mm256_storeu_pd(inverse + u, _mm256_div_pd(unit, bd));
  }
  bool any_finer = _mm_movemask_epi8(finer) != 0;
  for (; u < count; ++u) {
    const std::int32_t old_m = crx::quant::multiplier(old_steps[u], ob);
    const std::int32_t new_m = std::max(crx::quant::raw_multiplier(new_steps[u], nb), 1);
    any_finer |= new_m < old_m;
    const std::int32_t divisor = std::min(new_m, kMax);
    a[u] = old_m;
    half[u] = divisor / 2;
    b[u] = divisor;
    inverse[u] = 1.0 / divisor;
  }
  return !any_finer;
}

// sign(v) × floor((|v| A + H) / B) of four coefficients. The quotient from
// the reciprocal is at most one off (|v| A + H is below 2^53 and the
// quotient below 2^31), and the remainder, an integer below 2B that the FMA
// computes exactly, tells which way.
MARLET_WIDE_TARGET inline __m128i rescale4(__m128i v, __m256d a, __m256d half, __m256d b, __m256d inverse) {
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d d = _mm256_cvtepi32_pd(v);
  const __m256d sign = _mm256_and_pd(d, sign_bit);
  const __m256d n = _mm256_fmadd_pd(_mm256_andnot_pd(sign_bit, d), a, half);
  __m256d q = _mm256_round_pd(_mm256_mul_pd(n, inverse), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d rest = _mm256_fnmadd_pd(q, b, n);
  q = _mm256_add_pd(q, _mm256_and_pd(_mm256_cmp_pd(rest, b, _CMP_GE_OQ), one));
  q = _mm256_sub_pd(q, _mm256_and_pd(_mm256_cmp_pd(rest, _mm256_setzero_pd(), _CMP_LT_OQ), one));
  // 2^31 with the sign set converts to INT32_MIN, as the portable kernel gives.
  return _mm256_cvttpd_epi32(_mm256_or_pd(q, sign));
}

// The same for one coefficient, by division (exact: see the portable kernel).
inline std::int32_t rescale1(std::int32_t v, double a, double half, double b) {
  const double d = static_cast<double>(v);
  return static_cast<std::int32_t>(std::copysign((a * std::fabs(d) + half) / b, d));
}

// Four consecutive units' values spread over Run columns each, for the four
// coefficients from column x.
template <std::size_t Run>
MARLET_WIDE_TARGET inline __m256d spread(const double* values, std::size_t x) {
  if constexpr (Run == 1) {
    return _mm256_loadu_pd(values + x);
  } else if constexpr (Run == 2) {
    const __m256d pair = _mm256_castpd128_pd256(_mm_loadu_pd(values + x / 2));
    return _mm256_permute4x64_pd(pair, 0x50);  // u, u, u + 1, u + 1
  } else {
    return _mm256_broadcast_sd(values + x / Run);
  }
}

// Blocks of this many coefficients are written as zeros when all are 0.
constexpr std::size_t kSkipBlock = 16;
// How far ahead of the block the coefficients are asked for: two
// kilobytes. Once the arithmetic is this cheap, the hardware's own prefetch
// leaves the loads waiting on memory (about 40 % faster with it).
constexpr std::size_t kPrefetch = 512;

template <std::size_t Run>
MARLET_WIDE_TARGET void rescale_units(const std::int32_t* in, std::int32_t* out, std::size_t width, std::size_t last,
                                      const Steps& s) {
  const double* a = s.a.data();
  const double* half = s.half.data();
  const double* b = s.b.data();
  const double* inverse = s.inverse.data();
  const std::size_t body = last * Run;  // the columns of every unit but the last
  std::size_t x = 0;
  for (; x + kSkipBlock <= body; x += kSkipBlock) {
    _mm_prefetch(reinterpret_cast<const char*>(in + x + kPrefetch), _MM_HINT_T0);
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x + 8));
    const __m256i any = _mm256_or_si256(lo, hi);
    if (_mm256_testz_si256(any, any)) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), any);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 8), any);
      continue;
    }
    for (std::size_t j = x; j < x + kSkipBlock; j += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j));
      const __m128i q =
          rescale4(v, spread<Run>(a, j), spread<Run>(half, j), spread<Run>(b, j), spread<Run>(inverse, j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), q);
    }
  }
  for (; x < body; ++x) out[x] = rescale1(in[x], a[x / Run], half[x / Run], b[x / Run]);
  // The last unit takes the rest of the row.
  for (; x < width; ++x) out[x] = rescale1(in[x], a[last], half[last], b[last]);
}

}  // namespace

bool rescale_row(const std::int32_t* in, std::int32_t* out, std::size_t width, std::size_t run, std::size_t units,
                 const std::uint32_t* old_steps, const BandHeader& old_band, const std::uint32_t* new_steps,
                 const BandHeader& new_band) {
  if (units == 0) return false;
  // Per thread: the rows of one subband come one after another, and the
  // arrays only grow to the widest table row seen.
  thread_local Steps steps;
  if (!derive(old_steps, old_band, new_steps, new_band, units, steps)) return false;
  switch (run) {
    case 1: rescale_units<1>(in, out, width, units - 1, steps); break;
    case 2: rescale_units<2>(in, out, width, units - 1, steps); break;
    case 4: rescale_units<4>(in, out, width, units - 1, steps); break;
    case 8: rescale_units<8>(in, out, width, units - 1, steps); break;
    default: return false;
  }
  return true;
}

#else

bool rescale_row(const std::int32_t*, std::int32_t*, std::size_t, std::size_t, std::size_t, const std::uint32_t*,
                 const BandHeader&, const std::uint32_t*, const BandHeader&) {
  return false;
}

#endif

}  // namespace marlet::requant::wide
