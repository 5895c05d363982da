#include "kernels.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

// Set matching: members to 0-based positions among the features, unmatched
// members dropped and repeats within a set removed (first occurrence kept).
// Names are matched by their CHARSXP (R keeps one per string and encoding),
// which is what match() compares when no string is marked with an encoding
// or all non-ASCII ones share one; R asks k_set_encodings() first, and
// otherwise matches with match() itself and hands the positions to
// k_split_positions().

namespace {

// Open addressing over string pointers; -1 marks an empty slot.
struct name_table {
  std::vector<const void*> key;
  std::vector<int> at;
  std::size_t mask = 0;

  explicit name_table(R_xlen_t n) {
    std::size_t size = 16;
    while (size < static_cast<std::size_t>(n) * 2) size <<= 1;
    key.assign(size, nullptr);
    at.assign(size, -1);
    mask = size - 1;
  }
  std::size_t slot(const void* p) const {
    std::uint64_t h = reinterpret_cast<std::uintptr_t>(p) >> 3;
    h *= 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h >> 32) & mask;
  }
  // The position already held for `p`, or -1 after inserting `i`.
  int insert(const void* p, int i) {
    std::size_t s = slot(p);
    while (at[s] >= 0) {
      if (key[s] == p) return at[s];
      s = (s + 1) & mask;
    }
    key[s] = p;
    at[s] = i;
    return -1;
  }
  int find(const void* p) const {
    std::size_t s = slot(p);
    while (at[s] >= 0) {
      if (key[s] == p) return at[s];
      s = (s + 1) & mask;
    }
    return -1;
  }
};

// An interrupt is looked for without leaving the loop's frame, so that its
// vectors are freed before R is told.
void check_interrupt(void*) { R_CheckUserInterrupt(); }
bool interrupted() { return !R_ToplevelExec(check_interrupt, nullptr); }

bool comparable(SEXP s) { return s != NA_STRING && CHAR(s)[0] != '\0'; }

// A string's marked encoding as a bit: 2 UTF-8, 4 latin1, 8 bytes; 0 for
// an unmarked one (ASCII or native).
int marked_bit(SEXP s) {
  switch (Rf_getCharCE(s)) {
    case CE_UTF8: return 2;
    case CE_LATIN1: return 4;
    case CE_BYTES: return 8;
    default: return 0;
  }
}

bool non_ascii(SEXP s) {
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(CHAR(s)); *c; c++) {
    if (*c > 127) return true;
  }
  return false;
}

// Calls `f` on every string of `features` and of the character sets.
template <typename F>
void each_string(SEXP sets, SEXP features, F f) {
  const R_xlen_t n = XLENGTH(features);
  for (R_xlen_t i = 0; i < n; i++) f(STRING_ELT(features, i));
  const R_xlen_t k = XLENGTH(sets);
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP s = VECTOR_ELT(sets, i);
    if (TYPEOF(s) != STRSXP) continue;
    const R_xlen_t len = XLENGTH(s);
    for (R_xlen_t j = 0; j < len; j++) f(STRING_ELT(s, j));
  }
}

// Builds each set's kept positions from a lookup of member j of set i,
// giving a 0-based position or -1; `found` counts the members that matched,
// repeats included; R_NilValue when interrupted. Repeats are found with one stamp per feature, or, when
// the features far outnumber the members (positions into a huge `x`), with a
// hash set per set.
template <typename Lookup>
SEXP split_sets(R_xlen_t k, const double* size, int n, Lookup lookup) {
  if (k > INT_MAX) Rf_error("split_sets: too many sets");
  double total = 0;
  for (R_xlen_t i = 0; i < k; i++) total += size[i];
  const bool stamped = n <= (1 << 20) || static_cast<double>(n) <= 4 * total;
  std::vector<int> stamp(stamped ? static_cast<std::size_t>(n) : 0, -1);
  std::unordered_set<int> seen;
  std::vector<int> kept;
  double found = 0;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
  R_xlen_t done = 0;
  for (R_xlen_t i = 0; i < k; i++) {
    const R_xlen_t len = static_cast<R_xlen_t>(size[i]);
    const int id = static_cast<int>(i);
    kept.clear();
    if (!stamped) seen.clear();
    for (R_xlen_t j = 0; j < len; j++) {
      const int p = lookup(i, j);
      if (p < 0) continue;
      found++;
      if (stamped) {
        if (stamp[p] == id) continue;
        stamp[p] = id;
      } else if (!seen.insert(p).second) {
        continue;
      }
      kept.push_back(p);
    }
    SEXP positions = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(kept.size()));
    SET_VECTOR_ELT(out, i, positions);
    if (!kept.empty()) std::memcpy(INTEGER(positions), kept.data(), kept.size() * sizeof(int));
    done += len;
    if (done > (1 << 22)) {
      done = 0;
      if (interrupted()) {
        UNPROTECT(1);
        return R_NilValue;
      }
    }
  }
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(result, 0, out);
  SET_VECTOR_ELT(result, 1, Rf_ScalarReal(found));
  UNPROTECT(2);
  return result;
}

}  // namespace

