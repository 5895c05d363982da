#include "kernels.h"

#include <R_ext/Random.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

// The null's per-profile summary of a block: each set's z, p and fdr from
// its random sets' scores, with R's own arithmetic (sums in long double as
// colMeans(), colSums() and rowSums() take them, every product stored
// before it is added, so that nothing is fused), so that the results are
// those of the R it replaces, to the bit.
namespace {

// A product kept apart from the sum it feeds.
inline double product(double x, double y) {
  volatile double p = x * y;
  return p;
}

// Doubles as unsigned keys in the same order (-0 before 0), and back.
inline uint64_t to_key(double z) {
  uint64_t u;
  std::memcpy(&u, &z, sizeof u);
  return (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
}

inline double from_key(uint64_t u) {
  u = (u >> 63) ? (u & ~(uint64_t(1) << 63)) : ~u;
  double z;
  std::memcpy(&z, &u, sizeof z);
  return z;
}

// Sorts n keys ascending, with `idx` (when given) carried along, by their
// bytes from the lowest (a byte that all share is skipped): a few passes
// where a comparison sort takes log2(n). The sorted keys end in `key`.
struct KeySort {
  std::vector<uint64_t> key, key2;
  std::vector<int> idx, idx2;
  void sort(int n, bool with_idx) {
    key2.resize(n);
    if (with_idx) idx2.resize(n);
    int count[8][256];
    std::memset(count, 0, sizeof count);
    for (int i = 0; i < n; ++i) {
      for (int b = 0; b < 8; ++b) count[b][(key[i] >> (8 * b)) & 255]++;
    }
    for (int b = 0; b < 8 && n > 1; ++b) {
      int* c = count[b];
      if (c[(key[0] >> (8 * b)) & 255] == n) continue;
      int at = 0;
      for (int x = 0; x < 256; ++x) {
        const int here = c[x];
        c[x] = at;
        at += here;
      }
      for (int i = 0; i < n; ++i) {
        const int to = c[(key[i] >> (8 * b)) & 255]++;
        key2[to] = key[i];
        if (with_idx) idx2[to] = idx[i];
      }
      key.swap(key2);
      if (with_idx) idx.swap(idx2);
    }
  }
};

// n doubles without NaN, sorted ascending.
void sort_doubles(double* v, int n, KeySort& s) {
  s.key.resize(n);
  for (int i = 0; i < n; ++i) s.key[i] = to_key(v[i]);
  s.sort(n, false);
  for (int i = 0; i < n; ++i) v[i] = from_key(s.key[i]);
}

// stats::p.adjust(p, "BH") of p-values without NA. Tied p-values get the
// same value in any order of the ties.
void adjust_bh(const double* p, double* out, int n, KeySort& s) {
  if (n <= 1) {
    if (n == 1) out[0] = p[0];
    return;
  }
  s.key.resize(n);
  s.idx.resize(n);
  for (int i = 0; i < n; ++i) {
    s.key[i] = to_key(p[i]);
    s.idx[i] = i;
  }
  s.sort(n, true);
  double low = R_PosInf;
  for (int r = 0; r < n; ++r) {
    const int i = s.idx[n - 1 - r];
    const double v = product(static_cast<double>(n) / static_cast<double>(n - r), p[i]);
    low = std::min(low, v);
    out[i] = std::min(1.0, low);
  }
}

// How many of the n sorted values lie below x: std::lower_bound's answer,
// by a search whose steps do not branch on the data, since the searches of
// a profile come in no order and mispredicted branches would cost more than
// the comparisons.
inline int count_below(const double* sorted, int n, double x) {
  const double* base = sorted;
  int left = n;
  while (left > 1) {
    const int half = left / 2;
    base = base[half] < x ? base + half : base;
    left -= half;
  }
  return static_cast<int>(base - sorted) + (n > 0 && *base < x);
}

}  // namespace

extern "C" SEXP k_null_block(SEXP out_, SEXP first_, SEXP scores_, SEXP k_, SEXP columns_,
                             SEXP a_, SEXP b_, SEXP shift_, SEXP family_, SEXP weight_,
                             SEXP exact_, SEXP used_, SEXP used_family_) {
  const int k = INTEGER(k_)[0];
  const int columns = INTEGER(columns_)[0];
  const R_xlen_t first = INTEGER(first_)[0];
  const R_xlen_t rows = Rf_nrows(out_);
  const int n = Rf_nrows(scores_);
  const int m = Rf_ncols(scores_);
  const int families = Rf_length(a_);
  const int terms = n ? Rf_length(family_) / n : 0;
  const int n_used = Rf_length(used_);
  const double* out = REAL(out_);
  const double* scores = REAL(scores_);
  const int* a = INTEGER(a_);
  const int* b = INTEGER(b_);
  const int* shift = INTEGER(shift_);
  const int* family = INTEGER(family_);
  const double* given_weight = REAL(weight_);
  const int* exact = LOGICAL(exact_);
  const int* used = INTEGER(used_);
  const int* used_family = INTEGER(used_family_);

  // The block's scores, then z, p and fdr below them.
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, 4 * n, m));
  double* res = REAL(result);
  std::vector<double> v(static_cast<size_t>(k) * families), sorted(k), far(v.size());
  std::vector<double> mu(families), sigma(families), middle(families);
  const size_t cells = static_cast<size_t>(n) * terms;
  std::vector<double> weight(cells), term_mu(cells), term_sigma(cells), on_scale(cells),
      p_term(cells), live(cells);
  std::vector<double> zc(n), p_col(n);
  std::vector<char> flat(cells);
  KeySort sorting;
  const int half = k / 2;

  for (int col = 0; col < m; ++col) {
    const double* nulls = out + static_cast<R_xlen_t>(col) * rows + first;
    // Column c (1-based) of the random sets' scores, row i; column 0 is -1.
    auto null_at = [&](int i, int c) { return c == 0 ? -1.0 : nulls[static_cast<R_xlen_t>(c - 1) * k + i]; };
    for (int f = 0; f < families; ++f) {
      double* vf = v.data() + static_cast<size_t>(f) * k;
      if (b[f] == NA_INTEGER) {
        for (int i = 0; i < k; ++i) vf[i] = null_at(i, a[f]);
      } else {
        for (int i = 0; i < k; ++i) vf[i] = (null_at(i, a[f]) - null_at(shift[i] - 1, b[f])) / 2;
      }
      long double sum = 0;
      for (int i = 0; i < k; ++i) sum += vf[i];
      sum /= k;
      mu[f] = static_cast<double>(sum);
      long double squares = 0;
      for (int i = 0; i < k; ++i) {
        const double d = vf[i] - mu[f];
        squares += product(d, d);
      }
      sigma[f] = std::sqrt(static_cast<double>(squares) / (k - 1));
      std::copy(vf, vf + k, sorted.begin());
      sort_doubles(sorted.data(), k, sorting);
      middle[f] = (k % 2) ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;
      // The distances from the median in order, without a second sort: those
      // of the values below it, from the nearest, merged with those above.
      double* ff = far.data() + static_cast<size_t>(f) * k;
      const double mid = middle[f];
      int below = static_cast<int>(std::lower_bound(sorted.begin(), sorted.end(), mid) -
                                   sorted.begin()) - 1;
      int above = below + 1;
      for (int i = 0; i < k; ++i) {
        const double lower = below >= 0 ? std::fabs(sorted[below] - mid) : R_PosInf;
        const double upper = above < k ? std::fabs(sorted[above] - mid) : R_PosInf;
        if (lower <= upper) {
          ff[i] = lower;
          --below;
        } else {
          ff[i] = upper;
          ++above;
        }
      }
    }
    bool all_vary = true;
    for (int f = 0; f < families; ++f) all_vary = all_vary && sigma[f] > 0;
    for (size_t c = 0; c < cells; ++c) {
      term_mu[c] = mu[family[c] - 1];
      term_sigma[c] = sigma[family[c] - 1];
      weight[c] = given_weight[c];
    }
    if (!all_vary) {
      // informative_weights(): a null that does not vary gives its weight
      // to the other terms of its set, unless the set is on the grid.
      bool any_flat = false;
      for (size_t c = 0; c < cells; ++c) {
        const int i = static_cast<int>(c % n);
        flat[c] = !(term_sigma[c] > 0) && weight[c] > 0 && !exact[i];
        any_flat = any_flat || flat[c];
      }
      if (any_flat) {
        for (size_t c = 0; c < cells; ++c) live[c] = product(weight[c], flat[c] ? 0.0 : 1.0);
        for (int i = 0; i < n; ++i) {
          long double total = 0;
          int flats = 0;
          for (int t = 0; t < terms; ++t) {
            total += live[static_cast<size_t>(t) * n + i];
            flats += flat[static_cast<size_t>(t) * n + i];
          }
          const double whole = static_cast<double>(total);
          if (flats > 0 && whole > 0) {
            for (int t = 0; t < terms; ++t) {
              weight[static_cast<size_t>(t) * n + i] = live[static_cast<size_t>(t) * n + i] / whole;
            }
          }
        }
      }
    }
    const double* observed = scores + static_cast<R_xlen_t>(col) * n;
    for (int i = 0; i < n; ++i) {
      long double mean = 0, sd = 0;
      for (int t = 0; t < terms; ++t) {
        const size_t c = static_cast<size_t>(t) * n + i;
        mean += product(weight[c], term_mu[c]);
        sd += product(weight[c], term_sigma[c]);
      }
      const double set_mean = static_cast<double>(mean);
      const double set_sd = static_cast<double>(sd);
      zc[i] = set_sd > 0 ? (observed[i] - set_mean) / set_sd : NA_REAL;
    }
    for (size_t c = 0; c < cells; ++c) {
      const int i = static_cast<int>(c % n);
      on_scale[c] = (exact[i] || ISNAN(zc[i])) ? observed[i]
                                                : term_mu[c] + product(zc[i], term_sigma[c]);
      p_term[c] = 0;
    }
    for (int u = 0; u < n_used; ++u) {
      const size_t c = static_cast<size_t>(used[u] - 1);
      const int f = used_family[u] - 1;
      const double d = std::fabs(on_scale[c] - middle[f]);
      const double* start = far.data() + static_cast<size_t>(f) * k;
      const int below = count_below(start, k, d);
      p_term[c] = (1.0 + k - below) / (k + 1.0);
    }
    for (int i = 0; i < n; ++i) {
      long double p = 0;
      for (int t = 0; t < terms; ++t) {
        const size_t c = static_cast<size_t>(t) * n + i;
        p += product(weight[c], p_term[c]);
      }
      p_col[i] = static_cast<double>(p);
    }
    double* col_out = res + static_cast<R_xlen_t>(col) * 4 * n;
    std::copy(observed, observed + n, col_out);
    double* z_out = col_out + n;
    std::copy(zc.begin(), zc.end(), z_out);
    std::copy(p_col.begin(), p_col.end(), z_out + n);
    adjust_bh(p_col.data(), z_out + 2 * n, n, sorting);
    R_CheckUserInterrupt();
  }
  UNPROTECT(1);
  return result;
}

