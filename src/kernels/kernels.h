// The kernels of Varnolitex_kernels: plain loops on plain buffers behind
// thin .Call glue. Their inputs are checked in R before the call; the glue
// checks only what would make a loop read out of bounds.
#ifndef VARNOLITEX_KERNELS_H
#define VARNOLITEX_KERNELS_H

#include <R.h>
#include <Rinternals.h>

extern "C" {
SEXP k_crc32(SEXP bytes, SEXP crc);
SEXP k_decoder_new(SEXP format);
SEXP k_decoder_close(SEXP ptr);
SEXP k_decode(SEXP ptr, SEXP input, SEXP last, SEXP n);
SEXP k_plain_sets(SEXP sets);
SEXP k_members(SEXP positions, SEXP features);
SEXP k_feature_stats(SEXP x, SEXP sparse, SEXP dims, SEXP stats, SEXP block);
SEXP k_match_names(SEXP sets, SEXP features);
SEXP k_split_positions(SEXP at, SEXP size, SEXP n_features);
SEXP k_set_index(SEXP positions, SEXP n_features);
SEXP k_name_hash(SEXP names, SEXP seed);
SEXP k_name_listing(SEXP names);
SEXP k_null_block(SEXP out, SEXP first, SEXP scores, SEXP k, SEXP columns, SEXP a, SEXP b,
                  SEXP shift, SEXP family, SEXP weight, SEXP exact, SEXP used,
                  SEXP used_family);
SEXP k_null_orderings(SEXP candidates, SEXP k, SEXP grid);
SEXP k_feature_levels(SEXP x);
SEXP k_null_matched(SEXP pool, SEXP pool_from, SEXP size, SEXP k, SEXP entry_bins,
                    SEXP entry_from, SEXP by_bin, SEXP bin_from);
SEXP k_tie_walk(SEXP values, SEXP centers, SEXP scales, SEXP members, SEXP mode, SEXP what);
SEXP k_tie_orders(SEXP values, SEXP centers, SEXP scales, SEXP listed, SEXP upper, SEXP flat,
                  SEXP start, SEXP what);
SEXP k_path_kinds(SEXP paths);
SEXP k_effective_uid();
SEXP k_read_regular(SEXP path);
SEXP k_lock_file(SEXP path, SEXP create);
SEXP k_close_fd(SEXP fd);
SEXP k_link_noreplace(SEXP from, SEXP to);
SEXP k_die_with_parent(SEXP parent);
}

#endif