namespace {

// The kinds of encoding among the strings of `features` and of the
// character sets of `sets`, as bits: 2 UTF-8, 4 latin1, 8 bytes, and, when
// any string is marked, 1 for an unmarked one that is not ASCII.
int set_encodings(SEXP sets, SEXP features) {
  int bits = 0;
  each_string(sets, features, [&](SEXP s) { bits |= marked_bit(s); });
  // Unmarked strings only matter beside marked ones, rarely.
  if (bits) {
    each_string(sets, features, [&](SEXP s) {
      if (s != NA_STRING && !marked_bit(s) && non_ascii(s)) bits |= 1;
    });
  }
  return bits;
}

// Whether a feature name starts with "ENS" or holds "_", as accession ids
// with versions do: only then are versions looked for.
bool accession_like(const SEXP* f, R_xlen_t n) {
  for (R_xlen_t i = 0; i < n; i++) {
    if (f[i] == NA_STRING) continue;
    const char* c = CHAR(f[i]);
    if (std::strncmp(c, "ENS", 3) == 0 || std::strchr(c, '_')) return true;
  }
  return false;
}

}  // namespace

// Whether `sets` is a plain named list of names, as nearly always given:
// every element a character vector without attributes, and the names
// present, not NA, not "" and distinct. Names in mixed encodings, which
// duplicated() would translate, are left to R (FALSE).
extern "C" SEXP k_plain_sets(SEXP sets) {
  if (TYPEOF(sets) != VECSXP) return Rf_ScalarLogical(FALSE);
  const R_xlen_t k = XLENGTH(sets);
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP s = VECTOR_ELT(sets, i);
    if (TYPEOF(s) != STRSXP || ATTRIB(s) != R_NilValue) return Rf_ScalarLogical(FALSE);
  }
  SEXP names = Rf_getAttrib(sets, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || XLENGTH(names) != k || k > INT_MAX) return Rf_ScalarLogical(FALSE);
  const SEXP* nm = STRING_PTR_RO(names);
  int bits = 0;
  for (R_xlen_t i = 0; i < k; i++) {
    if (!comparable(nm[i])) return Rf_ScalarLogical(FALSE);
    bits |= marked_bit(nm[i]);
  }
  if (bits) return Rf_ScalarLogical(FALSE);
  name_table table(k);
  for (R_xlen_t i = 0; i < k; i++) {
    if (table.insert(nm[i], static_cast<int>(i)) >= 0) return Rf_ScalarLogical(FALSE);
  }
  return Rf_ScalarLogical(TRUE);
}