// The null's random sets, drawn with R's own generator as sample.int() draws
// without replacement (R_unif_index over the not yet drawn, the last moved
// into the gap), so that a seed gives the sets R would. Each draw swaps in a
// permutation of 0..n-1 and undoes its swaps after, so that a draw costs its
// size, not n.
namespace {

struct Urn {
  std::vector<int> x;
  std::vector<int> moved;
  explicit Urn(int n = 0) : x(n), moved(n) {
    for (int i = 0; i < n; ++i) x[i] = i;
  }
  // sample.int(n, size) - 1 (n at most the urn's size), into `out`.
  void draw(int n, int size, int* out) {
    int left = n;
    for (int i = 0; i < size; ++i) {
      const int j = static_cast<int>(R_unif_index(left));
      out[i] = x[j];
      moved[i] = j;
      std::swap(x[j], x[--left]);
    }
    for (int i = size - 1; i >= 0; --i) std::swap(x[moved[i]], x[n - 1 - i]);
  }
};

// Runs `f`, which holds every C++ buffer it needs, and says whether memory
// ran out: R's error is raised after, once the buffers are freed.
template <class F>
bool within_memory(F f) {
  try {
    f();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

// K orderings' first `longest` candidates (sample.int(n, longest) each), and
// the random set of size g of draw i their first g: the sets of the grid's
// sizes in turn, K each.
extern "C" SEXP k_null_orderings(SEXP candidates_, SEXP k_, SEXP grid_) {
  const int nc = Rf_length(candidates_);
  const int k = INTEGER(k_)[0];
  const int n_grid = Rf_length(grid_);
  const int* candidates = INTEGER(candidates_);
  const int* grid = INTEGER(grid_);
  int longest = 0;
  for (int j = 0; j < n_grid; ++j) longest = std::max(longest, grid[j]);
  if (longest > nc) Rf_error("k_null_orderings: a size beyond the candidates");
  // Every R allocation before the buffers, so that none unwinds past them.
  SEXP sets = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(k) * n_grid));
  for (int j = 0; j < n_grid; ++j) {
    for (int i = 0; i < k; ++i) {
      SET_VECTOR_ELT(sets, static_cast<R_xlen_t>(j) * k + i, Rf_allocVector(INTSXP, grid[j]));
    }
  }
  const bool drawn = within_memory([&] {
    std::vector<int> o(longest);
    Urn urn(nc);
    GetRNGstate();
    for (int i = 0; i < k; ++i) {
      urn.draw(nc, longest, o.data());
      for (int j = 0; j < n_grid; ++j) {
        int* s = INTEGER(VECTOR_ELT(sets, static_cast<R_xlen_t>(j) * k + i));
        for (int m = 0; m < grid[j]; ++m) s[m] = candidates[o[m]];
      }
    }
    PutRNGstate();
  });
  if (!drawn) Rf_error("k_null_orderings: out of memory");
  UNPROTECT(1);
  return sets;
}

// The matched null's random sets, pool after pool (a group's sets that may
// serve a grid size g), K per pool: each copies a set of the pool drawn at
// random, g of its members' bins drawn at random (its members drawn again
// and again, whole, where it has fewer than g), and takes for each a random
// candidate of that bin: bin by bin in ascending order, handed to the
// members in their order.
extern "C" SEXP k_null_matched(SEXP pool_, SEXP pool_from_, SEXP size_, SEXP k_,
                               SEXP entry_bins_, SEXP entry_from_, SEXP by_bin_,
                               SEXP bin_from_) {
  const int n_pools = Rf_length(size_);
  const int k = INTEGER(k_)[0];
  const int* pool = INTEGER(pool_);
  const int* pool_from = INTEGER(pool_from_);
  const int* size = INTEGER(size_);
  const int* entry_bins = INTEGER(entry_bins_);
  const int* entry_from = INTEGER(entry_from_);
  const int* by_bin = INTEGER(by_bin_);
  const int* bin_from = INTEGER(bin_from_);
  const int n_bins = Rf_length(bin_from_) - 1;
  SEXP sets = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(k) * n_pools));
  for (int p = 0; p < n_pools; ++p) {
    for (int i = 0; i < k; ++i) {
      SET_VECTOR_ELT(sets, static_cast<R_xlen_t>(p) * k + i, Rf_allocVector(INTSXP, size[p]));
    }
  }
  int widest = 1;
  int longest = 1;
  for (int e = 0; e + 1 < Rf_length(entry_from_); ++e) {
    widest = std::max(widest, entry_from[e + 1] - entry_from[e]);
  }
  for (int p = 0; p < n_pools; ++p) longest = std::max(longest, size[p]);
  const bool drawn = within_memory([&] {
    std::vector<Urn> bins;
    bins.reserve(n_bins);
    for (int j = 0; j < n_bins; ++j) bins.emplace_back(bin_from[j + 1] - bin_from[j]);
    Urn members(widest);
    // Room for whole permutations of the members past g.
    std::vector<int> at(static_cast<size_t>(longest) + widest), slots(longest),
        picked(longest), count(n_bins), next(n_bins);
    GetRNGstate();
    for (int p = 0; p < n_pools; ++p) {
      const int g = size[p];
      const int choices = pool_from[p + 1] - pool_from[p];
      for (int i = 0; i < k; ++i) {
        const int t = pool[pool_from[p] + static_cast<int>(R_unif_index(choices))];
        const int* tb = entry_bins + entry_from[t];
        const int len = entry_from[t + 1] - entry_from[t];
        if (len >= g) {
          members.draw(len, g, at.data());
        } else {
          for (int done = 0; done < g; done += len) members.draw(len, len, at.data() + done);
        }
        std::fill(count.begin(), count.end(), 0);
        for (int m = 0; m < g; ++m) {
          slots[m] = tb[at[m]] - 1;
          count[slots[m]]++;
        }
        int filled = 0;
        for (int j = 0; j < n_bins; ++j) {
          next[j] = filled;
          if (count[j] > 0) {
            int* to = picked.data() + filled;
            bins[j].draw(bin_from[j + 1] - bin_from[j], count[j], to);
            for (int c = 0; c < count[j]; ++c) to[c] = by_bin[bin_from[j] + to[c]];
            filled += count[j];
          }
        }
        int* s = INTEGER(VECTOR_ELT(sets, static_cast<R_xlen_t>(p) * k + i));
        for (int m = 0; m < g; ++m) s[m] = picked[next[slots[m]]++];
      }
    }
    PutRNGstate();
  });
  if (!drawn) Rf_error("k_null_matched: out of memory");
  UNPROTECT(1);
  return sets;
}

