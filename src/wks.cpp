// The scoring core: standardise and rank one profile (Armadillo vectors in,
// a rank table out), then score every set from the rank table alone.
// score_sets() reads the sets from the R list one at a time and checks for
// an interrupt between sets and within long walks; wks() converts the
// inputs and returns the scores.
//
// The table holds each feature's depth, T - rank (0 at the top of the
// ordering), which is what the walk goes down by; rank = T - depth.
#include "varnolitex.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The walk, the bucket sums and the sort of small sets use SSE2 where the
// build has it, and the lanes' walk AVX2 where the processor has it, chosen
// per call. A build can force one walk at compile time, to test it:
// -DVARNOLITEX_WALK_SCALAR (no SIMD at all, as on machines without SSE2),
// -DVARNOLITEX_WALK_SSE2 or -DVARNOLITEX_WALK_AVX2.
#if defined(__SSE2__) && !defined(VARNOLITEX_WALK_SCALAR)
#define VARNOLITEX_SSE2 1
#include <emmintrin.h>
#else
#define VARNOLITEX_SSE2 0
#endif
#if VARNOLITEX_SSE2 && !defined(VARNOLITEX_WALK_SSE2) && defined(__x86_64__) && \
    defined(__GNUC__) && !defined(__clang__)
#define VARNOLITEX_AVX2 1
#include <immintrin.h>
#else
#define VARNOLITEX_AVX2 0
#endif
#if defined(VARNOLITEX_WALK_AVX2) && !VARNOLITEX_AVX2
#error "VARNOLITEX_WALK_AVX2 needs GCC on x86-64"
#endif

namespace {

// A long call checks for a user interrupt after about this many elements or
// set members (some milliseconds of work). Every buffer is a standard
// container, so the interrupt's unwinding releases it.
constexpr size_t interrupt_every = size_t(1) << 20;

// Calls body(begin, end) over [0, n) in pieces, checking for an interrupt
// between them.
template <class Body>
void in_pieces(size_t n, Body body) {
  for (size_t begin = 0; begin < n; begin += interrupt_every) {
    if (begin > 0) Rcpp::checkUserInterrupt();
    body(begin, std::min(n, begin + interrupt_every));
  }
}

std::string dims_message(const char* op, arma::uword a, arma::uword b) {
  return std::string(op) + ": incompatible matrix dimensions: " + std::to_string(a) + "x1 and " +
         std::to_string(b) + "x1";
}

// Maps a double to an unsigned key in the same order; -0.0 is folded onto
// +0.0 so that the two tie, as they compare equal.
uint64_t order_key(double z) {
  if (z == 0.0) z = 0.0;
  uint64_t bits;
  std::memcpy(&bits, &z, sizeof bits);
  return (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63);
}

// Stable LSD radix sort of keys, carrying their positions along; passes in
// which every key has the same digit are skipped. Bits is the digit width.
template <int Bits>
void radix_sort(std::vector<uint64_t>& keys, std::vector<uint32_t>& positions) {
  constexpr int passes = (64 + Bits - 1) / Bits;
  constexpr uint64_t mask = (uint64_t(1) << Bits) - 1;
  const size_t n = keys.size();
  if (n == 0) return;
  std::vector<uint32_t> count(size_t(passes) << Bits, 0);
  in_pieces(n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      for (int pass = 0; pass < passes; ++pass) {
        ++count[(size_t(pass) << Bits) + ((keys[i] >> (pass * Bits)) & mask)];
      }
    }
  });
  std::vector<uint64_t> keys_tmp(n);
  std::vector<uint32_t> positions_tmp(n);
  for (int pass = 0; pass < passes; ++pass) {
    uint32_t* c = &count[size_t(pass) << Bits];
    const int shift = pass * Bits;
    if (c[(keys[0] >> shift) & mask] == n) continue;
    uint32_t sum = 0;
    for (uint64_t b = 0; b <= mask; ++b) {
      const uint32_t here = c[b];
      c[b] = sum;
      sum += here;
    }
    in_pieces(n, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const uint32_t at = c[(keys[i] >> shift) & mask]++;
        keys_tmp[at] = keys[i];
        positions_tmp[at] = positions[i];
      }
    });
    keys.swap(keys_tmp);
    positions.swap(positions_tmp);
  }
}

