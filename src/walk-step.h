// One hit of the walk, on a vector V of independent walks (one lane per
// element). This file is included once per instruction set, inside a
// namespace that defines V and its operations, so that every walk, the
// scalar one included, takes the same steps in the same order.
//
// Depths, depth differences and ranks are whole numbers well below 2^53, so
// they are the same as doubles as they are as integers.

// d is the hit's depth, previous the last hit's (-1 above the top).
inline void hit(V& f, V& lowest, V& highest, V& previous, const V d, const V step, const V sum,
                const V top) {
  // The misses passed; -1 between repeats.
  const V misses = sub(sub(d, previous), set1(1.0));
  f = sub(f, rounded(mul(misses, step)));
  lowest = min_keep(f, lowest);
  // A division per hit, not a product with a reciprocal: that would round
  // differently.
  f = add(f, div(abs(sub(top, d)), sum));
  highest = max_keep(f, highest);
  previous = d;
}

// k hits of each of Lanes walks, kept in the lanes' arrays between calls;
// at[l] points at lane l's next depth, and at[l][-1] is its previous hit.
template <int Lanes>
void steps(size_t k, const uint32_t* const* at, double* f_, double* lowest_, double* highest_,
           const double* step_, const double* sum_, const double* top_) {
  constexpr int per = sizeof(V) / sizeof(double);
  constexpr int groups = Lanes / per;
  V f[groups], lowest[groups], highest[groups], previous[groups], step[groups], sum[groups],
      top[groups];
  for (int j = 0; j < groups; ++j) {
    f[j] = load(f_ + per * j);
    lowest[j] = load(lowest_ + per * j);
    highest[j] = load(highest_ + per * j);
    step[j] = load(step_ + per * j);
    sum[j] = load(sum_ + per * j);
    top[j] = load(top_ + per * j);
    previous[j] = depths(at + per * j, -1);
  }
  for (size_t i = 0; i < k; ++i) {
#if defined(__GNUC__)
#pragma GCC unroll 8
#endif
    for (int j = 0; j < groups; ++j) {
      hit(f[j], lowest[j], highest[j], previous[j], depths(at + per * j, i), step[j], sum[j],
          top[j]);
    }
  }
  for (int j = 0; j < groups; ++j) {
    store(f_ + per * j, f[j]);
    store(lowest_ + per * j, lowest[j]);
    store(highest_ + per * j, highest[j]);
  }
}
