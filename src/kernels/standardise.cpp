#include "kernels.h"

#include <R_ext/Arith.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Centres and scales per feature (row) across the profiles (columns), read
// where the matrix is: a dense double, integer or logical matrix, or the
// slots of a dgCMatrix. Rows are gathered a block at a time into one buffer,
// so that the memory beyond the matrix is that buffer. The arithmetic is R's
// own: rowMeans() sums in long double; median() averages its two middle
// values with mean(), which sums in long double and then corrects by the
// mean deviation; mad() is 1.4826 times the median of the absolute
// deviations from the median; sd() is the square root of var(), whose mean
// is mean()'s and whose deviations and sum of squares are in long double. A row holding a
// missing, infinite or huge value is marked and left to R.

namespace {

typedef long double ldouble;

// mean() of two values, as R computes it.
double mean_two(double a, double b) {
  ldouble s = static_cast<ldouble>(a) + b;
  s /= 2;
  if (std::isfinite(static_cast<double>(s))) {
    ldouble t = (a - s) + (b - s);
    s += t / 2;
  }
  return static_cast<double>(s);
}

// median() of v[0..m), which it reorders.
double median_of(double* v, int m) {
  const int half = (m + 1) / 2;
  std::nth_element(v, v + half - 1, v + m);
  const double low = v[half - 1];
  if (m % 2 == 1) return low;
  const double high = *std::min_element(v + half, v + m);
  return mean_two(low, high);
}

// R's mean() of a whole row: a long double sum, then the correction.
ldouble mean_of(const double* v, int m) {
  ldouble s = 0;
  for (int j = 0; j < m; j++) s += v[j];
  s /= m;
  if (std::isfinite(static_cast<double>(s))) {
    ldouble t = 0;
    for (int j = 0; j < m; j++) t += (v[j] - s);
    s += t / m;
  }
  return s;
}

void check_interrupt(void*) { R_CheckUserInterrupt(); }
bool interrupted() { return !R_ToplevelExec(check_interrupt, nullptr); }

enum stat { none = 0, mean = 1, median = 2, sd = 3, mad = 4 };

}  // namespace