// Short inputs take 8-bit digits: the 11-bit counters cost more to clear and
// add up than the sort itself. The shortest take a comparison sort, cheaper
// still than eight passes over 256 counters; positions are distinct, so
// ordering by key and then position is the stable order.
void stable_sort_keys(std::vector<uint64_t>& keys, std::vector<uint32_t>& positions) {
  const size_t n = keys.size();
  if (n < 256) {
    std::vector<std::pair<uint64_t, uint32_t>> pairs(n);
    for (size_t i = 0; i < n; ++i) pairs[i] = {keys[i], positions[i]};
    std::sort(pairs.begin(), pairs.end());
    for (size_t i = 0; i < n; ++i) {
      keys[i] = pairs[i].first;
      positions[i] = pairs[i].second;
    }
  } else if (n < 4096) {
    radix_sort<8>(keys, positions);
  } else {
    radix_sort<11>(keys, positions);
  }
}

// The most common key among a few evenly spaced features: the value that
// holds most of a sparse column (its zeros) shows up there, and whether it
// really holds most of the profile is then counted.
uint64_t likely_majority(const double* v, const double* c, const double* s, uint32_t n) {
  constexpr uint32_t samples = 15;
  uint64_t key[samples];
  for (uint32_t i = 0; i < samples; ++i) {
    const uint32_t p = static_cast<uint32_t>(uint64_t(n) * i / samples);
    key[i] = order_key((v[p] - c[p]) / s[p]);
  }
  uint64_t best = key[0];
  uint32_t best_count = 0;
  for (uint32_t i = 0; i < samples; ++i) {
    const uint32_t count = static_cast<uint32_t>(std::count(key, key + samples, key[i]));
    if (count > best_count) {
      best = key[i];
      best_count = count;
    }
  }
  return best;
}

// Standardises the profile and returns the depth of every feature by
// position: the feature at ascending place i has depth N - 1 - i.
template <class Depth>
std::vector<Depth> depth_table(const arma::vec& values, const arma::vec& centers,
                               const arma::vec& scales) {
  if (centers.n_elem != values.n_elem) {
    throw std::logic_error(dims_message("subtraction", values.n_elem, centers.n_elem));
  }
  if (scales.n_elem != centers.n_elem) {
    throw std::logic_error(dims_message("element-wise division", values.n_elem, scales.n_elem));
  }
  const uint32_t n = values.n_elem;
  std::vector<Depth> depth(n, 0);
  if (n == 0) return depth;

  std::vector<uint64_t> keys(n);
  const double* v = values.memptr();
  const double* c = centers.memptr();
  const double* s = scales.memptr();
  const uint64_t tied = likely_majority(v, c, s, n);
  size_t n_tied = 0;
  in_pieces(n, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      const double z = (v[p] - c[p]) / s[p];
      if (z != z) throw std::logic_error("sort_index(): detected NaN");
      keys[p] = order_key(z);
      n_tied += keys[p] == tied;
    }
  });
  if (2 * n_tied <= n) n_tied = 0;
  std::vector<uint32_t> positions(n - n_tied);
  if (n_tied == 0) {
    for (uint32_t p = 0; p < n; ++p) positions[p] = p;
    stable_sort_keys(keys, positions);
    in_pieces(n, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) depth[positions[i]] = static_cast<Depth>(n - 1 - i);
    });
    return depth;
  }

  // Mostly one value, such as the zeros of a sparse column. Equal keys keep
  // their position order, so that run is placed in one pass and only the
  // other keys are sorted. The loops take no branch on the value, as which
  // features hold it is random: every feature first gets the depth it would
  // have as the next of the run, and the others' depths are written over.
  std::vector<uint64_t> others(n - n_tied + 1);
  positions.resize(n - n_tied + 1);
  size_t below = 0, place = 0, j = 0;
  in_pieces(n, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      below += keys[p] < tied;
      others[j] = keys[p];
      positions[j] = static_cast<uint32_t>(p);
      j += keys[p] != tied;
    }
  });
  others.pop_back();
  positions.pop_back();
  stable_sort_keys(others, positions);
  in_pieces(n, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      depth[p] = static_cast<Depth>(n - 1 - below - place);
      place += keys[p] == tied;
    }
  });
  in_pieces(others.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const size_t at = i < below ? i : i + n_tied;
      depth[positions[i]] = static_cast<Depth>(n - 1 - at);
    }
  });
  return depth;
}

