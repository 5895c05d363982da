#include "kernels.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

// A decoder of gzip members, bzip2 streams or xz streams (with their
// padding) one after another, fed compressed bytes and drained of
// decompressed bytes a bounded piece at a time. The libraries check every
// CRC and length; what lies between and after members is checked here.
namespace {

enum Format { GZIP = 1, BZIP2 = 2, XZ = 3 };

// What a call ended on; R turns each into its message.
enum Status { NEED_INPUT = 0, FULL = 1, END = 2, CUT = 3, DAMAGED = 4, JUNK = 5, MEMORY = 6 };

// Where the decoder is: inside a member, just after one, or in the zero
// bytes that may follow the last gzip member.
enum Phase { IN_MEMBER, BETWEEN, PADDING };

// xz files name the dictionary they need; a larger one is refused.
const uint64_t xz_memory_limit = 512u << 20;

struct Decoder {
  int format = 0;
  bool open = false;
  z_stream z;
  bz_stream bz;
  lzma_stream xz = LZMA_STREAM_INIT;
  std::vector<unsigned char> in;
  size_t pos = 0;
  double base = 0;      // file offset of in[0]
  double member = 0;    // file offset where the current member started
  double ended = -1;    // file offset where the last member ended
  Phase phase = IN_MEMBER;
  const char* message = "";
};

void close_library(Decoder* d) {
  if (!d->open) return;
  if (d->format == GZIP) inflateEnd(&d->z);
  if (d->format == BZIP2) BZ2_bzDecompressEnd(&d->bz);
  if (d->format == XZ) lzma_end(&d->xz);
  d->open = false;
}

// 0 on success, else a Status.
int open_library(Decoder* d) {
  int ok = 0;
  if (d->format == GZIP) {
    std::memset(&d->z, 0, sizeof d->z);
    // 16 + MAX_WBITS: gzip members only, with their CRC-32 and length checked.
    ok = inflateInit2(&d->z, 16 + MAX_WBITS) == Z_OK ? 0 : MEMORY;
  } else if (d->format == BZIP2) {
    std::memset(&d->bz, 0, sizeof d->bz);
    ok = BZ2_bzDecompressInit(&d->bz, 0, 0) == BZ_OK ? 0 : MEMORY;
  } else {
    d->xz = LZMA_STREAM_INIT;
    ok = lzma_stream_decoder(&d->xz, xz_memory_limit, LZMA_CONCATENATED) == LZMA_OK ? 0 : MEMORY;
  }
  d->open = ok == 0;
  return ok;
}

void finalize(SEXP ptr) {
  Decoder* d = static_cast<Decoder*>(R_ExternalPtrAddr(ptr));
  if (!d) return;
  close_library(d);
  delete d;
  R_ClearExternalPtr(ptr);
}

// Runs the library over in[pos..] into out[*produced..n). Gives a Status,
// or -1 to go on.
int run_member(Decoder* d, unsigned char* out, size_t n, size_t* produced, bool last) {
  size_t avail = d->in.size() - d->pos;
  unsigned int in_n = static_cast<unsigned int>(std::min<size_t>(avail, UINT_MAX));
  unsigned int out_n = static_cast<unsigned int>(std::min<size_t>(n - *produced, UINT_MAX));
  unsigned char* next_in = d->in.data() + d->pos;
  unsigned char* next_out = out + *produced;
  unsigned int left_in = in_n, left_out = out_n;
  bool member_end = false;
  int status = -1;
  if (d->format == GZIP) {
    d->z.next_in = next_in;
    d->z.avail_in = in_n;
    d->z.next_out = next_out;
    d->z.avail_out = out_n;
    int ret = inflate(&d->z, Z_NO_FLUSH);
    left_in = d->z.avail_in;
    left_out = d->z.avail_out;
    if (ret == Z_STREAM_END) {
      member_end = true;
    } else if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) {
      d->message = d->z.msg ? d->z.msg : "invalid data";
      status = DAMAGED;
    } else if (ret == Z_MEM_ERROR) {
      status = MEMORY;
    }
  } else if (d->format == BZIP2) {
    d->bz.next_in = reinterpret_cast<char*>(next_in);
    d->bz.avail_in = in_n;
    d->bz.next_out = reinterpret_cast<char*>(next_out);
    d->bz.avail_out = out_n;
    int ret = BZ2_bzDecompress(&d->bz);
    left_in = d->bz.avail_in;
    left_out = d->bz.avail_out;
    if (ret == BZ_STREAM_END) {
      member_end = true;
    } else if (ret == BZ_DATA_ERROR) {
      d->message = "a block's or the stream's CRC does not match, or its data are invalid";
      status = DAMAGED;
    } else if (ret == BZ_DATA_ERROR_MAGIC) {
      d->message = "it does not start as a bzip2 stream";
      status = DAMAGED;
    } else if (ret == BZ_MEM_ERROR) {
      status = MEMORY;
    } else if (ret != BZ_OK) {
      d->message = "the library refused the stream";
      status = DAMAGED;
    }
  } else {
    d->xz.next_in = next_in;
    d->xz.avail_in = in_n;
    d->xz.next_out = next_out;
    d->xz.avail_out = out_n;
    // Every byte of the file is in the buffer once `last` is set.
    bool finish = last && in_n == avail;
    lzma_ret ret = lzma_code(&d->xz, finish ? LZMA_FINISH : LZMA_RUN);
    left_in = static_cast<unsigned int>(d->xz.avail_in);
    left_out = static_cast<unsigned int>(d->xz.avail_out);
    if (ret == LZMA_STREAM_END) {
      member_end = true;
    } else if (ret == LZMA_BUF_ERROR) {
      status = finish ? CUT : NEED_INPUT;
    } else if (ret == LZMA_MEMLIMIT_ERROR || ret == LZMA_MEM_ERROR) {
      status = MEMORY;
    } else if (ret == LZMA_FORMAT_ERROR) {
      d->message = "it is not in the xz format";
      status = DAMAGED;
    } else if (ret == LZMA_OPTIONS_ERROR) {
      d->message = "it uses options that liblzma cannot read";
      status = DAMAGED;
    } else if (ret != LZMA_OK) {
      d->message = "compressed data are corrupt";
      status = DAMAGED;
    }
  }
  d->pos += in_n - left_in;
  *produced += out_n - left_out;
  if (status >= 0) return status;
  if (member_end) {
    d->ended = d->base + d->pos;
    // liblzma reads concatenated streams and their padding itself.
    if (d->format == XZ) return END;
    d->phase = BETWEEN;
    return -1;
  }
  if (*produced == n) return FULL;
  // zlib and libbz2 stop only for want of input or of room.
  if (d->format != XZ && left_in == in_n && left_out == out_n && d->pos < d->in.size()) {
    d->message = "the library could not go on";
    return DAMAGED;
  }
  if (d->pos == d->in.size()) {
    if (!last) return NEED_INPUT;
    // xz is finished by its own calls until it reports the end or a cut.
    if (d->format != XZ) return CUT;
  }
  return -1;
}

