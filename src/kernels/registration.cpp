/*
 * Tells R, as the shared library loads, which native routines .Call may reach.
 */
#include "kernels.h"

#include <R_ext/Rdynload.h>

// The number is the count of arguments .Call checks, 2 for k_set_index(positions, n_features), so
// it must change with the function's signature. The NULL row ends the table and must stay last.
static const R_CallMethodDef call_entries[] = {
    {"k_crc32", (DL_FUNC)&k_crc32, 2},
    {"k_decoder_new", (DL_FUNC)&k_decoder_new, 1},
    {"k_decoder_close", (DL_FUNC)&k_decoder_close, 1},
    {"k_decode", (DL_FUNC)&k_decode, 4},
    {"k_plain_sets", (DL_FUNC)&k_plain_sets, 1},
    {"k_members", (DL_FUNC)&k_members, 2},
    {"k_feature_stats", (DL_FUNC)&k_feature_stats, 5},
    {"k_match_names", (DL_FUNC)&k_match_names, 2},
    {"k_split_positions", (DL_FUNC)&k_split_positions, 3},
    {"k_set_index", (DL_FUNC)&k_set_index, 2},
    {"k_name_hash", (DL_FUNC)&k_name_hash, 2},
    {"k_name_listing", (DL_FUNC)&k_name_listing, 1},
    {"k_null_block", (DL_FUNC)&k_null_block, 13},
    {"k_null_orderings", (DL_FUNC)&k_null_orderings, 3},
    {"k_null_matched", (DL_FUNC)&k_null_matched, 8},
    {"k_feature_levels", (DL_FUNC)&k_feature_levels, 1},
    {"k_tie_walk", (DL_FUNC)&k_tie_walk, 6},
    {"k_tie_orders", (DL_FUNC)&k_tie_orders, 8},
    {"k_path_kinds", (DL_FUNC)&k_path_kinds, 1},
    {"k_effective_uid", (DL_FUNC)&k_effective_uid, 0},
    {"k_read_regular", (DL_FUNC)&k_read_regular, 1},
    {"k_lock_file", (DL_FUNC)&k_lock_file, 2},
    {"k_close_fd", (DL_FUNC)&k_close_fd, 1},
    {"k_link_noreplace", (DL_FUNC)&k_link_noreplace, 2},
    {"k_die_with_parent", (DL_FUNC)&k_die_with_parent, 1},
    {NULL, NULL, 0}};

// R looks this up by name, R_init_ plus the library's name, hence the C linkage.
extern "C" void R_init_Varnolitex_kernels(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  // Symbol lookup in this library now stops at the registered names, so a new kernel needs its row
  // above.
  R_useDynamicSymbols(dll, FALSE);
}