// The walk's operations on each instruction set; walk-step.h holds the one
// definition of a hit that all of them run.
namespace scalar_walk {
using V = double;
inline V set1(double x) { return x; }
inline V load(const double* p) { return *p; }
inline void store(double* p, V x) { *p = x; }
inline V depths(const uint32_t* const* at, ptrdiff_t i) { return static_cast<int32_t>(at[0][i]); }
inline V add(V a, V b) { return a + b; }
inline V sub(V a, V b) { return a - b; }
inline V mul(V a, V b) { return a * b; }
inline V div(V a, V b) { return a / b; }
inline V abs(V a) { return std::fabs(a); }
// Replace only on a strict comparison: a NaN or an equal sum never does.
inline V min_keep(V f, V lowest) { return f < lowest ? f : lowest; }
inline V max_keep(V f, V highest) { return f > highest ? f : highest; }
// A miss charge is rounded on its own before it is subtracted: hiding it
// from the optimiser keeps any compiler, under any flags, from fusing the
// multiply and the subtraction into one multiply-add.
inline V rounded(V x) {
#if defined(__GNUC__) && defined(__x86_64__)
  __asm__("" : "+x"(x));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__("" : "+w"(x));
#else
  volatile double kept = x;
  x = kept;
#endif
  return x;
}
#include "walk-step.h"
}  // namespace scalar_walk

#if VARNOLITEX_SSE2
// Two walks per instruction. min and max return their second operand unless
// the first is strictly beyond it, as the scalar walk does.
namespace sse2_walk {
using V = __m128d;
inline V set1(double x) { return _mm_set1_pd(x); }
inline V load(const double* p) { return _mm_loadu_pd(p); }
inline void store(double* p, V x) { _mm_storeu_pd(p, x); }
inline V depths(const uint32_t* const* at, ptrdiff_t i) {
  return _mm_cvtepi32_pd(
      _mm_set_epi32(0, 0, static_cast<int>(at[1][i]), static_cast<int>(at[0][i])));
}
inline V add(V a, V b) { return _mm_add_pd(a, b); }
inline V sub(V a, V b) { return _mm_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm_mul_pd(a, b); }
inline V div(V a, V b) { return _mm_div_pd(a, b); }
inline V abs(V a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
inline V min_keep(V f, V lowest) { return _mm_min_pd(f, lowest); }
inline V max_keep(V f, V highest) { return _mm_max_pd(f, highest); }
inline V rounded(V x) {
  __asm__("" : "+x"(x));
  return x;
}
#include "walk-step.h"
}  // namespace sse2_walk
#endif

#if VARNOLITEX_AVX2
// Four walks per instruction, compiled for AVX2 whatever the build's flags
// and run only where the processor has it. No fused multiply-add: the
// target names AVX2 alone.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2_walk {
using V = __m256d;
inline V set1(double x) { return _mm256_set1_pd(x); }
inline V load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, V x) { _mm256_storeu_pd(p, x); }
inline V depths(const uint32_t* const* at, ptrdiff_t i) {
  return _mm256_cvtepi32_pd(_mm_set_epi32(static_cast<int>(at[3][i]), static_cast<int>(at[2][i]),
                                          static_cast<int>(at[1][i]), static_cast<int>(at[0][i])));
}
inline V add(V a, V b) { return _mm256_add_pd(a, b); }
inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
inline V div(V a, V b) { return _mm256_div_pd(a, b); }
inline V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
inline V min_keep(V f, V lowest) { return _mm256_min_pd(f, lowest); }
inline V max_keep(V f, V highest) { return _mm256_max_pd(f, highest); }
inline V rounded(V x) {
  __asm__("" : "+x"(x));
  return x;
}
#include "walk-step.h"
}  // namespace avx2_walk
#pragma GCC pop_options
#endif

using steps_function = void (*)(size_t, const uint32_t* const*, double*, double*, double*,
                                const double*, const double*, const double*);

// The lanes' walk for this processor, looked up per call.
steps_function lanes_steps() {
#if VARNOLITEX_AVX2
#if !defined(VARNOLITEX_WALK_AVX2)
  if (__builtin_cpu_supports("avx2"))
#endif
    return avx2_walk::steps<8>;
#endif
#if VARNOLITEX_SSE2
  return sse2_walk::steps<8>;
#else
  return scalar_walk::steps<8>;
#endif
}

