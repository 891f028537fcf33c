// Binary search over a list kept in key order.

// The first index whose key is above t (the length when none is).
export const lowerBound = <T>(a: readonly T[], t: number, key: (v: T) => number) => {
  let lo = 0;
  let hi = a.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (key(a[mid]) <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo; // first index with key > t
};
