#include "kernels.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

// CRC-32 as gzip computes it, continued from `crc` (a double holding an
// unsigned 32-bit value) over the bytes of a raw vector.
extern "C" SEXP k_crc32(SEXP bytes, SEXP crc) {
  const Rbyte* p = RAW(bytes);
  R_xlen_t left = XLENGTH(bytes);
  uLong value = static_cast<uLong>(REAL(crc)[0]);
  while (left > 0) {
    // zlib takes lengths as unsigned int.
    const uInt n = static_cast<uInt>(std::min<R_xlen_t>(left, UINT_MAX));
    value = crc32(value, p, n);
    p += n;
    left -= n;
  }
  return Rf_ScalarReal(static_cast<double>(value));
}