// One walk down the ordering, fed with the member depths in ascending
// order. The misses between two hits are counted from their depth
// difference, so the cost does not depend on N.
struct walk {
  double step, sum, top;
  double previous = -1.0;  // depth of the previous hit; -1 is one above the top
  double f = 0.0, lowest = 0.0, highest = 0.0;

  void hit(uint32_t d) {
    scalar_walk::hit(f, lowest, highest, previous, static_cast<int32_t>(d), step, sum, top);
  }

  // The misses below the last hit, then the score.
  double score(uint32_t n) {
    const double below = static_cast<double>(static_cast<int32_t>(n - 1)) - previous;
    f = f - scalar_walk::rounded(below * step);
    return (f < lowest ? f : lowest) + highest;
  }
};

[[noreturn]] void bad_position(R_xlen_t set_number, int p, uint32_t n) {
  throw std::out_of_range("set " + std::to_string(set_number) + " of `sets` holds position " +
                          (p == NA_INTEGER ? std::string("NA") : std::to_string(p)) +
                          ", outside the 0-based range 0 <= p < " + std::to_string(n));
}

// The weights' sum is added up as doubles in entry order. Every partial sum
// is a whole number, so while the total stays below 2^53 each addition is
// exact and the integer total is the same double; past that, add as doubles.
double weight_sum(int64_t exact, const uint32_t* depths, size_t w, int32_t top) {
  if (exact <= (int64_t(1) << 53)) return static_cast<double>(exact);
  double sum = 0.0;
  for (size_t i = 0; i < w; ++i)
    sum += static_cast<double>(std::abs(top - static_cast<int32_t>(depths[i])));
  return sum;
}

// Sorts set member depths ascending, in a buffer the caller keeps; the
// counts and the scratch space serve every set.
class depth_sorter {
 public:
  // Two passes up to 2^22 features, as few buckets per pass as that allows
  // (8-bit digits below 2^16, up to 11-bit ones above), three beyond.
  explicit depth_sorter(uint32_t n) : top_depth_(n == 0 ? 0 : n - 1) {
    int bits = 0;
    while (bits < 32 && (top_depth_ >> bits)) ++bits;
    passes_ = bits <= 16 ? 2 : (bits + 10) / 11;
    digit_ = std::max(8, (bits + passes_ - 1) / passes_);
    mask_ = (uint32_t(1) << digit_) - 1;
    stride_ = (size_t(1) << digit_) + 1;
    counts_.assign(passes_ * stride_, 0);
  }

  // Whether sort() needs the digits counted while the buffer is filled.
  static bool counted(size_t w) { return w > 32; }

  // The digit counts of each pass, stride() apiece with the count of digit b
  // at b + 1; a set that is counted has every member counted, once, before
  // sort(). Depths below 2^16 always take two passes of 8-bit digits.
  uint32_t* counts() { return counts_.data(); }
  int passes() const { return passes_; }
  int digit() const { return digit_; }
  size_t stride() const { return stride_; }

  // Sorts the w members at depths. Small sets are sorted by counting, for
  // each member, the members below it (small_sort()).
  // Larger ones an LSD radix sort, with only as many buckets as the depths
  // reach; the counts were taken while the set was gathered, which saves a
  // pass. Each pass places the first half of the set forwards from the start
  // of each bucket and the second half backwards from its end: two
  // independent chains of counter updates instead of one, and still stable.
  void sort(uint32_t* depths, size_t w) {
    uint32_t* from = depths;
    if (!counted(w)) {
      small_sort(depths, w);
      return;
    }
    if (scratch_.size() < w) scratch_.resize(w);
    if (ends_.size() < stride_) ends_.resize(stride_);
    uint32_t* to = scratch_.data();
    uint32_t* end = ends_.data();
    const size_t half = w / 2;
    for (int pass = 0; pass < passes_; ++pass) {
      const int shift = digit_ * pass;
      // Whole groups of four, for prefix_sums().
      const uint32_t buckets = static_cast<uint32_t>(std::min<uint64_t>(
          mask_ + uint64_t(1), ((uint64_t(top_depth_) >> shift) + 4) & ~uint64_t(3)));
      uint32_t* start = &counts_[pass * stride_];
      if (start[((from[0] >> shift) & mask_) + 1] == w) {
        std::fill(start, start + buckets + 1, 0);
        continue;
      }
      prefix_sums(start, end, buckets);
      for (size_t i = 0, j = w - 1; i < half; ++i, --j) {
        const uint32_t forward = from[i], backward = from[j];
        to[start[(forward >> shift) & mask_]++] = forward;
        to[--end[(backward >> shift) & mask_]] = backward;
      }
      if (w & 1) to[--end[(from[half] >> shift) & mask_]] = from[half];
      std::fill(start, start + buckets + 1, 0);
      std::swap(from, to);
    }
    if (from != depths) std::copy(from, from + w, depths);
  }

