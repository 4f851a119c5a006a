// The example player page for Pacewire: plays a frame schedule of slides, kept
// in step with every device of its sync group by the module.
//
// URL options: ?sync=ID (the sync group, default 1), ?syncPort=PORT (the UDP
// sync port, default the module's), ?slides=4000,4000,... (slide durations in ms).
//
// What it does with the module:
// - on "VERSION" (a fresh instance) it starts the schedule: "SET_TOTAL_SCHEDULE_PLAYTIME",
//   "SET_TOTAL_PLAYTIME" (the first slide's duration), "START_CLOCK_WITH_SYNC_ID",
//   then at once "SET_DEVICEIP" with the address the program offers in /info
//   (127.0.0.1 by default, which keeps sync on the loopback interface);
// - it answers "REQUEST_DEVICE_IP" with "SET_DEVICEIP";
// - it follows every "SET_PLAYTIME" + "SET_ELAPSED_PAGES_PLAYTIME": their sum is
//   the schedule position at the wall-clock time "PLAYTIME_CLOCK" of the same
//   message (pacewire-host gives it to every WebSocket page), or, without it,
//   when the message arrived; the page runs on from there by its own clock
//   (position-clock.js); when the position enters another slide it sends
//   "SET_TOTAL_PLAYTIME" with that slide's duration;
// - it reads its role from the module's log lines ("Device is set to parent").
//
// For tests and tools it keeps `window.player.samples`: its position at every
// tenth of a second of wall-clock time (the same instants on every device).
import { connect, fetchDeviceInfo } from './page-channel.js';
import { PositionClock, toldPosition } from './position-clock.js';

const kColours = ['#c0392b', '#2471a3', '#229954', '#b9770e', '#7d3c98', '#17a589', '#5d6d7e'];
const kSampleEveryMs = 100;
const kSamplesKept = 3000;  // five minutes

const params = new URLSearchParams(location.search);
const syncId = params.get('sync') ?? '1';
const syncPort = params.get('syncPort');
const slides = (params.get('slides') ?? '4000,4000,4000,4000,4000')
    .split(',').map(Number).filter((ms) => ms > 0);
const scheduleTotalMs = slides.reduce((sum, ms) => sum + ms, 0);

// Wall-clock milliseconds, finer than Date.now().
const nowMs = () => performance.timeOrigin + performance.now();

const state = {
  deviceAddress: null,
  role: 'none',
  connected: false,
  told: false,  // whether the module gave a position since it started
  slideIndex: 0,
  messages: 0,
};
const samples = [];
const clock = new PositionClock();
window.player = { state, samples, slides, positionAt };

// The slide whose span (start, end] holds `positionMs`, as the module counts.
function slideAt(positionMs) {
  let end = 0;
  for (let i = 0; i < slides.length; ++i) {
    end += slides[i];
    if (positionMs <= end) return { index: i, intoMs: positionMs - (end - slides[i]) };
  }
  return { index: slides.length - 1, intoMs: slides[slides.length - 1] };
}

// The schedule position at wall-clock time `atMs`, or null when not told yet.
function positionAt(atMs) {
  const position = clock.positionAt(atMs);
  if (position === null) return null;
  return ((position % scheduleTotalMs) + scheduleTotalMs) % scheduleTotalMs;
}

// The device address comes first: the module is only started once the page
// can tell it where it is, so that sync never goes out to the default
// destination. A program that is not up yet is asked again.
for (;;) {
  try {
    state.deviceAddress = (await fetchDeviceInfo()).deviceAddress;
    break;
  } catch (error) {
    console.warn('waiting for the program:', error.message);
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}
const module = connect();
const send = (key, value) => module.postMessage({ key, value: String(value) });

function startSchedule() {
  state.told = false;
  clock.forget();
  state.slideIndex = 0;
  state.role = 'child';  // a fresh instance is a child
  send('SET_TOTAL_SCHEDULE_PLAYTIME', scheduleTotalMs);
  send('SET_TOTAL_PLAYTIME', slides[0]);
  if (syncPort) send('SET_PORT', syncPort);
  send('START_CLOCK_WITH_SYNC_ID', syncId);
  send('SET_DEVICEIP', state.deviceAddress);
}

function onDictionary(message, atMs) {
  if ('VERSION' in message) startSchedule();
  if ('REQUEST_DEVICE_IP' in message) {
    send('SET_DEVICEIP', state.deviceAddress);
  }
  const told = toldPosition(message, atMs);
  if (told) {
    const { positionMs } = told;
    state.told = true;
    clock.tell(positionMs, told.atMs);
    const { index } = slideAt(positionMs);
    if (index !== state.slideIndex) {
      state.slideIndex = index;
      send('SET_TOTAL_PLAYTIME', slides[index]);
    }
  }
}

module.addEventListener('message', (event) => {
  const atMs = nowMs();
  ++state.messages;
  if (typeof event.data === 'string') {
    if (event.data.endsWith('Device is set to parent')) state.role = 'parent';
    if (event.data.endsWith('Device is set to child')) state.role = 'child';
  } else if (event.data && typeof event.data === 'object') {
    onDictionary(event.data, atMs);
  }
});
module.addEventListener('open', () => { state.connected = true; });
module.addEventListener('close', () => {
  state.connected = false;
  state.told = false;
  clock.forget();
  state.role = 'none';
});

// Samples at the same wall-clock instants on every device, whenever the timer
// wakes (early or late): the position is the one at the instant itself.
let lastSampleAt = 0;
function sampleNext() {
  const now = nowMs();
  const at = Math.max(Math.ceil(now / kSampleEveryMs) * kSampleEveryMs, lastSampleAt + kSampleEveryMs);
  lastSampleAt = at;
  setTimeout(() => {
    samples.push({ t: at, position: positionAt(at), role: state.role });
    if (samples.length > kSamplesKept) samples.splice(0, samples.length - kSamplesKept);
    sampleNext();
  }, at - now);
}
sampleNext();

const $ = (id) => document.getElementById(id);
function render() {
  const position = positionAt(nowMs());
  if (position === null) {
    $('slide-number').textContent = '–';
    $('slide-counter').textContent = state.connected ? 'waiting for the clock' : 'waiting for the module';
    $('slide').style.background = '#222';
    $('position').textContent = 'position –';
  } else {
    const { index, intoMs } = slideAt(position);
    $('slide').style.background = kColours[index % kColours.length];
    $('slide-number').textContent = `${index + 1} / ${slides.length}`;
    $('slide-counter').textContent = `${Math.floor(intoMs)} ms`;
    $('position').textContent = `position ${(position / 1000).toFixed(3)} s`;
  }
  $('role').textContent = state.role;
  $('role').className = `badge ${state.role}`;
  $('sync').textContent = `sync ${syncId}`;
  $('device').textContent = `device ${state.deviceAddress ?? '?'}`;
  $('connection').textContent = state.connected ? 'connected' : 'reconnecting';
  $('connection').className = `badge ${state.connected ? 'up' : 'down'}`;
  requestAnimationFrame(render);
}
requestAnimationFrame(render);
