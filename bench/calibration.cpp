// The plain reading of the algorithm, for comparison only: a stable
// comparison sort of the profile, then for each set a gather, a comparison
// sort of its ranks and the walk.
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

// [[Rcpp::export]]
Rcpp::NumericVector calibration_wks(Rcpp::NumericVector values, Rcpp::List sets,
                                    Rcpp::NumericVector centers, Rcpp::NumericVector scales) {
  const uint32_t n = values.size();
  const int32_t top = n / 2;
  // Ranks run from bottom to top without a gap: n = 5 gives -2 to 2, n = 4 gives -1 to 2.
  const int32_t bottom = top - static_cast<int32_t>(n) + 1;
  std::vector<std::pair<double, uint32_t>> keyed(n);
  for (uint32_t p = 0; p < n; ++p) {
    const double z = (values[p] - centers[p]) / scales[p];
    // A NaN compares false with everything, which would break the ordering that the sort below
    // relies on.
    if (z != z) Rcpp::stop("sort_index(): detected NaN");
    keyed[p] = {z, p};
  }
  // Tied values keep their position order, so the later position gets the higher rank.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
                     return a.first < b.first;
                   });
  std::vector<int32_t> rank(n);
  for (uint32_t i = 0; i < n; ++i) rank[keyed[i].second] = bottom + static_cast<int32_t>(i);

  Rcpp::NumericVector scores(sets.size());
  for (R_xlen_t s = 0; s < sets.size(); ++s) {
    Rcpp::IntegerVector set(sets[s]);
    const R_xlen_t w = set.size();
    if (w == 0) { scores[s] = -1; continue; }
    if (static_cast<uint64_t>(w) == n) { scores[s] = 1; continue; }
    // The subtraction is unsigned, so a set longer than the profile wraps to a huge divisor and a
    // tiny step.
    const double step = 1.0 / static_cast<double>(static_cast<uint64_t>(n) - static_cast<uint64_t>(w));
    std::vector<int32_t> hits;
    hits.reserve(w);
    double sum = 0.0;
    for (R_xlen_t i = 0; i < w; ++i) {
      const int32_t e = rank[set[i]];
      sum += static_cast<double>(std::abs(e));
      hits.push_back(e);
    }
    std::sort(hits.begin(), hits.end(), std::greater<int32_t>());
    // One above the top, so a first hit at the top rank has passed no misses.
    int32_t previous = top + 1;
    double f = 0, lo = 0, hi = 0;
    for (const int32_t e : hits) {
      // Storing the product in a volatile rounds it before the subtraction, which rules out a
      // fused multiply-add. A repeated rank counts -1 misses and so raises f by one step.
      volatile double charge = static_cast<double>(previous - e - 1) * step;
      f = f - charge;
      if (f < lo) lo = f;
      f = f + static_cast<double>(std::abs(e)) / sum;
      if (f > hi) hi = f;
      previous = e;
    }
    // The bottom rank is itself a miss here, hence no -1: with bottom -2 and a last hit at 0, two
    // misses remain.
    volatile double charge = static_cast<double>(previous - bottom) * step;
    f = f - charge;
    scores[s] = (f < lo ? f : lo) + hi;
  }
  return scores;
}
