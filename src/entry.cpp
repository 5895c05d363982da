// The entry routine and its registration. Written by hand rather than
// generated so that every coercion of a numeric argument runs under unwind
// protection; otherwise it is what Rcpp's attributes would generate.
#include "varnolitex.h"

#include <string>

namespace {

// Ranks are signed 32-bit integers, and the column's row count would wrap at
// 2^32, so longer profiles are refused before anything is converted.
SEXP as_profile_column(SEXP x, const char* name) {
  const R_xlen_t n = Rf_xlength(x);
  if (Rf_isVectorAtomic(x) && n > R_xlen_t(INT_MAX)) {
    throw std::length_error("`" + std::string(name) + "` has " + std::to_string(n) +
                            " elements; at most 2147483647 features are supported");
  }
  return varnolitex::coerce_unwinding<REALSXP>(x);
}

}  // namespace

RcppExport SEXP _Varnolitex_wks(SEXP valuesSEXP, SEXP setsSEXP, SEXP centersSEXP, SEXP scalesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter< const arma::vec& >::type values(as_profile_column(valuesSEXP, "values"));
    Rcpp::traits::input_parameter< const Rcpp::List& >::type sets(setsSEXP);
    Rcpp::traits::input_parameter< const arma::vec& >::type centers(as_profile_column(centersSEXP, "centers"));
    Rcpp::traits::input_parameter< const arma::vec& >::type scales(as_profile_column(scalesSEXP, "scales"));
    rcpp_result_gen = Rcpp::wrap(wks(values, sets, centers, scales));
    return rcpp_result_gen;
END_RCPP
}

static const R_CallMethodDef CallEntries[] = {
    {"_Varnolitex_wks", (DL_FUNC) &_Varnolitex_wks, 4},
    {NULL, NULL, 0}
};

RcppExport void R_init_Varnolitex(DllInfo *dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
