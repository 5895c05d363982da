#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

// The null's per-profile summary. For each family's k null scores (a column
// of `v`): the median as stats::median() takes it, and the distances from
// it, sorted.
extern "C" SEXP k_null_spread(SEXP v, SEXP k_) {
  const int k = INTEGER(k_)[0];
  const R_xlen_t families = XLENGTH(v) / k;
  const double* values = REAL(v);
  SEXP middle = PROTECT(Rf_allocVector(REALSXP, families));
  SEXP far = PROTECT(Rf_allocVector(REALSXP, XLENGTH(v)));
  double* mid = REAL(middle);
  std::vector<double> column(k);
  const int half = k / 2;
  for (R_xlen_t f = 0; f < families; ++f) {
    const double* in = values + f * k;
    std::copy(in, in + k, column.begin());
    std::sort(column.begin(), column.end());
    const double m = (k % 2) ? column[half] : (column[half - 1] + column[half]) / 2;
    mid[f] = m;
    double* out = REAL(far) + f * k;
    for (int i = 0; i < k; ++i) out[i] = std::fabs(in[i] - m);
    std::sort(out, out + k);
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, middle);
  SET_VECTOR_ELT(out, 1, far);
  UNPROTECT(3);
  return out;
}

// For each term, how many of its family's sorted distances (a column of
// `far`, `family` 0-based) lie below its distance `d`: what
// findInterval(d, far, left.open = TRUE) gives.
extern "C" SEXP k_null_below(SEXP far, SEXP k_, SEXP family, SEXP d) {
  const int k = INTEGER(k_)[0];
  const R_xlen_t families = XLENGTH(far) / k;
  const double* sorted = REAL(far);
  const int* fam = INTEGER(family);
  const double* distance = REAL(d);
  const R_xlen_t terms = XLENGTH(family);
  for (R_xlen_t t = 0; t < terms; ++t) {
    if (fam[t] < 0 || fam[t] >= families) Rf_error("k_null_below: family out of range");
  }
  SEXP below = PROTECT(Rf_allocVector(INTSXP, terms));
  int* count = INTEGER(below);
  for (R_xlen_t t = 0; t < terms; ++t) {
    const double* start = sorted + static_cast<R_xlen_t>(fam[t]) * k;
    count[t] = static_cast<int>(std::lower_bound(start, start + k, distance[t]) - start);
    if ((t & 0xFFFF) == 0xFFFF) R_CheckUserInterrupt();
  }
  UNPROTECT(1);
  return below;
}