// After a member: another member, zero padding (gzip only), or the end.
int between_members(Decoder* d, bool last) {
  size_t avail = d->in.size() - d->pos;
  const unsigned char* p = d->in.data() + d->pos;
  if (!avail) return last ? END : NEED_INPUT;
  if (d->format == GZIP && p[0] == 0) {
    d->phase = PADDING;
    return -1;
  }
  static const unsigned char gzip_magic[] = {0x1f, 0x8b};
  static const unsigned char bzip2_magic[] = {'B', 'Z', 'h'};
  const unsigned char* magic = d->format == GZIP ? gzip_magic : bzip2_magic;
  size_t need = d->format == GZIP ? 2 : 4;
  size_t have = std::min(avail, need);
  for (size_t k = 0; k < have && k < (d->format == GZIP ? 2u : 3u); k++) {
    if (p[k] != magic[k]) return JUNK;
  }
  if (d->format == BZIP2 && have == 4 && (p[3] < '1' || p[3] > '9')) return JUNK;
  if (have < need) {
    if (!last) return NEED_INPUT;
    d->member = d->base + d->pos;
    return CUT;
  }
  d->member = d->base + d->pos;
  if (d->format == GZIP) {
    if (inflateReset(&d->z) != Z_OK) return MEMORY;
  } else {
    close_library(d);
    int failed = open_library(d);
    if (failed) return failed;
  }
  d->phase = IN_MEMBER;
  return -1;
}