// A block of profiles' sum per feature, as rowSums(x, na.rm = TRUE) takes
// it (in long double, column after column), and its number of values that
// are neither 0 nor NA: both in one pass, without the logical copy of the
// block that rowSums(x != 0) makes.
extern "C" SEXP k_feature_levels(SEXP x_) {
  const int n = Rf_nrows(x_);
  const int m = Rf_ncols(x_);
  const double* x = REAL(x_);
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(result, 0, Rf_allocVector(REALSXP, n));
  SET_VECTOR_ELT(result, 1, Rf_allocVector(REALSXP, n));
  double* total = REAL(VECTOR_ELT(result, 0));
  double* detected = REAL(VECTOR_ELT(result, 1));
  const bool summed = within_memory([&] {
    std::vector<long double> sum(n, 0.0L);
    std::vector<int> count(n, 0);
    for (int j = 0; j < m; ++j) {
      const double* col = x + static_cast<R_xlen_t>(j) * n;
      for (int i = 0; i < n; ++i) {
        const double v = col[i];
        if (!ISNAN(v)) {
          sum[i] += v;
          count[i] += v != 0;
        }
      }
    }
    for (int i = 0; i < n; ++i) {
      total[i] = static_cast<double>(sum[i]);
      detected[i] = count[i];
    }
  });
  if (!summed) Rf_error("k_feature_levels: out of memory");
  UNPROTECT(1);
  return result;
}
