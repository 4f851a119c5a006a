// The page's schedule clock: where the schedule is now, from the play-time
// messages of the module.
//
// A message tells the position at the moment the module wrote it, and reaches
// the page a little later: a few tenths of a millisecond normally, tens of
// milliseconds when a thread on a busy machine wakes late. Messages never come
// early, so of the recent ones the least delayed dates the schedule best: the
// clock keeps, over the last `windowMs`, the largest (position - arrival time).
// A change larger than `jumpMs` either way is the schedule itself moving (a new
// parent's clock, a restart, the schedule wrapping) and is followed at once.
//
// A message with "PLAYTIME_CLOCK" says itself when its position held (wall-clock
// Unix ms): dated by that instead of its arrival it has no delay at all, and
// the page shows position + (now - that time) however late it came.
export class PositionClock {
  #windowMs;
  #jumpMs;
  #offsets = [];  // { offsetMs, atMs }: position minus arrival time, per message

  constructor({ windowMs = 2000, jumpMs = 50 } = {}) {
    this.#windowMs = windowMs;
    this.#jumpMs = jumpMs;
  }

  // A message said `positionMs` and arrived at wall-clock time `atMs`.
  tell(positionMs, atMs) {
    const offsetMs = positionMs - atMs;
    const current = this.#offset();
    if (current !== null && Math.abs(offsetMs - current) > this.#jumpMs) this.#offsets = [];
    this.#offsets = this.#offsets.filter((entry) => atMs - entry.atMs <= this.#windowMs);
    this.#offsets.push({ offsetMs, atMs });
  }

  forget() { this.#offsets = []; }

  // The position at wall-clock time `atMs`, or null when nothing was told.
  positionAt(atMs) {
    const offset = this.#offset();
    return offset === null ? null : atMs + offset;
  }

  #offset() {
    if (this.#offsets.length === 0) return null;
    return Math.max(...this.#offsets.map((entry) => entry.offsetMs));
  }
}

// The schedule position a play-time message tells, and the wall-clock time it
// held: "PLAYTIME_CLOCK" when the module gives it, else `arrivedAtMs`. Null
// for any other message.
export function toldPosition(message, arrivedAtMs) {
  if (!('SET_PLAYTIME' in message && 'SET_ELAPSED_PAGES_PLAYTIME' in message)) return null;
  const positionMs = Number(message.SET_ELAPSED_PAGES_PLAYTIME) + Number(message.SET_PLAYTIME);
  if (!Number.isFinite(positionMs)) return null;
  const heldAtMs = 'PLAYTIME_CLOCK' in message ? parseFloat(message.PLAYTIME_CLOCK) : NaN;
  return { positionMs, atMs: Number.isFinite(heldAtMs) ? heldAtMs : arrivedAtMs };
}
