// Stores for the samples of a run. A session brings about 290,000 position and 350,000
// car-data entries, and an object for each cost more than reading the messages did.

// One car's positions in time order, as rows [t, x, y, z] in one flat list of numbers (not a
// typed array: Chromium reads and writes those several times slower than a list of doubles).
// Old rows are dropped by moving the start; the space is given back once the dropped part is the
// larger one.
export class Series {
  readonly width = 4;
  data: number[] = [];
  private head = 0;

  get length(): number {
    return this.data.length / this.width - this.head;
  }

  // The offset in `data` of row i (0 is the oldest kept).
  at(i: number): number {
    return (this.head + i) * this.width;
  }

  t(i: number): number {
    return this.data[(this.head + i) * this.width];
  }

  get lastT(): number {
    const n = this.data.length;
    return n > this.head * this.width ? this.data[n - this.width] : -Infinity;
  }

  push(t: number, x: number, y: number, z: number): void {
    this.data.push(t, x, y, z);
  }

  // The first row whose time is above t (the length when none is).
  after(t: number): number {
    const d = this.data;
    const w = this.width;
    let lo = this.head;
    let hi = d.length / w;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (d[mid * w] <= t) lo = mid + 1;
      else hi = mid;
    }
    return lo - this.head;
  }

  // Forgets the k oldest rows.
  drop(k: number): void {
    this.head += Math.max(0, Math.min(k, this.length));
    if (this.head >= 64 && this.head * 2 * this.width >= this.data.length) {
      this.data.splice(0, this.head * this.width);
      this.head = 0;
    }
  }
}

// Samples kept as the feed sent them: one row per sample time holding every car's entry, read
// for one car when asked. Car data is read for a car or two at a time, so unpacking each entry
// as it arrives would be work for nothing.
export class SampleLog<V> {
  private times: number[] = [];
  private rows: Record<string, V>[] = [];
  private head = 0;

  get length(): number {
    return this.times.length - this.head;
  }

  time(i: number): number {
    return this.times[this.head + i];
  }

  entry(i: number, key: string): V | undefined {
    const row = this.rows[this.head + i];
    return Object.prototype.hasOwnProperty.call(row, key) ? row[key] : undefined;
  }

  get lastT(): number {
    return this.times.length > this.head ? this.times[this.times.length - 1] : -Infinity;
  }

  push(t: number, row: Record<string, V>): void {
    this.times.push(t);
    this.rows.push(row);
  }

  // The first row whose time is above t (the length when none is).
  after(t: number): number {
    const d = this.times;
    let lo = this.head;
    let hi = d.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (d[mid] <= t) lo = mid + 1;
      else hi = mid;
    }
    return lo - this.head;
  }

  drop(k: number): void {
    this.head += Math.max(0, Math.min(k, this.length));
    if (this.head >= 64 && this.head * 2 >= this.times.length) {
      this.times.splice(0, this.head);
      this.rows.splice(0, this.head);
      this.head = 0;
    }
  }
}
