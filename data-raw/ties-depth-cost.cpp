// A compiled sketch of the cost of the name-keyed draws against one order
// ("stable"), for data-raw/ties-depth.R: the same ranking and the same walk
// in both, so that their ratio is the work the draws add. Not the
// package's routine (no SIMD lanes, no interrupts), and not part of it.
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// The walk of one set whose places (from 1 at the top) are sorted.
double walk(const std::vector<uint32_t>& places, uint32_t n) {
  const size_t h = places.size();
  if (h == 0) return -1;
  if (h == n) return 1;
  const int64_t middle = n / 2 + 1;
  double total = 0;
  for (uint32_t p : places) total += static_cast<double>(std::llabs(middle - int64_t(p)));
  const double step = 1.0 / double(n - h);
  double f = 0, highest = 0, lowest = 0;
  uint32_t last = 0;
  for (uint32_t p : places) {
    f -= double(p - last - 1) * step;
    if (f < lowest) lowest = f;
    f += static_cast<double>(std::llabs(middle - int64_t(p))) / total;
    if (f > highest) highest = f;
    last = p;
  }
  f -= double(n - last) * step;
  if (f < lowest) lowest = f;
  return highest + lowest;
}

}  // namespace

// Scores of every set (positions from 0, `from` the start of each set in
// `members`, one more entry than sets) in every profile. `by_key` lists the
// features in the order that breaks ties; `keys` their 32-bit keys. With
// `turns` = 0 one order; else the mean of turns x (antithetic ? 2 : 1)
// draws turning the largest block.
// [[Rcpp::export]]
Rcpp::NumericMatrix draw_scores(Rcpp::NumericMatrix x, Rcpp::IntegerVector members,
                                Rcpp::IntegerVector from, Rcpp::IntegerVector by_key,
                                Rcpp::NumericVector keys, int turns, bool antithetic) {
  const uint32_t n = x.nrow();
  const int n_sets = from.size() - 1;
  Rcpp::NumericMatrix out(n_sets, x.ncol());
  std::vector<uint32_t> order(n), place(n), places;
  std::vector<uint32_t> big_places, other_places;
  for (int j = 0; j < x.ncol(); ++j) {
    const double* v = &x(0, j);
    for (uint32_t i = 0; i < n; ++i) order[i] = by_key[i];
    std::stable_sort(order.begin(), order.end(),
                     [v](uint32_t a, uint32_t b) { return v[a] > v[b]; });
    for (uint32_t i = 0; i < n; ++i) place[order[i]] = i + 1;
    // The largest block (of equal sizes the lowest): places b0..b0 + t - 1.
    uint32_t b0 = 1, t = 0;
    for (uint32_t i = 0; i < n;) {
      uint32_t e = i + 1;
      while (e < n && v[order[e]] == v[order[i]]) ++e;
      if (e - i >= t) {
        t = e - i;
        b0 = i + 1;
      }
      i = e;
    }
    const int draws = turns == 0 ? 1 : turns * (antithetic ? 2 : 1);
    // How many of the block's last features each turn brings to its front.
    std::vector<uint32_t> moved(turns > 0 ? turns : 1, 0);
    for (int d = 1; d < turns; ++d) {
      const double cut = 4294967296.0 - std::floor(d * 4294967296.0 / turns);
      uint32_t lo = 0, hi = t;
      while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (keys[order[b0 - 1 + mid]] >= cut) hi = mid; else lo = mid + 1;
      }
      moved[d] = t - lo;
    }
    for (int s = 0; s < n_sets; ++s) {
      places.clear();
      for (int m = from[s]; m < from[s + 1]; ++m) places.push_back(place[members[m]]);
      std::sort(places.begin(), places.end());
      double score = walk(places, n);
      if (draws > 1) {
        // The members in the block, as offsets into it, stay sorted; a turn
        // splits them at one point and a reversal reverses them.
        auto first = std::lower_bound(places.begin(), places.end(), b0);
        auto last = std::lower_bound(first, places.end(), b0 + t);
        big_places.assign(first, last);
        const size_t at = first - places.begin();
        const size_t k = big_places.size();
        for (int r = 0; r < (antithetic ? 2 : 1); ++r) {
          for (int d = 0; d < turns; ++d) {
            if (d == 0 && r == 0) continue;
            const uint32_t mv = moved[d];
            // Turned offsets (q + mv) mod t: those past t - mv come first.
            size_t split = std::lower_bound(big_places.begin(), big_places.end(),
                                            b0 + t - mv) - big_places.begin();
            size_t w = at;
            if (r == 0) {
              for (size_t i = split; i < k; ++i) places[w++] = big_places[i] + mv - t;
              for (size_t i = 0; i < split; ++i) places[w++] = big_places[i] + mv;
            } else {
              // Reversed: offset q'' = t - 1 - q', walked from the top.
              for (size_t i = split; i-- > 0;) {
                places[w++] = 2 * b0 + t - 1 - (big_places[i] + mv);
              }
              for (size_t i = k; i-- > split;) {
                places[w++] = 2 * b0 + t - 1 - (big_places[i] + mv - t);
              }
            }
            score += walk(places, n);
          }
        }
        score /= draws;
      }
      out(s, j) = score;
    }
  }
  return out;
}
