#include "kernels.h"

#include <R_ext/Rdynload.h>

static const R_CallMethodDef call_entries[] = {
    {"k_crc32", (DL_FUNC)&k_crc32, 2},
    {"k_tie_walk", (DL_FUNC)&k_tie_walk, 6},
    {NULL, NULL, 0}};

extern "C" void R_init_Varnolitex_kernels(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