int zero_padding(Decoder* d, bool last) {
  const unsigned char* p = d->in.data();
  size_t n = d->in.size();
  while (d->pos < n && p[d->pos] == 0) d->pos++;
  if (d->pos < n) return JUNK;
  return last ? END : NEED_INPUT;
}

bool is_decoder(SEXP ptr) {
  return TYPEOF(ptr) == EXTPTRSXP && R_ExternalPtrTag(ptr) == Rf_install("varnolitex_decoder");
}

}  // namespace

extern "C" SEXP k_decoder_new(SEXP format) {
  if (TYPEOF(format) != INTSXP || XLENGTH(format) != 1 || INTEGER(format)[0] < GZIP ||
      INTEGER(format)[0] > XZ) {
    Rf_error("`format` must be 1 (gzip), 2 (bzip2) or 3 (xz)");
  }
  Decoder* d = new Decoder();
  d->format = INTEGER(format)[0];
  if (open_library(d)) {
    delete d;
    Rf_error("the decompression library could not start (out of memory)");
  }
  SEXP ptr = PROTECT(R_MakeExternalPtr(d, Rf_install("varnolitex_decoder"), R_NilValue));
  R_RegisterCFinalizerEx(ptr, finalize, TRUE);
  UNPROTECT(1);
  return ptr;
}

extern "C" SEXP k_decoder_close(SEXP ptr) {
  if (!is_decoder(ptr)) Rf_error("not a decoder");
  finalize(ptr);
  return R_NilValue;
}

// Takes `input` (the next compressed bytes of the file; `last` when there
// are no more) and gives up to `n` decompressed bytes: a list of the bytes,
// c(status, offset where the call stopped, start of the member being read,
// end of the last member ended) and the library's message.
extern "C" SEXP k_decode(SEXP ptr, SEXP input, SEXP last_, SEXP n_) {
  if (!is_decoder(ptr) || TYPEOF(input) != RAWSXP || TYPEOF(last_) != LGLSXP ||
      XLENGTH(last_) != 1 || TYPEOF(n_) != REALSXP || XLENGTH(n_) != 1 || !(REAL(n_)[0] >= 1) ||
      REAL(n_)[0] > 1e9) {
    Rf_error("k_decode() takes a decoder, raw bytes, TRUE or FALSE, and a count of bytes");
  }
  Decoder* d = static_cast<Decoder*>(R_ExternalPtrAddr(ptr));
  if (!d) Rf_error("the decoder is closed");
  const bool last = LOGICAL(last_)[0] == TRUE;
  const size_t n = static_cast<size_t>(REAL(n_)[0]);
  if (d->pos > 0) {
    d->in.erase(d->in.begin(), d->in.begin() + d->pos);
    d->base += d->pos;
    d->pos = 0;
  }
  d->in.insert(d->in.end(), RAW(input), RAW(input) + XLENGTH(input));
  std::vector<unsigned char> out(n);
  size_t produced = 0;
  int status = -1;
  d->message = "";
  while (status < 0) {
    if (d->phase == IN_MEMBER) {
      status = run_member(d, out.data(), n, &produced, last);
    } else if (d->phase == BETWEEN) {
      status = between_members(d, last);
    } else {
      status = zero_padding(d, last);
    }
  }
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP bytes = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(produced));
  SET_VECTOR_ELT(result, 0, bytes);
  if (produced) std::memcpy(RAW(bytes), out.data(), produced);
  SEXP where = Rf_allocVector(REALSXP, 4);
  SET_VECTOR_ELT(result, 1, where);
  REAL(where)[0] = status;
  REAL(where)[1] = d->base + d->pos;
  REAL(where)[2] = d->member;
  REAL(where)[3] = d->ended;
  SET_VECTOR_ELT(result, 2, Rf_mkString(d->message));
  UNPROTECT(1);
  return result;
}
