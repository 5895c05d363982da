// The scoring core: standardise and rank one profile, then score every set
// from the rank table alone. The arithmetic lives in plain functions on plain
// buffers; wks() only converts the sets and stores the scores.
#include "varnolitex.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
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

  std::vector<uint32_t> order(n);
  {
    std::vector<std::pair<double, uint32_t>> keyed(n);
    for (uint32_t p = 0; p < n; ++p) {
      const double z = (values[p] - centers[p]) / scales[p];
      if (z != z) throw std::logic_error("sort_index(): detected NaN");
      keyed[p] = {z, p};
    }
    // Ties keep position order, and -0.0 ties with +0.0.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
                       return a.first < b.first;
                     });
    for (uint32_t i = 0; i < n; ++i) order[i] = keyed[i].second;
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

// Walks the set's member ranks from the top down; the misses between two hits
// are counted from their rank difference, so the cost is O(w log w).
double score_set(const int* entries, R_xlen_t w, const ranking& r, R_xlen_t set_number) {
  const uint32_t n = static_cast<uint32_t>(r.rank.size());
  if (w == 0) return -1.0;
  if (static_cast<uint64_t>(w) == n) return 1.0;
  // Unsigned on purpose: a set longer than the profile gets a vanishing step.
  const double step = 1.0 / static_cast<double>(static_cast<uint64_t>(n) - static_cast<uint64_t>(w));

  std::vector<int32_t> hits;
  hits.reserve(static_cast<size_t>(w));
  double sum = 0.0;
  for (R_xlen_t i = 0; i < w; ++i) {
    const int p = entries[i];
    if (p < 0 || static_cast<uint32_t>(p) >= n) {
      throw std::out_of_range(position_message(set_number, p, n));
    }
    const int32_t e = r.rank[p];
    sum += static_cast<double>(std::abs(e));
    hits.push_back(e);
  }
  std::sort(hits.begin(), hits.end(), std::greater<int32_t>());

  int32_t previous = r.above_top;
  double f = 0.0, lowest = 0.0, highest = 0.0;
  for (const int32_t e : hits) {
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
  for (R_xlen_t s = 0; s < n_sets; ++s) {
    const Rcpp::IntegerVector set(varnolitex::coerce_unwinding<INTSXP>(sets[s]));
    scores[s] = score_set(set.begin(), set.size(), r, s + 1);
  }
  return scores;
}