// Sets of names matched to `features`: list(positions, found, duplicate,
// accession), where `positions` is named as `sets` and carries the attribute
// "members" = c(given, matched), and `duplicate` is the 1-based row of the first feature name
// that repeats an earlier one (NA and "" aside), or 0, and `accession` says
// whether versions need looking for. When the strings' encodings are mixed,
// which match() would translate, `positions` is NULL and the rest is unset.
extern "C" SEXP k_match_names(SEXP sets, SEXP features) {
  if (TYPEOF(sets) != VECSXP || TYPEOF(features) != STRSXP) {
    Rf_error("k_match_names: sets must be a list and features character");
  }
  const R_xlen_t k = XLENGTH(sets);
  for (R_xlen_t i = 0; i < k; i++) {
    if (TYPEOF(VECTOR_ELT(sets, i)) != STRSXP) Rf_error("k_match_names: set %d is not character", (int)(i + 1));
  }
  const R_xlen_t n = XLENGTH(features);
  if (n > INT_MAX) Rf_error("k_match_names: too many features");
  const int bits = set_encodings(sets, features);
  if (bits & (bits - 1)) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    UNPROTECT(1);
    return out;
  }
  SEXP out = R_NilValue;
  {
  const SEXP* f = STRING_PTR_RO(features);
  name_table table(n);
  int duplicate = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    if (!comparable(f[i])) continue;
    if (table.insert(f[i], static_cast<int>(i)) >= 0 && !duplicate) duplicate = static_cast<int>(i + 1);
  }
  std::vector<double> size(static_cast<std::size_t>(k));
  std::vector<const SEXP*> member(static_cast<std::size_t>(k));
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP s = VECTOR_ELT(sets, i);
    size[i] = static_cast<double>(XLENGTH(s));
    member[i] = STRING_PTR_RO(s);
  }
  SEXP result = PROTECT(split_sets(k, size.data(), static_cast<int>(n), [&](R_xlen_t i, R_xlen_t j) {
    const SEXP m = member[i][j];
    return comparable(m) ? table.find(m) : -1;
  }));
  if (result != R_NilValue) {
    // The positions carry the sets' names and the attribute "members":
    // c(given, matched), as matching in R sets them.
    SEXP positions = VECTOR_ELT(result, 0);
    Rf_setAttrib(positions, R_NamesSymbol, Rf_getAttrib(sets, R_NamesSymbol));
    double given = 0;
    for (R_xlen_t i = 0; i < k; i++) given += size[i];
    SEXP members = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(members)[0] = given;
    REAL(members)[1] = REAL(VECTOR_ELT(result, 1))[0];
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(labels, 0, Rf_mkChar("given"));
    SET_STRING_ELT(labels, 1, Rf_mkChar("matched"));
    Rf_setAttrib(members, R_NamesSymbol, labels);
    Rf_setAttrib(positions, Rf_install("members"), members);
    UNPROTECT(2);
    out = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(out, 0, positions);
    SET_VECTOR_ELT(out, 1, VECTOR_ELT(result, 1));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(duplicate));
    SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(accession_like(f, n)));
    UNPROTECT(1);
  }
  UNPROTECT(1);
  }
  if (out == R_NilValue) Rf_error("interrupted");
  return out;
}

// Sets given as 1-based positions in 1..n or NA, one run of `size[i]` per
// set in `at`: list(positions, found).
extern "C" SEXP k_split_positions(SEXP at, SEXP size, SEXP n_features) {
  if (TYPEOF(at) != INTSXP || TYPEOF(size) != REALSXP || TYPEOF(n_features) != INTSXP) {
    Rf_error("k_split_positions: wrong argument types");
  }
  const int n = INTEGER(n_features)[0];
  const R_xlen_t k = XLENGTH(size);
  const double* sz = REAL(size);
  double total = 0;
  for (R_xlen_t i = 0; i < k; i++) total += sz[i];
  if (total != static_cast<double>(XLENGTH(at))) Rf_error("k_split_positions: sizes do not add up");
  const int* p = INTEGER(at);
  const R_xlen_t len = XLENGTH(at);
  for (R_xlen_t i = 0; i < len; i++) {
    if (p[i] != NA_INTEGER && (p[i] < 1 || p[i] > n)) Rf_error("k_split_positions: position out of range");
  }
  R_xlen_t start = 0;
  R_xlen_t current = -1;
  R_xlen_t offset = 0;
  SEXP out = split_sets(k, sz, n, [&](R_xlen_t i, R_xlen_t j) {
    if (i != current) {
      // Sets are read in order; an empty one is never asked for.
      while (current < i) {
        if (current >= 0) start += static_cast<R_xlen_t>(sz[current]);
        current++;
      }
      offset = start;
    }
    const int v = p[offset + j];
    return v == NA_INTEGER ? -1 : v - 1;
  });
  if (out == R_NilValue) Rf_error("interrupted");
  return out;
}

