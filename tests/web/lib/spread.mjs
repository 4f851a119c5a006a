// Figures of how well pages agree.

// The smallest arc of a circle of `total` that holds every position: the
// spread of schedule positions that may have wrapped around.
export function circularSpread(positions, total) {
  const sorted = positions.map((p) => ((p % total) + total) % total).sort((a, b) => a - b);
  let largestGap = sorted[0] + total - sorted[sorted.length - 1];
  for (let i = 1; i < sorted.length; ++i) largestGap = Math.max(largestGap, sorted[i] - sorted[i - 1]);
  return total - largestGap;
}

// The nearest-rank percentile (q in 0..1) of `values`.
export function percentile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

// The slide that schedule position `position` falls in: the one whose span
// (start, end] holds it, as the player page counts.
export function slideIndexAt(position, slides) {
  let end = 0;
  for (let i = 0; i < slides.length; ++i) {
    end += slides[i];
    if (position <= end) return i;
  }
  return slides.length - 1;
}
