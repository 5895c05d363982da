#include "kernels.h"

#include <algorithm>
#include <cstdint>
#include <climits>
#include <cstring>

// A 32-bit hash of each name's bytes: FNV-1a from a seeded start, then a
// final mix (the keys that order tied features by name). R hands over the
// names in UTF-8, NA as "".

namespace {

uint32_t mix32(uint32_t h) {
  h = (h ^ (h >> 16)) * 2246822507u;
  h = (h ^ (h >> 13)) * 3266489909u;
  return h ^ (h >> 16);
}

uint32_t name_key(SEXP name, uint32_t start) {
  uint32_t h = start;
  uint32_t len = 0;
  if (name != NA_STRING) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(CHAR(name));
    len = static_cast<uint32_t>(LENGTH(name));
    for (uint32_t j = 0; j < len; j++) h = (h ^ b[j]) * 16777619u;
  }
  return mix32(h ^ len);
}

}  // namespace

extern "C" SEXP k_name_hash(SEXP names, SEXP seed) {
  if (TYPEOF(names) != STRSXP || TYPEOF(seed) != REALSXP || XLENGTH(seed) != 1) {
    Rf_error("k_name_hash: wrong argument types");
  }
  const double s = REAL(seed)[0];
  if (!(s >= 0 && s < 4294967296.0) || s != static_cast<double>(static_cast<uint64_t>(s))) {
    Rf_error("k_name_hash: the seed must be a whole number in [0, 2^32)");
  }
  const R_xlen_t n = XLENGTH(names);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double* key = REAL(out);
  const uint32_t start = mix32(2166136261u ^ static_cast<uint32_t>(s));
  for (R_xlen_t i = 0; i < n; i++) key[i] = static_cast<double>(name_key(STRING_ELT(names, i), start));
  UNPROTECT(1);
  return out;
}

// The features listed by their key from seed 0, then by name in byte order
// (NA last), then by row: what order(key, names, method = "radix") gives.
// Also how many keys lie below 2^31. Positions from 0.
extern "C" SEXP k_name_listing(SEXP names) {
  if (TYPEOF(names) != STRSXP || XLENGTH(names) > INT_MAX) {
    Rf_error("k_name_listing: wrong argument types");
  }
  const int n = static_cast<int>(XLENGTH(names));
  SEXP listed = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP keys = PROTECT(Rf_allocVector(INTSXP, n));
  uint32_t* key = reinterpret_cast<uint32_t*>(INTEGER(keys));
  int* o = INTEGER(listed);
  const uint32_t start = mix32(2166136261u);
  int upper = 0;
  for (int i = 0; i < n; i++) {
    key[i] = name_key(STRING_ELT(names, i), start);
    upper += key[i] < 2147483648u;
    o[i] = i;
  }
  std::sort(o, o + n, [key, names](int a, int b) {
    if (key[a] != key[b]) return key[a] < key[b];
    SEXP x = STRING_ELT(names, a);
    SEXP y = STRING_ELT(names, b);
    if (x != y) {
      if (x == NA_STRING) return false;
      if (y == NA_STRING) return true;
      const int c = std::strcmp(CHAR(x), CHAR(y));
      if (c != 0) return c < 0;
    }
    return a < b;
  });
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, listed);
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(upper));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(labels, 0, Rf_mkChar("listed"));
  SET_STRING_ELT(labels, 1, Rf_mkChar("upper"));
  Rf_setAttrib(out, R_NamesSymbol, labels);
  UNPROTECT(4);
  return out;
}
