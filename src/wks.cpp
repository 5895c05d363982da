// The scoring core: standardise and rank one profile, then score every set
// from the rank table alone. The arithmetic lives in plain functions on plain
// buffers; wks() only converts the sets and stores the scores.
#include "varnolitex.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct ranking {
  std::vector<int32_t> rank;  // centred rank of each feature, by position
  int32_t above_top;          // T + 1: where the walk starts
  int32_t below_bottom;       // -L: the number of negative ranks
};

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
// which every key has the same digit are skipped.
constexpr int rank_digit_bits = 11;
constexpr int rank_passes = (64 + rank_digit_bits - 1) / rank_digit_bits;
constexpr uint32_t rank_buckets = uint32_t(1) << rank_digit_bits;

std::vector<uint32_t> ascending_order(std::vector<uint64_t>& keys) {
  const size_t n = keys.size();
  std::vector<uint32_t> order(n), order_tmp(n);
  std::vector<uint64_t> keys_tmp(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::vector<uint32_t> count(size_t(rank_passes) * rank_buckets, 0);
  for (const uint64_t k : keys) {
    for (int pass = 0; pass < rank_passes; ++pass) {
      ++count[pass * rank_buckets + ((k >> (pass * rank_digit_bits)) & (rank_buckets - 1))];
    }
  }
  for (int pass = 0; pass < rank_passes; ++pass) {
    uint32_t* c = &count[pass * rank_buckets];
    const int shift = pass * rank_digit_bits;
    if (c[(keys[0] >> shift) & (rank_buckets - 1)] == n) continue;
    uint32_t sum = 0;
    for (uint32_t b = 0; b < rank_buckets; ++b) {
      const uint32_t here = c[b];
      c[b] = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint32_t at = c[(keys[i] >> shift) & (rank_buckets - 1)]++;
      keys_tmp[at] = keys[i];
      order_tmp[at] = order[i];
    }
    keys.swap(keys_tmp);
    order.swap(order_tmp);
  }
  return order;
}

ranking rank_profile(const arma::vec& values, const arma::vec& centers, const arma::vec& scales) {
  if (centers.n_elem != values.n_elem) {
    throw std::logic_error(dims_message("subtraction", values.n_elem, centers.n_elem));
  }
  if (scales.n_elem != centers.n_elem) {
    throw std::logic_error(dims_message("element-wise division", values.n_elem, scales.n_elem));
  }
  const uint32_t n = values.n_elem;
  const int64_t top = n / 2;
  const int32_t bottom = static_cast<int32_t>(top - int64_t(n) + 1);
  ranking r{std::vector<int32_t>(n, 0), static_cast<int32_t>(top + 1), -bottom};
  if (n == 0) return r;

  std::vector<uint32_t> order;
  {
    std::vector<uint64_t> keys(n);
    for (uint32_t p = 0; p < n; ++p) {
      const double z = (values[p] - centers[p]) / scales[p];
      if (z != z) throw std::logic_error("sort_index(): detected NaN");
      keys[p] = order_key(z);
    }
    order = ascending_order(keys);
  }
  for (uint32_t i = 0; i < n; ++i) r.rank[order[i]] = bottom + static_cast<int32_t>(i);
  return r;
}

// A miss charge is rounded on its own before it is subtracted. The volatile
// intermediate keeps any compiler, under any flags, from fusing the multiply
// and the subtraction into one multiply-add, which would change the last bit.
double miss_charge(int32_t misses, double step) {
  volatile double charge = static_cast<double>(misses) * step;
  return charge;
}

std::string position_message(R_xlen_t set_number, int p, uint32_t n) {
  return "set " + std::to_string(set_number) + " of `sets` holds position " +
         (p == NA_INTEGER ? std::string("NA") : std::to_string(p)) +
         ", outside the 0-based range 0 <= p < " + std::to_string(n);
}

// Sorts a set's member depths (T - rank: 0 at the top) ascending. Sets are
// small and depths are below N, so an LSD radix sort on 8-bit digits needs
// only as many passes as N has bytes; the buffers are reused across sets.
class depth_sorter {
 public:
  explicit depth_sorter(uint32_t n) {
    while (passes_ < 4 && (uint64_t(n) - 1) >> (8 * passes_)) ++passes_;
  }

  std::vector<uint32_t>& depths() { return depths_; }

  void sort() {
    const size_t w = depths_.size();
    if (w <= 32) {
      for (size_t i = 1; i < w; ++i) {
        const uint32_t d = depths_[i];
        size_t j = i;
        for (; j > 0 && depths_[j - 1] > d; --j) depths_[j] = depths_[j - 1];
        depths_[j] = d;
      }
      return;
    }
    scratch_.resize(w);
    for (int pass = 0; pass < passes_; ++pass) {
      const int shift = 8 * pass;
      uint32_t count[256] = {0};
      for (const uint32_t d : depths_) ++count[(d >> shift) & 255];
      if (count[(depths_[0] >> shift) & 255] == w) continue;
      uint32_t sum = 0;
      for (uint32_t& c : count) {
        const uint32_t here = c;
        c = sum;
        sum += here;
      }
      for (const uint32_t d : depths_) scratch_[count[(d >> shift) & 255]++] = d;
      depths_.swap(scratch_);
    }
  }

 private:
  int passes_ = 0;
  std::vector<uint32_t> depths_, scratch_;
};

// The weights' sum is added up as doubles in entry order. Every partial sum
// is a whole number, so while the total stays below 2^53 each addition is
// exact and the integer total is the same double; past that, add as doubles.
double weight_sum(int64_t exact, const std::vector<uint32_t>& depths, int32_t top) {
  if (exact <= (int64_t(1) << 53)) return static_cast<double>(exact);
  double sum = 0.0;
  for (const uint32_t d : depths) sum += static_cast<double>(std::abs(top - static_cast<int32_t>(d)));
  return sum;
}

// Walks the set's member ranks from the top down; the misses between two hits
// are counted from their rank difference, so the cost does not depend on N.
double score_set(const int* entries, R_xlen_t w, const ranking& r, R_xlen_t set_number,
                 depth_sorter& sorter) {
  const uint32_t n = static_cast<uint32_t>(r.rank.size());
  if (w == 0) return -1.0;
  if (static_cast<uint64_t>(w) == n) return 1.0;
  // Unsigned on purpose: a set longer than the profile gets a vanishing step.
  const double step = 1.0 / static_cast<double>(static_cast<uint64_t>(n) - static_cast<uint64_t>(w));

  const int32_t top = r.above_top - 1;
  std::vector<uint32_t>& depths = sorter.depths();
  depths.resize(static_cast<size_t>(w));
  int64_t exact_sum = 0;
  for (R_xlen_t i = 0; i < w; ++i) {
    const int p = entries[i];
    if (p < 0 || static_cast<uint32_t>(p) >= n) {
      throw std::out_of_range(position_message(set_number, p, n));
    }
    const int32_t e = r.rank[p];
    exact_sum += std::abs(e);
    depths[i] = static_cast<uint32_t>(top - e);
  }
  const double sum = weight_sum(exact_sum, depths, top);
  sorter.sort();

  int32_t previous = r.above_top;
  double f = 0.0, lowest = 0.0, highest = 0.0;
  for (const uint32_t d : depths) {
    const int32_t e = top - static_cast<int32_t>(d);
    const int32_t misses = previous - e - 1;
    f = f - miss_charge(misses, step);
    if (f < lowest) lowest = f;
    f = f + static_cast<double>(std::abs(e)) / sum;
    if (f > highest) highest = f;
    previous = e;
  }
  const int32_t tail = previous + r.below_bottom;
  f = f - miss_charge(tail, step);
  return (f < lowest ? f : lowest) + highest;
}

}  // namespace

Rcpp::NumericVector wks(const arma::vec& values, const Rcpp::List& sets,
                        const arma::vec& centers, const arma::vec& scales) {
  const ranking r = rank_profile(values, centers, scales);
  const R_xlen_t n_sets = sets.size();
  Rcpp::NumericVector scores(n_sets);
  depth_sorter sorter(static_cast<uint32_t>(r.rank.size()));
  for (R_xlen_t s = 0; s < n_sets; ++s) {
    const SEXP element = sets[s];
    if (TYPEOF(element) == INTSXP) {
      // Already integers, and kept alive by the list: no holder needed.
      scores[s] = score_set(INTEGER(element), XLENGTH(element), r, s + 1, sorter);
    } else {
      const Rcpp::IntegerVector set(varnolitex::coerce_unwinding<INTSXP>(element));
      scores[s] = score_set(set.begin(), set.size(), r, s + 1, sorter);
    }
  }
  return scores;
}
