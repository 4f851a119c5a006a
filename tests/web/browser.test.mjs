// The example pages in real browsers: each device is a network namespace with
// its own embedder program (its door on the namespace's loopback) and a
// headless Chromium showing the program's page; the namespaces share a bridge,
// so the programs' datagrams reach each other and nothing else.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { Lab, whyNoNamespaces } from './lib/netns.mjs';
import {
  BrowserPage, HostProcess, eventually, kArtifactsDir, kBuildDir, kCuebellHost, kPacewireHost,
} from './lib/processes.mjs';
import { circularSpread, percentile, slideIndexAt } from './lib/spread.mjs';

const kCuebellEvent = process.env.CUEBELL_EVENT ?? `${kBuildDir}/tools/event/cuebell-event`;
const kDoor = '127.0.0.1:47480';
const kRecordMs = 20000;
// The pages date each position by the wall-clock time the module says it held.
const kSpreadBoundMs = 2;
const noNamespaces = whyNoNamespaces();

mkdirSync(kArtifactsDir, { recursive: true });

// Starts the program and its browser page in the first `count` devices of `lab`.
async function startDevices(lab, count, program, pagePath, extraOptions = () => []) {
  const devices = [];
  for (const [k, device] of lab.devices.slice(0, count).entries()) {
    const host = await HostProcess.start(lab.inDevice(k, [program, '--websocket', kDoor,
                                                          ...extraOptions(device)]));
    devices.push({ ...device, host });
  }
  // The browsers start side by side: each takes a few seconds on this machine.
  const pages = await Promise.all(devices.map(
      (device) => BrowserPage.open(`http://${kDoor}${pagePath}`,
                                   { prefix: ['ip', 'netns', 'exec', device.netns] })));
  pages.forEach((page, k) => { devices[k].page = page; });
  return devices;
}

async function stopDevices(devices) {
  await Promise.all(devices.map(async ({ page, host }) => {
    await page?.close();
    await host?.stop();
  }));
}

describe('three player pages in three namespaces', { skip: noNamespaces ?? false }, () => {
  let lab;
  let devices = [];
  before(async () => {
    lab = new Lab({ hostNumbers: [11, 12, 13], tag: 'play' });
    // Each device tells its page its own LAN address; its door stays on loopback.
    devices = await startDevices(lab, 3, kPacewireHost, '/?sync=42', (device) => ['--device-ip', device.address]);
  });
  after(async () => {
    await stopDevices(devices);
    lab?.remove();
  });

  test('elect one parent, show the same slide, and agree on the position within 2 ms',
       async () => {
         const states = () => Promise.all(devices.map(({ page }) => page.evaluate('window.player.state')));
         await eventually(async () => {
           const now = await states();
           return now.filter((state) => state.role === 'parent').length === 1 &&
                  now.every((state) => state.told);
         }, 30000, 'one parent and a position on every page');
         // Let the children adopt the parent's clock before measuring.
         await new Promise((resolve) => setTimeout(resolve, 1500));

         const start = Math.ceil(Date.now() / 100) * 100;
         await new Promise((resolve) => setTimeout(resolve, kRecordMs + 500));
         const recorded = await Promise.all(devices.map(({ page }) => page.evaluate(
             `window.player.samples.filter((s) => s.t >= ${start} && s.t < ${start + kRecordMs})`)));
         const slides = await devices[0].page.evaluate('window.player.slides');
         const total = slides.reduce((sum, ms) => sum + ms, 0);

         // Join the pages' samples by instant.
         const byInstant = new Map();
         recorded.forEach((samples, k) => {
           for (const { t, position, role } of samples) {
             if (!byInstant.has(t)) byInstant.set(t, []);
             byInstant.get(t).push({ k, position, role });
           }
         });
         const complete = [...byInstant.values()].filter((entries) => entries.length === 3);
         assert.ok(complete.length >= kRecordMs / 100 * 0.9,
                   `only ${complete.length} instants sampled by all three pages`);
         const spreads = complete.map((entries) => circularSpread(entries.map((e) => e.position), total));
         const sameSlide = complete.filter((entries) => new Set(
             entries.map((e) => slideIndexAt(e.position, slides))).size === 1).length;
         const parentsAtEachInstant = complete.map((entries) => entries.filter((e) => e.role === 'parent').length);
         const figure = {
           instants: complete.length,
           p50_ms: percentile(spreads, 0.5),
           p99_ms: percentile(spreads, 0.99),
           max_ms: Math.max(...spreads),
           instants_with_one_parent: parentsAtEachInstant.filter((n) => n === 1).length,
           instants_on_one_slide: sameSlide,
         };
         writeFileSync(`${kArtifactsDir}/player-sync-spread.json`, `${JSON.stringify(figure, null, 2)}\n`);
         console.log(`# spread of the three pages over ${kRecordMs / 1000} s: ${JSON.stringify(figure)}`);

         for (const [k, { page }] of devices.entries()) {
           await page.screenshot(`${kArtifactsDir}/player-device-${k + 1}.png`);
         }

         assert.equal(figure.instants_with_one_parent, complete.length, 'one parent throughout');
         assert.ok(figure.p99_ms <= kSpreadBoundMs, `p99 spread ${figure.p99_ms} ms`);
         // Pages disagree on the slide only at instants within the spread of a
         // slide's end.
         assert.ok(sameSlide >= complete.length * 0.99, `${sameSlide} of ${complete.length} instants on one slide`);
       });
});

describe('the Cuebell event page in a namespace', { skip: noNamespaces ?? false }, () => {
  let lab;
  let devices = [];
  before(async () => {
    lab = new Lab({ hostNumbers: [21, 22], tag: 'event' });
    // The second namespace has no program: it is the rest of the LAN.
    devices = await startDevices(lab, 1, kCuebellHost, '/');
  });
  after(async () => {
    await stopDevices(devices);
    lab?.remove();
  });

  function inOther(argv) {
    return spawn(lab.inDevice(1, argv)[0], lab.inDevice(1, argv).slice(1),
                 { stdio: ['ignore', 'pipe', 'pipe'] });
  }

  test('a datagram sent to the device reaches its page', async () => {
    const { page, address } = devices[0];
    // The module's receiver opens about 3 s after it starts: send until it arrives.
    await eventually(async () => {
      inOther([kCuebellEvent, 'send', `${address}:55555`, 'doorbell']);
      return (await page.evaluate('window.events.arrived')).includes('doorbell');
    }, 20000, 'the event on the page');
    assert.match(await page.evaluate('document.getElementById("events").textContent'), /doorbell/);
  });

  test('a page event with sending on arrives as a datagram in the other namespace', async () => {
    const { page } = devices[0];
    const listener = inOther([kCuebellEvent, 'listen', '55555', '--duration', '60', '--source']);
    const heard = [];
    createInterface({ input: listener.stdout }).on('line', (line) => heard.push(line));
    // With sending on, every page message sends the current event (at first
    // the one that arrived before); the sender is ready once its socket is set
    // up, so press until the new one goes out.
    await page.check('#sending');
    await page.fill('#event-text', 'lights');
    const expected = `${devices[0].address}:`;
    await eventually(async () => {
      if (heard.some((line) => line.startsWith(expected) && line.endsWith(' lights'))) return true;
      await page.click('#send');
      return false;
    }, 20000, 'the datagram at the listener');
    listener.kill();
    await page.screenshot(`${kArtifactsDir}/events-page.png`);
  });
});
