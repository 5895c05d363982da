#include "kernels.h"

#include <R_ext/Utils.h>

#if defined(__SSE2__) && !defined(VARNOLITEX_WALK_SCALAR)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

// The walk through the tie runs of one profile for all sets: "expected"
// (the mean walk over all orders of tied features) and "average" (tied
// features share one place); "orders", the routine's walk on four orders
// of the largest tie run, is at the end of the file. Runs are numbered from the top of the walk;
// run d holds the centred ranks low..high and each member in it weighs
// their mean absolute value. Weights are half whole numbers summed exactly,
// but for the run whose ranks run from below 0 to above it, whose weight
// counts from that run on. Every value is reached by the same double
// operations as the plain-R walk the tests hold, so the two agree bit for
// bit.
//
// Buffers come from R_alloc, so that an interrupt unwinds past them safely.

namespace {

struct Runs {
  int n = 0;
  int k = 0;               // runs
  int* of = nullptr;       // run of each feature
  int* order = nullptr;    // the features in ascending order of value
  int* size = nullptr;     // places in each run
  int* start = nullptr;    // places above each run
  double* high = nullptr;  // the run's highest centred rank
  double* twice = nullptr; // twice a member's weight, a whole number
  int largest = -1;
  int straddle = -1;       // -1 when no run straddles rank 0
  uint64_t* bits = nullptr;  // a bitmap of the runs and a count per
  int* count = nullptr;      // run, cleared after each set
  double straddle_sum = 0; // sum of |rank| over the straddling run
};

// Sum of |rank| over the ranks 0..x (x >= 0) or, negated, over x + 1..0
// (x < 0): whole numbers, exact.
inline double up_to(double x) { return x * (x + 1) / 2 * (x >= 0 ? 1.0 : -1.0); }

// Doubles as unsigned keys in the same order; -0 is 0 (they are equal).
inline uint64_t sort_key(double z) {
  if (z == 0) z = 0;
  uint64_t u;
  std::memcpy(&u, &z, sizeof u);
  return (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
}

// Below this many keys a profile is sorted by comparison, with no value set
// aside: the setting aside changes only the speed, never the order.
constexpr int small_sort = 256;

// Sorts `key` ascending, carrying `idx` along (least significant byte
// first; a byte that all keys share is skipped). The sorted keys and their
// order end in `key` and `idx`.
void radix_sort(uint64_t* key, int* idx, int n) {
  if (n < 2) return;
  if (n < small_sort) {
    // Few keys: a comparison sort on (key, position) is faster than eight
    // passes over 256 counters, and gives the same stable order.
    int* at = (int*)R_alloc(n, sizeof(int));
    for (int i = 0; i < n; i++) at[i] = i;
    std::sort(at, at + n, [key](int a, int b) { return key[a] < key[b] || (key[a] == key[b] && a < b); });
    uint64_t* key2 = (uint64_t*)R_alloc(n, sizeof(uint64_t));
    int* idx2 = (int*)R_alloc(n, sizeof(int));
    for (int i = 0; i < n; i++) {
      key2[i] = key[at[i]];
      idx2[i] = idx[at[i]];
    }
    std::memcpy(key, key2, n * sizeof(uint64_t));
    std::memcpy(idx, idx2, n * sizeof(int));
    return;
  }
  uint64_t* key_in = key;
  int* idx_in = idx;
  uint64_t* key2 = (uint64_t*)R_alloc(n, sizeof(uint64_t));
  int* idx2 = (int*)R_alloc(n, sizeof(int));
  int count[8][256];
  std::memset(count, 0, sizeof count);
  for (int i = 0; i < n; i++) {
    const uint64_t u = key[i];
    for (int b = 0; b < 8; b++) count[b][(u >> (8 * b)) & 255]++;
  }
  for (int b = 0; b < 8; b++) {
    int* c = count[b];
    if (c[(key[0] >> (8 * b)) & 255] == n) continue;
    int at = 0;
    for (int v = 0; v < 256; v++) {
      const int here = c[v];
      c[v] = at;
      at += here;
    }
    for (int i = 0; i < n; i++) {
      const int to = c[(key[i] >> (8 * b)) & 255]++;
      key2[to] = key[i];
      idx2[to] = idx[i];
    }
    std::swap(key, key2);
    std::swap(idx, idx2);
  }
  if (key != key_in) {
    std::memcpy(key_in, key, n * sizeof(uint64_t));
    std::memcpy(idx_in, idx, n * sizeof(int));
  }
}

// The keys in ascending order (`sorted`) and their positions (`o`), ties in
// position order: a value frequent in a sample (the zeros, on single-cell
// data) is set aside, the others sorted, and its positions put back where
// the value belongs. `spare` holds n ints.
void rank_keys(const uint64_t* key, int n, int* o, uint64_t* sorted, int* spare) {
  const int probes = n < small_sort ? 0 : std::min(n, 64);
  uint64_t frequent = 0;
  int most = 0;
  for (int i = 0; i < probes; i++) {
    const uint64_t u = key[static_cast<int64_t>(i) * n / probes];
    int times = 0;
    for (int j = 0; j < probes; j++) times += key[static_cast<int64_t>(j) * n / probes] == u;
    if (times > most) {
      most = times;
      frequent = u;
    }
  }
  const bool aside = most * 8 >= probes && probes >= 16;
  int rest = 0;
  int times = 0;
  for (int i = 0; i < n; i++) {
    if (aside && key[i] == frequent) {
      spare[times++] = i;
    } else {
      sorted[rest] = key[i];
      o[rest++] = i;
    }
  }
  radix_sort(sorted, o, rest);
  if (times > 0) {
    const int below = static_cast<int>(std::lower_bound(sorted, sorted + rest, frequent) - sorted);
    std::memmove(o + below + times, o + below, (rest - below) * sizeof(int));
    std::memmove(sorted + below + times, sorted + below, (rest - below) * sizeof(uint64_t));
    std::memcpy(o + below, spare, times * sizeof(int));
    std::fill(sorted + below, sorted + below + times, frequent);
  }
}

// Standardises the values and cuts them into runs: 1 when some are tied,
// 0 when no two are equal, -1 at a NaN.
int tie_runs(const double* v, const double* c, const double* sc, int n, Runs& B) {
  B.n = n;
  uint64_t* key = (uint64_t*)R_alloc(n, sizeof(uint64_t));
  for (int i = 0; i < n; i++) {
    const double z = (v[i] - c[i]) / sc[i];
    if (std::isnan(z)) return -1;
    key[i] = sort_key(z);
  }
  int* o = (int*)R_alloc(n, sizeof(int));
  uint64_t* sorted = (uint64_t*)R_alloc(n, sizeof(uint64_t));
  rank_keys(key, n, o, sorted, (int*)R_alloc(n, sizeof(int)));
  int k = 1;
  for (int i = 1; i < n; i++) k += sorted[i] != sorted[i - 1];
  if (k == n) return 0;
  B.k = k;
  B.order = o;
  B.of = (int*)R_alloc(n, sizeof(int));
  B.size = (int*)R_alloc(k, sizeof(int));
  B.start = (int*)R_alloc(k, sizeof(int));
  B.high = (double*)R_alloc(k, sizeof(double));
  B.twice = (double*)R_alloc(k, sizeof(double));
  B.bits = (uint64_t*)R_alloc(k / 64 + 1, sizeof(uint64_t));
  std::fill(B.bits, B.bits + k / 64 + 1, uint64_t(0));
  B.count = (int*)R_alloc(k, sizeof(int));
  std::fill(B.count, B.count + k, 0);
  const int middle = (n - 1) / 2;
  int first = 0;
  int d = k - 1;
  for (int i = 1; i <= n; i++) {
    if (i < n && sorted[i] == sorted[i - 1]) continue;
    const int t = i - first;
    const double low = static_cast<double>(first - middle);
    const double high = low + t - 1;
    for (int j = first; j < i; j++) B.of[o[j]] = d;
    B.size[d] = t;
    B.start[d] = n - i;
    B.high[d] = high;
    B.twice[d] = std::fabs(low + high);
    if (low < 0 && high > 0) {
      B.straddle = d;
      B.straddle_sum = (-low) * (1 - low) / 2 + high * (high + 1) / 2;
      B.twice[d] = 0;
    }
    first = i;
    d--;
  }
  B.largest = 0;
  for (int j = 1; j < k; j++) {
    if (B.size[j] > B.size[B.largest]) B.largest = j;
  }
  return 1;
}

// Sorts w whole numbers below n ascending (run numbers, depths): by
// insertion when at most `few`, else by bytes from the lowest, as many
// passes as n needs (`spare` holds w).
void sort_below(int* d, int w, int* spare, int n, int few) {
  if (w <= few) {
    for (int i = 1; i < w; i++) {
      const int v = d[i];
      int j = i;
      for (; j > 0 && d[j - 1] > v; j--) d[j] = d[j - 1];
      d[j] = v;
    }
    return;
  }
  int* from = d;
  int* to = spare;
  for (int shift = 0; shift < 31 && ((n - 1) >> shift); shift += 8) {
    int count[257] = {0};
    for (int i = 0; i < w; i++) count[((from[i] >> shift) & 255) + 1]++;
    if (count[((from[0] >> shift) & 255) + 1] == w) continue;
    const int buckets = std::min(256, ((n - 1) >> shift) + 1);
    for (int b = 0; b < buckets; b++) count[b + 1] += count[b];
    for (int i = 0; i < w; i++) to[count[(from[i] >> shift) & 255]++] = from[i];
    std::swap(from, to);
  }
  if (from != d) std::memcpy(d, from, w * sizeof(int));
}

// One set's walk, summed up: its extremes (before the start and the tail
// are counted) with their places, its tail and its total weight.
struct Walk {
  double highest, lowest, highest_at, lowest_at, tail, total, step, first_misses;
};

// What the walk needs of one group (a set's members in one run).
struct Group {
  int run, hits;
};

// The set's groups in walk order: its members outside the largest run
// sorted by run, the largest run's counted and put in its place.
// Returns the number of groups.
int set_groups(const Runs& B, const int* member, int size, int* buffer, Group* groups) {
  int m = 0;
  int least = B.k;
  int most = -1;
  for (int i = 0; i < size; i++) {
    if (static_cast<unsigned>(member[i]) >= static_cast<unsigned>(B.n)) return -1;
    // Without a branch: which members are in the largest run is as good
    // as random.
    const int b = B.of[member[i]];
    buffer[m] = b;
    m += b != B.largest;
  }
  for (int i = 0; i < m; i++) {
    least = std::min(least, buffer[i]);
    most = std::max(most, buffer[i]);
  }
  const int in_big = size - m;
  int g = 0;
  bool placed = in_big == 0;
  auto emit = [&](int b, int h) {
    if (!placed && B.largest < b) {
      groups[g++] = Group{B.largest, in_big};
      placed = true;
    }
    groups[g++] = Group{b, h};
  };
  const int first_word = least >> 6;
  const int last_word = most >> 6;
  if (m > 16 && last_word - first_word < m / 2) {
    // Many members over few runs: marked in a bitmap of the runs, with
    // their counts, and read off in order.
    for (int i = 0; i < m; i++) {
      const int b = buffer[i];
      B.bits[b >> 6] |= uint64_t(1) << (b & 63);
      B.count[b]++;
    }
    for (int w = first_word; w <= last_word; w++) {
      uint64_t word = B.bits[w];
      B.bits[w] = 0;
      while (word) {
        const int b = (w << 6) + __builtin_ctzll(word);
        word &= word - 1;
        emit(b, B.count[b]);
        B.count[b] = 0;
      }
    }
  } else {
    sort_below(buffer, m, buffer + size, B.k, 48);
    for (int i = 0; i < m;) {
      const int b = buffer[i];
      int j = i + 1;
      while (j < m && buffer[j] == b) j++;
      emit(b, j - i);
      i = j;
    }
  }
  if (!placed) groups[g++] = Group{B.largest, in_big};
  return g;
}

// The set's groups from its members outside the largest run, listed in
// walk order by their runs.
int listed_groups(const Runs& B, const int* run_of, int m, int size, Group* groups) {
  const int in_big = size - m;
  if (in_big < 0) return -1;
  int g = 0;
  bool placed = in_big == 0;
  for (int i = 0; i < m;) {
    const int b = run_of[i];
    int j = i + 1;
    while (j < m && run_of[j] == b) j++;
    if (!placed && B.largest < b) {
      groups[g++] = Group{B.largest, in_big};
      placed = true;
    }
    groups[g++] = Group{b, j - i};
    i = j;
  }
  if (!placed) groups[g++] = Group{B.largest, in_big};
  return g;
}

// The group's start (the walk just before its run), its share of a hit
// and of a miss per place under "expected".
struct Expected {
  double start, hit, miss, high, top_sum;
  // The walk k places into the run.
  double at(double k) const { return start + kept(hit * (top_sum - up_to(high - k))) - kept(miss * k); }
};

// A set's walk from its groups; when `running` is given, also the value at
// every place from the top (and the share of a hit in `hit`).
Walk walk_set(const Runs& B, const Group* groups, int n_groups, int size, bool expected,
              double* running, double* hit) {
  const int n = B.n;
  double twice_sum = 0;
  double held = 0;
  for (int i = 0; i < n_groups; i++) {
    twice_sum += kept(groups[i].hits * B.twice[groups[i].run]);
    if (groups[i].run == B.straddle) held += groups[i].hits;
  }
  const double straddle_weight =
      held > 0 ? held * B.straddle_sum / B.size[B.straddle] : 0;
  const int straddle = B.straddle < 0 ? B.k : B.straddle;
  Walk w;
  w.total = twice_sum / 2 + straddle_weight;
  w.step = 1 / static_cast<double>(n - size);
  // A set of weight 0 is scored by its own rule; any total keeps its walk
  // from turning NaN meanwhile.
  const double total = w.total == 0 ? 1 : w.total;
  const double step = w.step;
  const double inverse = 1 / total;
  w.first_misses = n_groups ? B.start[groups[0].run] : 0;
  w.highest = -INFINITY;
  w.lowest = INFINITY;
  w.highest_at = 0;
  w.lowest_at = 0;
  double before_twice = 0;
  int before_hits = 0;
  int place = 0;  // places filled in `running`
  // The walk after the previous group's run, and where that run ended.
  double last_value = 0;
  int last_end = 0;
  for (int i = 0; i < n_groups; i++) {
    const int b = groups[i].run;
    const int h = groups[i].hits;
    const int t = B.size[b];
    const int s = B.start[b];
    const double misses = static_cast<double>(s - before_hits);
    const double group_twice = h * B.twice[b];
    double before = before_twice / 2;
    if (b > straddle) before += straddle_weight;
    if (!running && b != straddle && h <= t) {
      // Rounded bounds first: a group whose highest point cannot pass the
      // set's highest so far, nor its lowest the lowest, is not walked
      // exactly. The bounds are off by far less than the slack.
      const double slack = 1e-12;
      const double start = kept(before * inverse) - kept(misses * step);
      double high_bound, low_bound;
      if (expected) {
        high_bound = start + kept(group_twice * 0.5 * inverse);
        low_bound = start - kept((t - h) * step);
      } else {
        double weight = (before_twice + group_twice) * 0.5;
        if (b >= straddle) weight += straddle_weight;
        high_bound = kept(weight * inverse) - kept((misses + (t - h)) * step);
        low_bound = start;
      }
      if (high_bound + slack < w.highest && low_bound - slack > w.lowest) {
        before_twice += group_twice;
        before_hits += h;
        continue;
      }
    }
    double top, bottom, top_at, bottom_at;
    if (expected) {
      Expected g;
      g.start = before / total - kept(misses * step);
      g.high = B.high[b];
      g.top_sum = up_to(g.high);
      if (t == 1) {
        // h / 1 / total is h / total, 1 / total for one member; the rise is
        // |rank| (top_sum - up_to(high - 1)) and no miss is taken.
        g.hit = h == 1 ? inverse : h / total;
        g.miss = h == 1 ? 0 : static_cast<double>(t - h) / t * step;
        top = g.start + kept(g.hit * std::fabs(g.high));
        top_at = s + 1;
        bottom = g.start;
        bottom_at = s;
      } else {
        g.hit = static_cast<double>(h) / t / total;
        g.miss = static_cast<double>(t - h) / t * step;
        // Steps rise while |rank| > turn and fall below it: above the middle
        // of the ranking the walk peaks where |rank| passes turn and is
        // lowest at the run's start; below it, lowest where |rank| passes
        // turn and highest at the end; across it, both.
        const double turn = g.miss / g.hit;
        const double high = g.high;
        const double low = high - t + 1;
        double up = high - std::floor(turn);
        if (up < 0) up = 0;
        double down = high + std::floor(turn) + 1;
        if (down < 0) down = 0;
        if (up > t) up = t;
        if (down > t) down = t;
        if (high <= 0) up = t;
        if (low >= 0) down = 0;
        top = g.at(up);
        bottom = g.at(down);
        double rise = up;
        double fall = down;
        if (low < 0 && high > 0) {
          const double end = g.at(t);
          if (end > top) {
            top = end;
            rise = t;
          }
          if (g.start < bottom) {
            bottom = g.start;
            fall = 0;
          }
        }
        top_at = s + rise;
        bottom_at = s + fall;
      }
      if (running) {
        for (; place < s; place++) running[place] = last_value - kept((place + 1 - last_end) * step);
        for (int k = 1; k <= t; k++, place++) {
          running[place] = g.at(k);
          hit[place] = static_cast<double>(h) / t;
        }
        last_value = g.at(t);
        last_end = s + t;
      }
    } else {
      double weight = (before_twice + group_twice) / 2;
      if (b >= straddle) weight += straddle_weight;
      top = weight / total - kept((misses + (t - h)) * step);
      top_at = s + t;
      bottom = before / total - kept(misses * step);
      bottom_at = s;
    }
    if (top > w.highest) {
      w.highest = top;
      w.highest_at = top_at;
    }
    if (bottom < w.lowest) {
      w.lowest = bottom;
      w.lowest_at = bottom_at;
    }
    before_twice += group_twice;
    before_hits += h;
  }
  w.tail = w.total / w.total - kept((n - size) * step);
  if (running && expected) {
    for (; place < n; place++) running[place] = last_value - kept((place + 1 - last_end) * step);
  } else if (running) {
    // Tied features share one place: each place holds the walk at its
    // run's end, from the weight and hits of the groups up to it.
    double weight = 0;
    double hits = 0;
    double twice = 0;
    int i = 0;
    for (int d = 0; d < B.k; d++) {
      const int t = B.size[d];
      const int s = B.start[d];
      double share = 0;
      if (i < n_groups && groups[i].run == d) {
        twice += kept(groups[i].hits * B.twice[d]);
        weight = twice / 2;
        if (d >= straddle) weight += straddle_weight;
        hits += groups[i].hits;
        share = static_cast<double>(groups[i].hits) / t;
        i++;
      }
      const double value = weight / total - kept(((s + t) - hits) * step);
      for (int k = 0; k < t; k++) {
        running[s + k] = value;
        hit[s + k] = share;
      }
    }
  }
  return w;
}

// A set's score from its walk, or by the routine's rules for the empty set,
// the set of every feature and a set whose weights sum to 0.
double set_score(const Walk& w, int size, int n, bool expected) {
  if (size == n) return 1;
  if (size == 0 || size > n) return -1;
  if (w.total == 0) return (0 - kept(w.first_misses * w.step)) + 0;
  if (expected) return std::max(0.0, w.highest) + std::min(std::min(0.0, w.lowest), w.tail);
  return std::max(0.0, w.highest) - std::max(std::max(0.0, -w.lowest), -w.tail);
}

}  // namespace

// The scores of all sets against one profile, standardised here, under
// "expected" (mode 0) or "average" (mode 1) ties; NULL when the profile has
// no ties or a NaN (the routine scores it, or says where the NaN is). The
// sets' members (positions from 0) are `flat[start[s]..start[s + 1] - 1]`.
// `what` 0 gives the scores; 1 also each set's walk summed up; 2 also the
// walk of the first set at every place from the top.
extern "C" SEXP k_tie_walk(SEXP values, SEXP centers, SEXP scales, SEXP members, SEXP mode,
                           SEXP what) {
  const int n = Rf_length(values);
  if (TYPEOF(members) != VECSXP || Rf_length(members) != 4) {
    Rf_error("k_tie_walk: members of the wrong kind");
  }
  SEXP flat = VECTOR_ELT(members, 0);
  SEXP start = VECTOR_ELT(members, 1);
  SEXP by_feature = VECTOR_ELT(members, 2);
  SEXP feature_from = VECTOR_ELT(members, 3);
  const int n_sets = Rf_length(start) - 1;
  const bool expected = Rf_asInteger(mode) == 0;
  const int detail = Rf_asInteger(what);
  if (TYPEOF(values) != REALSXP || TYPEOF(centers) != REALSXP || TYPEOF(scales) != REALSXP ||
      TYPEOF(flat) != INTSXP || TYPEOF(start) != INTSXP || TYPEOF(by_feature) != INTSXP ||
      TYPEOF(feature_from) != INTSXP || Rf_length(centers) != n || Rf_length(scales) != n ||
      n_sets < 0 || n < 1 || Rf_length(feature_from) != n + 1 ||
      Rf_length(by_feature) != Rf_length(flat)) {
    Rf_error("k_tie_walk: inputs of the wrong type or length");
  }
  const int* index = INTEGER(by_feature);
  const int* index_from = INTEGER(feature_from);
  for (int f = 0; f < n; f++) {
    if (index_from[f] < 0 || index_from[f + 1] < index_from[f] ||
        index_from[f + 1] > Rf_length(by_feature)) {
      Rf_error("k_tie_walk: feature offsets out of range");
    }
  }
  const int* from = INTEGER(start);
  const int* member = INTEGER(flat);
  int widest = 0;
  const int n_flat = Rf_length(flat);
  for (int s = 0; s < n_sets; s++) {
    if (from[s] < 0 || from[s + 1] < from[s] || from[s + 1] > n_flat) {
      Rf_error("k_tie_walk: set offsets out of range");
    }
  }
  for (int s = 0; s < n_sets; s++) widest = std::max(widest, from[s + 1] - from[s]);
  if (detail == 2 && n_sets != 1) Rf_error("k_tie_walk: one set to walk");

  Runs B;
  if (tie_runs(REAL(values), REAL(centers), REAL(scales), n, B) < 1) return R_NilValue;

  int* buffer = (int*)R_alloc(2 * std::max(widest, 1), sizeof(int));
  Group* groups = (Group*)R_alloc(std::max(widest, 1) + 1, sizeof(Group));
  SEXP score = PROTECT(Rf_allocVector(REALSXP, n_sets));
  double* out = REAL(score);
  const char* names[] = {"score", "highest", "highest_at", "lowest", "lowest_at", "tail",
                         "total", "step", "walked", "running", "hit", ""};
  SEXP result = R_NilValue;
  double* field[8] = {nullptr};
  int* walked = nullptr;
  double* running = nullptr;
  double* hit = nullptr;
  if (detail > 0) {
    if (detail != 2) names[9] = "";
    result = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(result, 0, score);
    for (int f = 1; f < 8; f++) {
      SEXP x = Rf_allocVector(REALSXP, n_sets);
      SET_VECTOR_ELT(result, f, x);
      field[f] = REAL(x);
    }
    SEXP x = Rf_allocVector(LGLSXP, n_sets);
    SET_VECTOR_ELT(result, 8, x);
    walked = LOGICAL(x);
    if (detail == 2) {
      SEXP r = Rf_allocVector(REALSXP, n);
      SET_VECTOR_ELT(result, 9, r);
      SEXP h = Rf_allocVector(REALSXP, n);
      SET_VECTOR_ELT(result, 10, h);
      running = REAL(r);
      hit = REAL(h);
      std::fill(running, running + n, 0.0);
      std::fill(hit, hit + n, 0.0);
    }
  }
  // The sets' members outside the largest run, listed by walking the
  // features from the top and handing each to the sets that hold it: in walk
  // order, so without a sort, and the largest run is never touched. Taken
  // when they fit in the routine's own buffers' room; else each set's members
  // are gathered and sorted by run.
  int* outside = (int*)R_alloc(n_sets + 1, sizeof(int));
  std::fill(outside, outside + n_sets + 1, 0);
  const int big_from = B.start[B.largest];
  const int big_to = big_from + B.size[B.largest];
  R_xlen_t listed = Rf_length(by_feature);
  for (int place = big_from; place < big_to; place++) {
    const int f = B.order[n - 1 - place];
    listed -= index_from[f + 1] - index_from[f];
  }
  const bool scatter = listed <= 6 * static_cast<R_xlen_t>(n);
  for (int place = 0; scatter && place < n; place++) {
    if (place == big_from) place = big_to;
    if (place >= n) break;
    const int f = B.order[n - 1 - place];
    for (int j = index_from[f]; j < index_from[f + 1]; j++) {
      if (static_cast<unsigned>(index[j]) >= static_cast<unsigned>(n_sets)) {
        Rf_error("k_tie_walk: set number out of range");
      }
      outside[index[j] + 1]++;
    }
  }
  int* slots = nullptr;
  if (scatter) {
    for (int s = 0; s < n_sets; s++) outside[s + 1] += outside[s];
    slots = (int*)R_alloc(std::max<R_xlen_t>(listed, 1), sizeof(int));
    int* fill = (int*)R_alloc(n_sets + 1, sizeof(int));
    std::memcpy(fill, outside, (n_sets + 1) * sizeof(int));
    for (int place = 0; place < n; place++) {
      if (place == big_from) place = big_to;
      if (place >= n) break;
      const int f = B.order[n - 1 - place];
      const int b = B.of[f];
      for (int j = index_from[f]; j < index_from[f + 1]; j++) slots[fill[index[j]]++] = b;
      if ((place & 8191) == 8191) R_CheckUserInterrupt();
    }
  }
  R_xlen_t entries = 0;
  for (int s = 0; s < n_sets; s++) {
    const int size = from[s + 1] - from[s];
    entries += size;
    if (entries > 1000000) {
      R_CheckUserInterrupt();
      entries = 0;
    }
    const bool walk = size > 0 && size < n;
    Walk w = {};
    if (walk) {
      const int g = slots ? listed_groups(B, slots + outside[s], outside[s + 1] - outside[s], size,
                                          groups)
                          : set_groups(B, member + from[s], size, buffer, groups);
      if (g < 0) Rf_error("k_tie_walk: member position out of range");
      w = walk_set(B, groups, g, size, expected, running, hit);
    }
    out[s] = set_score(w, size, n, expected);
    if (detail > 0) {
      field[1][s] = w.highest;
      field[2][s] = w.highest_at;
      field[3][s] = w.lowest;
      field[4][s] = w.lowest_at;
      field[5][s] = w.tail;
      field[6][s] = w.total;
      field[7][s] = w.step;
      walked[s] = walk;
    }
  }
  UNPROTECT(detail > 0 ? 2 : 1);
  return detail > 0 ? result : score;
}

// ---- "orders": the mean score of four orders of the largest tie run ----
//
// Every profile's features are ranked once, by value from the top and, among
// equal values, in the order of the call's feature list (by name keys). The
// largest run of tied places is then walked in four orders: as ranked, turned
// by `moved` places (the keys turned by half the circle), and both reversed.
// Each order is walked as the routine walks it, the same double operations
// in the same sequence, so that each draw's score is the routine's on that
// order; the four are summed in draw order and divided by 4.

namespace {

// The ranking of one profile: `depth[f]` is feature f's place from the top
// (0 first); the largest run holds places big_from .. big_from + big - 1,
// `moved` of whose features have keys in the upper half of the circle.
struct Ranking {
  int* depth = nullptr;
  int big_from = 0, big = 0, moved = 0;
};

// 1 when some values are tied, 0 when none are, -1 at a NaN. `listed`
// holds the features in list order, `upper` the first list rank whose key
// lies in the upper half.
int rank_listed(const double* v, const double* c, const double* sc, const int* listed, int upper,
                int n, Ranking& R) {
  // Ascending keys of the flipped values: from the highest value down,
  // listed order among equals (the sort is stable).
  uint64_t* key = (uint64_t*)R_alloc(n, sizeof(uint64_t));
  for (int i = 0; i < n; i++) {
    const int f = listed[i];
    const double z = (v[f] - c[f]) / sc[f];
    if (std::isnan(z)) return -1;
    key[i] = ~sort_key(z);
  }
  int* o = (int*)R_alloc(n, sizeof(int));
  uint64_t* sorted = (uint64_t*)R_alloc(n, sizeof(uint64_t));
  int* run = (int*)R_alloc(n, sizeof(int));
  rank_keys(key, n, o, sorted, run);
  // The largest run; of equal sizes the lowest value, the last from the top.
  int best = 0, best_from = 0;
  for (int i = 0; i < n;) {
    int e = i + 1;
    while (e < n && sorted[e] == sorted[i]) e++;
    if (e - i >= best) {
      best = e - i;
      best_from = i;
    }
    i = e;
  }
  if (best < 2) return 0;
  R.depth = run;
  for (int p = 0; p < n; p++) R.depth[listed[o[p]]] = p;
  R.big_from = best_from;
  R.big = best;
  // The run's list ranks ascend along its places.
  const int* first = o + best_from;
  R.moved = static_cast<int>((first + best) - std::lower_bound(first, first + best, upper));
  return 1;
}

// The routine's walk of four orders at once, each from its own ascending
// depths: per hit the misses are charged, the lowest point kept, the weight
// added (divided by the order's own total) and the highest point kept. With
// SSE2 two orders share each instruction (the divisions cost most); the
// lanes take the same operations as the scalar walk, so the bits agree.
void walk_four(int* const* d, int w, int n, const double* total, double step, double* score) {
  const double top = static_cast<double>(n / 2);
#if defined(__SSE2__) && !defined(VARNOLITEX_WALK_SCALAR)
  const __m128d top2 = _mm_set1_pd(top), step2 = _mm_set1_pd(step), one = _mm_set1_pd(1.0);
  const __m128d sign = _mm_set1_pd(-0.0);
  __m128d f[2], lowest[2], highest[2], previous[2], sum[2];
  for (int k = 0; k < 2; k++) {
    f[k] = lowest[k] = highest[k] = _mm_setzero_pd();
    previous[k] = _mm_set1_pd(-1.0);
    sum[k] = _mm_set_pd(total[2 * k + 1], total[2 * k]);
  }
  for (int i = 0; i < w; i++) {
    for (int k = 0; k < 2; k++) {
      const __m128d at = _mm_cvtepi32_pd(_mm_set_epi32(0, 0, d[2 * k + 1][i], d[2 * k][i]));
      const __m128d misses = _mm_sub_pd(_mm_sub_pd(at, previous[k]), one);
      __m128d charge = _mm_mul_pd(misses, step2);
      __asm__("" : "+x"(charge));
      f[k] = _mm_sub_pd(f[k], charge);
      lowest[k] = _mm_min_pd(f[k], lowest[k]);
      f[k] = _mm_add_pd(f[k], _mm_div_pd(_mm_andnot_pd(sign, _mm_sub_pd(top2, at)), sum[k]));
      highest[k] = _mm_max_pd(f[k], highest[k]);
      previous[k] = at;
    }
  }
  double fs[4], ls[4], hs[4], ps[4];
  for (int k = 0; k < 2; k++) {
    _mm_storeu_pd(fs + 2 * k, f[k]);
    _mm_storeu_pd(ls + 2 * k, lowest[k]);
    _mm_storeu_pd(hs + 2 * k, highest[k]);
    _mm_storeu_pd(ps + 2 * k, previous[k]);
  }
  for (int k = 0; k < 4; k++) {
    const double below = static_cast<double>(n - 1) - ps[k];
    const double end = fs[k] - kept(below * step);
    score[k] = (end < ls[k] ? end : ls[k]) + hs[k];
  }
#else
  double f[4] = {0, 0, 0, 0}, lowest[4] = {0, 0, 0, 0}, highest[4] = {0, 0, 0, 0};
  double previous[4] = {-1, -1, -1, -1};
  for (int i = 0; i < w; i++) {
    for (int k = 0; k < 4; k++) {
      const double at = static_cast<double>(d[k][i]);
      const double misses = (at - previous[k]) - 1.0;
      f[k] = f[k] - kept(misses * step);
      lowest[k] = f[k] < lowest[k] ? f[k] : lowest[k];
      f[k] = f[k] + std::fabs(top - at) / total[k];
      highest[k] = f[k] > highest[k] ? f[k] : highest[k];
      previous[k] = at;
    }
  }
  for (int k = 0; k < 4; k++) {
    const double below = static_cast<double>(n - 1) - previous[k];
    f[k] = f[k] - kept(below * step);
    score[k] = (f[k] < lowest[k] ? f[k] : lowest[k]) + highest[k];
  }
#endif
}

// walk_four() once more, scalar, keeping where each order's extremes lie:
// `high[k]` is the place (from 1) of the hit where the highest point is
// reached, 0 when the walk never rises above 0; `low[k]` the place after
// which the lowest point lies (0 when it never falls below 0, n at the
// tail). The same operations and comparisons as walk_four(), so the same
// extremes.
void walk_four_cuts(int* const* d, int w, int n, const double* total, double step, double* score,
                    int* high, int* low) {
  const double top = static_cast<double>(n / 2);
  double f[4] = {0, 0, 0, 0}, lowest[4] = {0, 0, 0, 0}, highest[4] = {0, 0, 0, 0};
  double previous[4] = {-1, -1, -1, -1};
  for (int k = 0; k < 4; k++) high[k] = low[k] = 0;
  for (int i = 0; i < w; i++) {
    for (int k = 0; k < 4; k++) {
      const double at = static_cast<double>(d[k][i]);
      const double misses = (at - previous[k]) - 1.0;
      f[k] = f[k] - kept(misses * step);
      if (f[k] < lowest[k]) {
        lowest[k] = f[k];
        low[k] = d[k][i];
      }
      f[k] = f[k] + std::fabs(top - at) / total[k];
      if (f[k] > highest[k]) {
        highest[k] = f[k];
        high[k] = d[k][i] + 1;
      }
      previous[k] = at;
    }
  }
  for (int k = 0; k < 4; k++) {
    const double below = static_cast<double>(n - 1) - previous[k];
    f[k] = f[k] - kept(below * step);
    if (f[k] < lowest[k]) {
      lowest[k] = f[k];
      low[k] = n;
    }
    score[k] = lowest[k] + highest[k];
  }
}

}  // namespace

// The scores of all sets against one profile under "orders" ties; NULL when
// no two standardised values are equal or one is NaN (the routine scores
// the profile, or says where the NaN is). `listed` holds the features (from
// 0) in the call's list order, `upper` the first list rank whose key is in
// the upper half; the sets' members (from 0) are `flat[start[s] ..
// start[s + 1] - 1]`. With `what` 1 the four draws' scores come as a matrix
// of 4 rows, one column per set; with `what` 2 a list of those scores and
// of each order's cuts (walk_four_cuts()), NA for the sets walked by the
// routine's own rules (empty, full, or of weight 0).
extern "C" SEXP k_tie_orders(SEXP values, SEXP centers, SEXP scales, SEXP listed, SEXP upper,
                             SEXP flat, SEXP start, SEXP what) {
  const int n = Rf_length(values);
  if (TYPEOF(values) != REALSXP || TYPEOF(centers) != REALSXP || TYPEOF(scales) != REALSXP ||
      TYPEOF(listed) != INTSXP || TYPEOF(flat) != INTSXP || TYPEOF(start) != INTSXP ||
      Rf_length(centers) != n || Rf_length(scales) != n || Rf_length(listed) != n || n < 1 ||
      Rf_length(start) < 1 || n > (1 << 27)) {
    Rf_error("k_tie_orders: inputs of the wrong type or length");
  }
  const int* list = INTEGER(listed);
  for (int i = 0; i < n; i++) {
    if (static_cast<unsigned>(list[i]) >= static_cast<unsigned>(n)) {
      Rf_error("k_tie_orders: listed feature out of range");
    }
  }
  const int n_sets = Rf_length(start) - 1;
  const int* from = INTEGER(start);
  const int* member = INTEGER(flat);
  const int n_flat = Rf_length(flat);
  int widest = 0;
  for (int s = 0; s < n_sets; s++) {
    if (from[s] < 0 || from[s + 1] < from[s] || from[s + 1] > n_flat) {
      Rf_error("k_tie_orders: set offsets out of range");
    }
    widest = std::max(widest, from[s + 1] - from[s]);
  }
  const int detail = Rf_asInteger(what);
  const bool draws = detail >= 1;
  const bool cuts = detail == 2;

  Ranking R;
  if (rank_listed(REAL(values), REAL(centers), REAL(scales), list, Rf_asInteger(upper), n, R) < 1) {
    return R_NilValue;
  }
  SEXP score = PROTECT(draws ? Rf_allocMatrix(REALSXP, 4, n_sets) : Rf_allocVector(REALSXP, n_sets));
  double* out = REAL(score);
  int* high = nullptr;
  int* low = nullptr;
  SEXP result = R_NilValue;
  if (cuts) {
    const char* names[] = {"score", "high", "low", ""};
    result = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(result, 0, score);
    SEXP h = Rf_allocMatrix(INTSXP, 4, n_sets);
    SET_VECTOR_ELT(result, 1, h);
    SEXP l = Rf_allocMatrix(INTSXP, 4, n_sets);
    SET_VECTOR_ELT(result, 2, l);
    high = INTEGER(h);
    low = INTEGER(l);
    std::fill(high, high + 4 * static_cast<size_t>(n_sets), NA_INTEGER);
    std::fill(low, low + 4 * static_cast<size_t>(n_sets), NA_INTEGER);
  }
  const int room = std::max(widest, 1);
  int* buffer = (int*)R_alloc(5 * static_cast<size_t>(room), sizeof(int));
  int* d[4] = {buffer, buffer + room, buffer + 2 * room, buffer + 3 * room};
  int* spare = buffer + 4 * room;
  const int b0 = R.big_from;
  const int t = R.big;
  const int m = R.moved;
  const int64_t top = n / 2;
  R_xlen_t entries = 0;
  for (int s = 0; s < n_sets; s++) {
    const int w = from[s + 1] - from[s];
    double sc[4];
    if (w == 0 || w == n) {
      std::fill(sc, sc + 4, w == 0 ? -1.0 : 1.0);
    } else {
      const int* mine = member + from[s];
      for (int i = 0; i < w; i++) {
        if (static_cast<unsigned>(mine[i]) >= static_cast<unsigned>(n)) {
          Rf_error("k_tie_orders: member position out of range");
        }
        d[0][i] = R.depth[mine[i]];
      }
      sort_below(d[0], w, spare, n, 24);
      // The members in the run keep sorted places in every draw: turned,
      // they split where the last m places come first; reversed, they
      // reverse.
      const int in_from = static_cast<int>(std::lower_bound(d[0], d[0] + w, b0) - d[0]);
      const int in_to = static_cast<int>(std::lower_bound(d[0] + in_from, d[0] + w, b0 + t) - d[0]);
      const int split = static_cast<int>(std::lower_bound(d[0] + in_from, d[0] + in_to, b0 + t - m) - d[0]);
      const int h = in_to - in_from;
      for (int k = 1; k < 4; k++) {
        std::memcpy(d[k], d[0], in_from * sizeof(int));
        std::memcpy(d[k] + in_to, d[0] + in_to, (w - in_to) * sizeof(int));
      }
      int at = in_from;
      for (int i = split; i < in_to; i++) d[1][at++] = d[0][i] + m - t;
      for (int i = in_from; i < split; i++) d[1][at++] = d[0][i] + m;
      for (int i = 0; i < h; i++) {
        d[2][in_from + i] = 2 * b0 + t - 1 - d[0][in_to - 1 - i];
        d[3][in_from + i] = 2 * b0 + t - 1 - d[1][in_to - 1 - i];
      }
      double total[4];
      for (int k = 0; k < 4; k++) {
        int64_t sum = 0;
        for (int i = 0; i < w; i++) sum += std::llabs(top - d[k][i]);
        total[k] = static_cast<double>(sum);
      }
      const double step = 1.0 / static_cast<double>(static_cast<uint64_t>(n) -
                                                    static_cast<uint64_t>(w));
      if (cuts && total[0] > 0 && total[1] > 0 && total[2] > 0 && total[3] > 0) {
        walk_four_cuts(d, w, n, total, step, sc, high + 4 * static_cast<size_t>(s),
                       low + 4 * static_cast<size_t>(s));
      } else {
        walk_four(d, w, n, total, step, sc);
      }
    }
    if (draws) {
      std::memcpy(out + 4 * static_cast<size_t>(s), sc, 4 * sizeof(double));
    } else {
      out[s] = (((sc[0] + sc[1]) + sc[2]) + sc[3]) / 4;
    }
    entries += w + 32;
    if (entries > 1000000) {
      R_CheckUserInterrupt();
      entries = 0;
    }
  }
  UNPROTECT(cuts ? 2 : 1);
  return cuts ? result : score;
}
