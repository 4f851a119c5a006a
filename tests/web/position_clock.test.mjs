// The player page's schedule clock (web/position-clock.js).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PositionClock, toldPosition } from '../../web/position-clock.js';

// Messages written every 100 ms by a module whose schedule started at wall
// time 0, so a message written at w says position w; `delays` are how late
// each arrives.
function tellAll(clock, delays, { firstWrittenAt = 1000, positionOffset = 0 } = {}) {
  delays.forEach((delay, i) => {
    const written = firstWrittenAt + i * 100;
    clock.tell(written + positionOffset, written + delay);
  });
}

test('dates the schedule by the least delayed of the recent messages', () => {
  const cases = [
    { name: 'no delay', delays: [0, 0, 0], error: 0 },
    { name: 'one late message among prompt ones', delays: [1, 30, 1], error: -1 },
    { name: 'the latest message late', delays: [1, 1, 40], error: -1 },
    { name: 'all a little late', delays: [5, 7, 6], error: -5 },
  ];
  for (const { name, delays, error } of cases) {
    const clock = new PositionClock();
    tellAll(clock, delays);
    assert.equal(clock.positionAt(5000) - 5000, error, name);
  }
});

test('follows a jump of the schedule at once, either way', () => {
  for (const jump of [+700, -700]) {
    const clock = new PositionClock({ jumpMs: 50 });
    tellAll(clock, [1, 1, 1]);
    tellAll(clock, [3], { firstWrittenAt: 1300, positionOffset: jump });
    assert.equal(clock.positionAt(2000), 2000 + jump - 3, `jump ${jump}`);
  }
});

test('lets a prompt message date the schedule only for its window', () => {
  const clock = new PositionClock({ windowMs: 2000 });
  clock.tell(1000, 1000);  // prompt
  clock.tell(1100, 1120);  // 20 ms late, within the jump limit
  assert.equal(clock.positionAt(1200), 1200);
  clock.tell(4100, 4120);  // the prompt one is over 2 s old now
  assert.equal(clock.positionAt(4200), 4180);
});

test('knows nothing before the first message and after forget()', () => {
  const clock = new PositionClock();
  assert.equal(clock.positionAt(1000), null);
  clock.tell(10, 20);
  clock.forget();
  assert.equal(clock.positionAt(1000), null);
});

test('a play-time message is dated by its PLAYTIME_CLOCK, or by its arrival without one', () => {
  const arrivedAt = 5000;
  const cases = [
    { name: 'with the clock', message: { SET_ELAPSED_PAGES_PLAYTIME: '4000', SET_PLAYTIME: '250', PLAYTIME_CLOCK: '4960.125' },
      told: { positionMs: 4250, atMs: 4960.125 } },
    { name: 'without it', message: { SET_ELAPSED_PAGES_PLAYTIME: '4000', SET_PLAYTIME: '250' },
      told: { positionMs: 4250, atMs: arrivedAt } },
    { name: 'with a clock that is not a number', message: { SET_ELAPSED_PAGES_PLAYTIME: '0', SET_PLAYTIME: '7', PLAYTIME_CLOCK: 'x' },
      told: { positionMs: 7, atMs: arrivedAt } },
    { name: 'a position that is not a number', message: { SET_ELAPSED_PAGES_PLAYTIME: 'x', SET_PLAYTIME: '7' }, told: null },
    { name: 'half a play-time message', message: { SET_PLAYTIME: '7', PLAYTIME_CLOCK: '1.5' }, told: null },
    { name: 'another message', message: { VERSION: 'NaCl-21.0802.2' }, told: null },
  ];
  for (const { name, message, told } of cases) assert.deepEqual(toldPosition(message, arrivedAt), told, name);
});

test('messages dated by their clock show position + (now - clock), however late they came', () => {
  const clock = new PositionClock();
  // Written every 100 ms at position = wall time + 0.4 (a whole-ms position
  // read 0.4 ms after it began), arriving 0 to 40 ms late.
  [0, 40, 3, 25].forEach((delay, i) => {
    const heldAt = 1000.4 + i * 100;
    const told = toldPosition({ SET_ELAPSED_PAGES_PLAYTIME: '0', SET_PLAYTIME: String(heldAt - 0.4), PLAYTIME_CLOCK: String(heldAt) },
                              heldAt + delay);
    clock.tell(told.positionMs, told.atMs);
  });
  assert.ok(Math.abs(clock.positionAt(2000) - 1999.6) < 1e-9, `${clock.positionAt(2000)}`);
});
