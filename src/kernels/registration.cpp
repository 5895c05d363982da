#include "kernels.h"

#include <R_ext/Rdynload.h>

static const R_CallMethodDef call_entries[] = {
    {"k_crc32", (DL_FUNC)&k_crc32, 2},
    {"k_path_kinds", (DL_FUNC)&k_path_kinds, 1},
    {"k_effective_uid", (DL_FUNC)&k_effective_uid, 0},
    {"k_read_regular", (DL_FUNC)&k_read_regular, 1},
    {"k_lock_file", (DL_FUNC)&k_lock_file, 2},
    {"k_close_fd", (DL_FUNC)&k_close_fd, 1},
    {"k_link_noreplace", (DL_FUNC)&k_link_noreplace, 2},
    {"k_die_with_parent", (DL_FUNC)&k_die_with_parent, 1},
    {NULL, NULL, 0}};

extern "C" void R_init_Varnolitex_kernels(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