 private:
  // A set of at most 32 members. Each member's place is the number of
  // members below it, counted without a branch (count_below()); appending
  // the entry's index to the depth makes repeats distinct. An insertion sort
  // mispredicts a branch for nearly every member instead.
  void small_sort(uint32_t* depths, size_t w) {
#if VARNOLITEX_SSE2
    if (top_depth_ < (uint32_t(1) << 26)) {
      alignas(16) int32_t key[32], place[32];
      for (size_t i = 0; i < w; ++i) key[i] = static_cast<int32_t>(depths[i] << 5 | i);
      for (size_t i = w; i < 32; ++i) key[i] = INT32_MAX;
      if (w <= 16) {
        count_below<4>(key, w, place);
      } else {
        count_below<8>(key, w, place);
      }
      for (size_t i = 0; i < w; ++i) depths[place[i]] = static_cast<uint32_t>(key[i]) >> 5;
      return;
    }
#endif
    for (size_t i = 1; i < w; ++i) {
      const uint32_t d = depths[i];
      size_t j = i;
      for (; j > 0 && depths[j - 1] > d; --j) depths[j] = depths[j - 1];
      depths[j] = d;
    }
  }

#if VARNOLITEX_SSE2
  // For each of the first 4 * Groups keys, how many of key[0, w) are below
  // it: every key is compared with all the groups at once, so the groups'
  // running counts are independent chains.
  template <int Groups>
  static void count_below(const int32_t* key, size_t w, int32_t* place) {
    __m128i mine[Groups], below[Groups];
    for (int g = 0; g < Groups; ++g) {
      mine[g] = _mm_load_si128(reinterpret_cast<const __m128i*>(key + 4 * g));
      below[g] = _mm_setzero_si128();
    }
    for (size_t j = 0; j < w; ++j) {
      const __m128i other = _mm_set1_epi32(key[j]);
      // A comparison's true lanes are -1: subtracting them counts up.
      for (int g = 0; g < Groups; ++g)
        below[g] = _mm_sub_epi32(below[g], _mm_cmpgt_epi32(mine[g], other));
    }
    for (int g = 0; g < Groups; ++g)
      _mm_store_si128(reinterpret_cast<__m128i*>(place + 4 * g), below[g]);
  }
#endif

  // Turns the counts at c + 1 into each bucket's start at c and end at end.
  // Summing four buckets at a time shortens the chain of additions.
  static void prefix_sums(uint32_t* c, uint32_t* end, uint32_t buckets) {
#if VARNOLITEX_SSE2
    __m128i sum = _mm_setzero_si128();
    for (uint32_t b = 0; b < buckets; b += 4) {
      const __m128i count = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + b + 1));
      __m128i upto = _mm_add_epi32(count, _mm_slli_si128(count, 4));
      upto = _mm_add_epi32(upto, _mm_slli_si128(upto, 8));
      upto = _mm_add_epi32(upto, sum);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c + b), _mm_sub_epi32(upto, count));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(end + b), upto);
      sum = _mm_shuffle_epi32(upto, 0xFF);
    }
#else
    for (uint32_t b = 0, sum = 0; b < buckets; ++b) {
      c[b] = sum;
      sum += c[b + 1];
      end[b] = sum;
    }
#endif
  }

  const uint32_t top_depth_;
  int passes_, digit_;
  uint32_t mask_;
  size_t stride_;
  std::vector<uint32_t> counts_, ends_, scratch_;
};

// A set made ready for its walk: its sorted member depths and the walk's
// constants, or, for an empty or full set, its score.
struct ready_set {
  double score;
  const uint32_t* sorted;
  size_t size;
  walk run;
};

// Eight walks side by side. Each walk is a chain of dependent additions
// and a division per hit; independent chains, and several divisions per
// instruction where the processor has them, keep it busy. Each lane still
// sees its own set's operations in its own order. A lane is refilled with
// the next ready set as soon as its walk ends, so lanes of unequal length
// waste nothing.
class walk_lanes {
 public:
  static constexpr int width = 8;

