// The kernels of Varnolitex_kernels: plain loops on plain buffers behind
// thin .Call glue. Their inputs are checked in R before the call; the glue
// checks only what would make a loop read out of bounds.
#ifndef VARNOLITEX_KERNELS_H
#define VARNOLITEX_KERNELS_H

#include <R.h>
#include <Rinternals.h>

extern "C" {
SEXP k_crc32(SEXP bytes, SEXP crc);
SEXP k_null_spread(SEXP v, SEXP k);
SEXP k_null_below(SEXP far, SEXP k, SEXP family, SEXP d);
}

#endif
