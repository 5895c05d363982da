// The kernels of Varnolitex_kernels: plain loops on plain buffers behind
// thin .Call glue. Their inputs are checked in R before the call; the glue
// checks only what would make a loop read out of bounds.
#ifndef VARNOLITEX_KERNELS_H
#define VARNOLITEX_KERNELS_H

#include <R.h>
#include <Rinternals.h>

extern "C" {
SEXP k_crc32(SEXP bytes, SEXP crc);
SEXP k_path_kinds(SEXP paths);
SEXP k_effective_uid();
SEXP k_read_regular(SEXP path);
SEXP k_lock_file(SEXP path, SEXP create);
SEXP k_close_fd(SEXP fd);
SEXP k_link_noreplace(SEXP from, SEXP to);
SEXP k_die_with_parent(SEXP parent);
}

#endif