  explicit walk_lanes(uint32_t n) : n_(n), steps_(lanes_steps()) {
    for (int l = 0; l < width; ++l) set_[l] = -1;
  }

  // A free lane, or -1 if all are walking.
  int free_lane() const {
    for (int l = 0; l < width; ++l) {
      if (set_[l] < 0) return l;
    }
    return -1;
  }
  // Room for w depths in a free lane, after a slot that holds -1 as a
  // depth: the walk reads each hit's predecessor from just before it, the
  // first hit's too. The lanes share one buffer, which only grows.
  uint32_t* room(int lane, size_t w) {
    if (w + 1 > stride_) grow(w + 1);
    uint32_t* at = pool_.data() + lane * stride_;
    at[0] = uint32_t(-1);
    return at + 1;
  }

  // Starts the walk of set s (0-based) in a free lane.
  void start(int lane, const ready_set& ready, R_xlen_t s) {
    set_[lane] = s;
    at_[lane] = ready.sorted;
    left_[lane] = ready.size;
    f_[lane] = lowest_[lane] = highest_[lane] = 0.0;
    step_[lane] = ready.run.step;
    sum_[lane] = ready.run.sum;
    top_[lane] = ready.run.top;
  }

  // Walks every lane until at least one set is done; stores the scores of
  // those that are and frees their lanes.
  void advance(double* scores) {
    size_t k = left_[0];
    for (int l = 1; l < width; ++l) k = std::min(k, left_[l]);
    steps_(k, at_, f_, lowest_, highest_, step_, sum_, top_);
    for (int l = 0; l < width; ++l) {
      at_[l] += k;
      left_[l] -= k;
      if (left_[l] == 0) {
        scores[set_[l]] = as_walk(l).score(n_);
        set_[l] = -1;
      }
    }
  }

  // Finishes the lanes still walking, one by one.
  void finish(double* scores) {
    for (int l = 0; l < width; ++l) {
      if (set_[l] < 0) continue;
      walk w = as_walk(l);
      for (size_t i = 0; i < left_[l]; ++i) w.hit(at_[l][i]);
      scores[set_[l]] = w.score(n_);
      set_[l] = -1;
    }
  }

 private:
  void grow(size_t stride) {
    std::vector<uint32_t> bigger(width * stride);
    for (int l = 0; l < width; ++l) {
      if (set_[l] < 0) continue;
      const uint32_t* old = pool_.data() + l * stride_;
      uint32_t* moved = bigger.data() + l * stride;
      std::copy(old, old + stride_, moved);
      at_[l] = moved + (at_[l] - old);
    }
    pool_.swap(bigger);
    stride_ = stride;
  }

  walk as_walk(int l) const {
    walk w{step_[l], sum_[l], top_[l], static_cast<double>(static_cast<int32_t>(at_[l][-1]))};
    w.f = f_[l];
    w.lowest = lowest_[l];
    w.highest = highest_[l];
    return w;
  }

  const uint32_t n_;
  const steps_function steps_;
  double f_[width], lowest_[width], highest_[width];
  double step_[width], sum_[width], top_[width];
  const uint32_t* at_[width];  // each lane's next depth; at_[l][-1] is its previous hit
  size_t left_[width];
  R_xlen_t set_[width];         // the set each lane walks, -1 for a free lane
  std::vector<uint32_t> pool_;  // lane l's depths start at l * stride_
  size_t stride_ = 0;
};