// Each set's 0-based positions as the features there (`features`
// character) or as 1-based rows (`features` NULL), named as `positions`.
extern "C" SEXP k_members(SEXP positions, SEXP features) {
  if (TYPEOF(positions) != VECSXP || (features != R_NilValue && TYPEOF(features) != STRSXP)) {
    Rf_error("k_members: wrong argument types");
  }
  const bool named = features != R_NilValue;
  const R_xlen_t n = named ? XLENGTH(features) : INT_MAX;
  const R_xlen_t k = XLENGTH(positions);
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP p = VECTOR_ELT(positions, i);
    if (TYPEOF(p) != INTSXP) Rf_error("k_members: positions must be integer");
    const int* v = INTEGER(p);
    for (R_xlen_t j = 0; j < XLENGTH(p); j++) {
      if (v[j] < 0 || v[j] >= n) Rf_error("k_members: position out of range");
    }
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, k));
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP p = VECTOR_ELT(positions, i);
    const int* v = INTEGER(p);
    const R_xlen_t len = XLENGTH(p);
    SEXP m = Rf_allocVector(named ? STRSXP : INTSXP, len);
    SET_VECTOR_ELT(out, i, m);
    if (named) {
      for (R_xlen_t j = 0; j < len; j++) SET_STRING_ELT(m, j, STRING_ELT(features, v[j]));
    } else {
      int* w = INTEGER(m);
      for (R_xlen_t j = 0; j < len; j++) w[j] = v[j] + 1;
    }
  }
  Rf_setAttrib(out, R_NamesSymbol, Rf_getAttrib(positions, R_NamesSymbol));
  UNPROTECT(1);
  return out;
}

// The sets' members as the tie walk reads them: positions from 0 set after
// set (`flat`), where each set starts (`start`), and the same grouped by
// feature (`by_feature[feature_from[p] ..]` are the sets holding feature p,
// in ascending order): a counting sort, one pass each way.
extern "C" SEXP k_set_index(SEXP positions, SEXP n_features) {
  if (TYPEOF(positions) != VECSXP || TYPEOF(n_features) != INTSXP ||
      XLENGTH(n_features) != 1 || INTEGER(n_features)[0] < 0) {
    Rf_error("k_set_index: wrong argument types");
  }
  const int n = INTEGER(n_features)[0];
  const R_xlen_t k = XLENGTH(positions);
  R_xlen_t total = 0;
  for (R_xlen_t i = 0; i < k; i++) {
    SEXP p = VECTOR_ELT(positions, i);
    if (TYPEOF(p) != INTSXP) Rf_error("k_set_index: positions must be integer");
    const int* v = INTEGER(p);
    for (R_xlen_t j = 0; j < XLENGTH(p); j++) {
      if (v[j] < 0 || v[j] >= n) Rf_error("k_set_index: position out of range");
    }
    total += XLENGTH(p);
  }
  if (total > INT_MAX || k >= INT_MAX) Rf_error("k_set_index: too many members");
  SEXP flat = PROTECT(Rf_allocVector(INTSXP, total));
  SEXP start = PROTECT(Rf_allocVector(INTSXP, k + 1));
  SEXP by_feature = PROTECT(Rf_allocVector(INTSXP, total));
  SEXP feature_from = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n) + 1));
  int* f = INTEGER(flat);
  int* s = INTEGER(start);
  int* from = INTEGER(feature_from);
  std::memset(from, 0, (static_cast<std::size_t>(n) + 1) * sizeof(int));
  int at = 0;
  for (R_xlen_t i = 0; i < k; i++) {
    s[i] = at;
    SEXP p = VECTOR_ELT(positions, i);
    const int* v = INTEGER(p);
    for (R_xlen_t j = 0; j < XLENGTH(p); j++) {
      f[at++] = v[j];
      from[v[j] + 1]++;
    }
  }
  s[k] = at;
  for (int p = 0; p < n; p++) from[p + 1] += from[p];
  // Filled set by set, so each feature's sets ascend; `next` walks each
  // feature's slots (an R vector, so that a failed allocation leaks nothing).
  SEXP next_slot = PROTECT(Rf_allocVector(INTSXP, n > 0 ? n : 1));
  int* next = INTEGER(next_slot);
  std::memcpy(next, from, static_cast<std::size_t>(n) * sizeof(int));
  int* by = INTEGER(by_feature);
  for (R_xlen_t i = 0; i < k; i++) {
    for (int j = s[i]; j < s[i + 1]; j++) by[next[f[j]]++] = static_cast<int>(i);
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(out, 0, flat);
  SET_VECTOR_ELT(out, 1, start);
  SET_VECTOR_ELT(out, 2, by_feature);
  SET_VECTOR_ELT(out, 3, feature_from);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(names, 0, Rf_mkChar("flat"));
  SET_STRING_ELT(names, 1, Rf_mkChar("start"));
  SET_STRING_ELT(names, 2, Rf_mkChar("by_feature"));
  SET_STRING_ELT(names, 3, Rf_mkChar("feature_from"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(7);
  return out;
}