// `x`: a dense matrix (REALSXP, INTSXP or LGLSXP) or NULL; `sparse`, when
// `x` is NULL, list(p, i, x) of a dgCMatrix; `dims` c(n, m); `stats` the
// integer codes above (1 mean, 2 median, 3 sd, 4 mad); `block` the number
// of values gathered at a time. Returns a list of one double vector per
// statistic, then a logical vector marking rows with a missing or
// infinite value (their statistics are NA).
extern "C" SEXP k_feature_stats(SEXP x, SEXP sparse, SEXP dims, SEXP stats, SEXP block) {
  if (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2 || TYPEOF(stats) != INTSXP ||
      TYPEOF(block) != REALSXP || XLENGTH(block) != 1) {
    Rf_error("k_feature_stats: wrong argument types");
  }
  const int n = INTEGER(dims)[0];
  const int m = INTEGER(dims)[1];
  if (n < 0 || m < 1) Rf_error("k_feature_stats: bad dimensions");
  const int* p = nullptr;
  const int* ri = nullptr;
  const double* rx = nullptr;
  if (x != R_NilValue) {
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) {
      Rf_error("k_feature_stats: x must be double, integer or logical");
    }
    if (XLENGTH(x) != static_cast<R_xlen_t>(n) * m) Rf_error("k_feature_stats: x has the wrong length");
  } else {
    if (TYPEOF(sparse) != VECSXP || XLENGTH(sparse) != 3) Rf_error("k_feature_stats: bad sparse slots");
    SEXP sp = VECTOR_ELT(sparse, 0), si = VECTOR_ELT(sparse, 1), sx = VECTOR_ELT(sparse, 2);
    if (TYPEOF(sp) != INTSXP || TYPEOF(si) != INTSXP || TYPEOF(sx) != REALSXP ||
        XLENGTH(sp) != static_cast<R_xlen_t>(m) + 1 || XLENGTH(si) != XLENGTH(sx)) {
      Rf_error("k_feature_stats: bad sparse slots");
    }
    p = INTEGER(sp);
    ri = INTEGER(si);
    rx = REAL(sx);
    const R_xlen_t nnz = XLENGTH(si);
    if (p[0] != 0 || p[m] != nnz) Rf_error("k_feature_stats: bad sparse slots");
    for (int j = 0; j < m; j++) {
      if (p[j + 1] < p[j]) Rf_error("k_feature_stats: bad sparse slots");
      for (int k = p[j]; k < p[j + 1]; k++) {
        if (ri[k] < 0 || ri[k] >= n || (k > p[j] && ri[k] <= ri[k - 1])) {
          Rf_error("k_feature_stats: bad sparse slots");
        }
      }
    }
  }
  const int k = static_cast<int>(XLENGTH(stats));
  const int* code = INTEGER(stats);
  for (int s = 0; s < k; s++) {
    if (code[s] < mean || code[s] > mad) Rf_error("k_feature_stats: unknown statistic");
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k + 1));
  std::vector<double*> res(k);
  for (int s = 0; s < k; s++) {
    SET_VECTOR_ELT(out, s, Rf_allocVector(REALSXP, n));
    res[s] = REAL(VECTOR_ELT(out, s));
  }
  SET_VECTOR_ELT(out, k, Rf_allocVector(LGLSXP, n));
  int* bad = LOGICAL(VECTOR_ELT(out, k));
  bool stopped = false;
  {
    const double want = std::max(1.0, REAL(block)[0] / m);
    const int rows = static_cast<int>(std::min<double>(std::max(1, n), want));
    std::vector<double> buffer(static_cast<std::size_t>(rows) * m);
    std::vector<double> scratch(m);
    std::vector<int> cursor;
    if (p) cursor.assign(p, p + m);
    for (int r0 = 0; r0 < n && !stopped; r0 += rows) {
      const int r1 = std::min(n, r0 + rows);
      const int height = r1 - r0;
      // Row i of the block at buffer[(i - r0) * m], in column order.
      if (x != R_NilValue && TYPEOF(x) == REALSXP) {
        const double* v = REAL(x);
        for (int j = 0; j < m; j++) {
          const double* col = v + static_cast<R_xlen_t>(j) * n;
          for (int i = r0; i < r1; i++) buffer[static_cast<std::size_t>(i - r0) * m + j] = col[i];
        }
      } else if (x != R_NilValue) {
        const int* v = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
        for (int j = 0; j < m; j++) {
          const int* col = v + static_cast<R_xlen_t>(j) * n;
          for (int i = r0; i < r1; i++) {
            buffer[static_cast<std::size_t>(i - r0) * m + j] =
                col[i] == NA_INTEGER ? NA_REAL : static_cast<double>(col[i]);
          }
        }
      } else {
        std::fill(buffer.begin(), buffer.begin() + static_cast<std::size_t>(height) * m, 0.0);
        for (int j = 0; j < m; j++) {
          int c = cursor[j];
          const int end = p[j + 1];
          while (c < end && ri[c] < r1) {
            buffer[static_cast<std::size_t>(ri[c] - r0) * m + j] = rx[c];
            c++;
          }
          cursor[j] = c;
        }
      }
      for (int i = r0; i < r1; i++) {
        double* row = buffer.data() + static_cast<std::size_t>(i - r0) * m;
        // Values near the largest double could overflow a sum where R's
        // mean() takes another road; those rows go to R too.
        bool finite = true;
        for (int j = 0; j < m && finite; j++) finite = std::fabs(row[j]) <= 1e300;
        bad[i] = !finite;
        if (!finite) {
          for (int s = 0; s < k; s++) res[s][i] = NA_REAL;
          continue;
        }
        // Statistics of the row in column order first, then those that
        // reorder it.
        for (int s = 0; s < k; s++) {
          if (code[s] == mean) {
            ldouble sum = 0;
            for (int j = 0; j < m; j++) sum += row[j];
            res[s][i] = static_cast<double>(sum / m);
          } else if (code[s] == sd) {
            // var() keeps the mean as a double but subtracts it in long double.
            const ldouble centre = static_cast<double>(mean_of(row, m));
            ldouble sum = 0;
            for (int j = 0; j < m; j++) sum += (row[j] - centre) * (row[j] - centre);
            res[s][i] = std::sqrt(static_cast<double>(sum / (m - 1)));
          }
        }
        double centre = 0;
        bool have_median = false;
        for (int s = 0; s < k; s++) {
          if (code[s] != median && code[s] != mad) continue;
          if (!have_median) {
            std::memcpy(scratch.data(), row, sizeof(double) * m);
            centre = median_of(scratch.data(), m);
            have_median = true;
          }
          if (code[s] == median) {
            res[s][i] = centre;
          } else {
            for (int j = 0; j < m; j++) scratch[j] = std::fabs(row[j] - centre);
            res[s][i] = 1.4826 * median_of(scratch.data(), m);
          }
        }
      }
      if (interrupted()) stopped = true;
    }
  }
  UNPROTECT(1);
  if (stopped) Rf_error("interrupted");
  return out;
}