// Gathers a set from the depth table into a free lane and sorts its member
// depths there.
template <class Depth, class Room>
ready_set prepare_set(const int* entries, R_xlen_t w, const std::vector<Depth>& depth,
                      R_xlen_t set_number, depth_sorter& sorter, Room room) {
  const uint32_t n = static_cast<uint32_t>(depth.size());
  const int32_t top = static_cast<int32_t>(n / 2);
  if (w == 0) return {-1.0, nullptr, 0, {0.0, 0.0, double(top)}};
  if (static_cast<uint64_t>(w) == n) return {1.0, nullptr, 0, {0.0, 0.0, double(top)}};
  // Unsigned on purpose: a set longer than the profile gets a vanishing step.
  const double step =
      1.0 / static_cast<double>(static_cast<uint64_t>(n) - static_cast<uint64_t>(w));

  const size_t size = static_cast<size_t>(w);
  const Depth* table = depth.data();
  uint32_t* depths = room(size);
  int64_t exact_sum = 0;
  // One loop for sets whose digits are counted and one for those that are
  // not, so that neither tests which it is per member.
  const auto gather = [&](auto count) {
    for (size_t i = 0; i < size; ++i) {
      const int p = entries[i];
      // One compare: NA and other negative positions wrap to large ones.
      if (static_cast<uint32_t>(p) >= n) bad_position(set_number, p, n);
      const uint32_t d = table[p];
      exact_sum += std::abs(top - static_cast<int32_t>(d));
      depths[i] = d;
      count(d);
    }
  };
  // The counters are written through a pointer of the same type as the
  // sorter's fields, so these are copied out once rather than read per member.
  uint32_t* const counts = sorter.counts() + 1;
  const int passes = sorter.passes(), digit = sorter.digit();
  const uint32_t mask = (uint32_t(1) << digit) - 1;
  const size_t stride = sorter.stride();
  if (!depth_sorter::counted(size)) {
    gather([](uint32_t) {});
  } else if (sizeof(Depth) == 2) {
    gather([&](uint32_t d) {
      ++counts[d & 255];
      ++counts[257 + (d >> 8)];
    });
  } else if (passes == 2) {
    gather([&](uint32_t d) {
      ++counts[d & mask];
      ++counts[stride + (d >> digit)];
    });
  } else {
    gather([&](uint32_t d) {
      for (int pass = 0; pass < passes; ++pass)
        ++counts[pass * stride + ((d >> (digit * pass)) & mask)];
    });
  }
  const double sum = weight_sum(exact_sum, depths, size, top);
  sorter.sort(depths, size);
  return {0.0, depths, size, {step, sum, double(top)}};
}

template <class Depth>
Rcpp::NumericVector score_sets(const arma::vec& values, const Rcpp::List& sets,
                               const arma::vec& centers, const arma::vec& scales) {
  const std::vector<Depth> depth = depth_table<Depth>(values, centers, scales);
  const uint32_t n = static_cast<uint32_t>(depth.size());
  const R_xlen_t n_sets = sets.size();
  Rcpp::NumericVector scores(n_sets);
  depth_sorter sorter(n);
  walk_lanes lanes(n);
  // A set longer than this walks alone from a buffer of its own: in a lane
  // it would make the room of all eight lanes as long.
  constexpr size_t alone_above = size_t(1) << 16;
  std::vector<uint32_t> alone;
  size_t work = 0;
  for (R_xlen_t s = 0; s < n_sets; ++s) {
    int lane = lanes.free_lane();
    if (lane < 0) {
      lanes.advance(scores.begin());
      lane = lanes.free_lane();
    }
    bool walks_alone = false;
    const auto room = [&](size_t size) {
      walks_alone = size > alone_above;
      if (!walks_alone) return lanes.room(lane, size);
      if (alone.size() < size) alone.resize(size);
      return alone.data();
    };
    const SEXP element = sets[s];
    ready_set set;
    if (TYPEOF(element) == INTSXP) {
      // Already integers, and kept alive by the list: no holder needed.
      set = prepare_set(INTEGER(element), XLENGTH(element), depth, s + 1, sorter, room);
    } else {
      const Rcpp::IntegerVector coerced(varnolitex::coerce_unwinding<INTSXP>(element));
      set = prepare_set(coerced.begin(), coerced.size(), depth, s + 1, sorter, room);
    }
    if (set.size == 0) {
      scores[s] = set.score;
    } else if (walks_alone) {
      walk run = set.run;
      for (size_t i = 0; i < set.size; ++i) run.hit(set.sorted[i]);
      scores[s] = run.score(n);
    } else {
      lanes.start(lane, set, s);
    }
    work += set.size + 32;
    if (work >= interrupt_every) {
      work = 0;
      Rcpp::checkUserInterrupt();
    }
  }
  lanes.finish(scores.begin());
  return scores;
}

}  // namespace

// A table of 16-bit depths, where they suffice, halves what the gather
// pulls through the cache.
Rcpp::NumericVector wks(const arma::vec& values, const Rcpp::List& sets, const arma::vec& centers,
                        const arma::vec& scales) {
  if (values.n_elem <= 65536) return score_sets<uint16_t>(values, sets, centers, scales);
  return score_sets<uint32_t>(values, sets, centers, scales);
}
