#ifndef VARNOLITEX_H
#define VARNOLITEX_H

#include <RcppArmadillo.h>

Rcpp::NumericVector wks(const arma::vec& values, const Rcpp::List& sets,
                        const arma::vec& centers, const arma::vec& scales);

namespace varnolitex {

// R's coercion can raise an R error (any warning does under options(warn = 2)).
// Running it under unwind protection lets the native frames unwind, releasing
// what they hold, before R's jump goes on. Types R cannot coerce are passed
// through for the input holder to reject with its own message.
template <int RTYPE>
SEXP coerce_unwinding(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      if (TYPEOF(x) != RTYPE) {
        return Rcpp::unwindProtect([x] { return Rf_coerceVector(x, RTYPE); });
      }
      break;
    default:
      break;
  }
  return x;
}

}  // namespace varnolitex

#endif
