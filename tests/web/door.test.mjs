// The rules at the WebSocket door of the embedder programs, over real sockets.
// Run inside a private network namespace (in-private-netns.sh): the programs
// listen on its loopback, and nothing they send can leave the machine.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { describe, test } from 'node:test';

import { HostProcess, eventually, kCuebellHost, kPacewireHost } from './lib/processes.mjs';
import { RawPage, isLogLine } from './lib/raw_page.mjs';

const kVersionFrame = '{"VERSION":"NaCl-21.0802.2"}';
const kCuebellDeath = '"[ERR]: NaClInstance of Cuebell is dead."';

async function startCuebell(t, ...options) {
  const host = await HostProcess.start([kCuebellHost, '--websocket', '127.0.0.1:0', ...options]);
  t.after(() => host.stop('SIGKILL'));
  return host;
}

// A page that has its instance: "VERSION" came.
async function connectPage(t, host, options) {
  const page = await RawPage.connect(host.url, options);
  t.after(() => page.socket.terminate());
  await page.waitForFrame((frame) => frame === kVersionFrame);
  return page;
}

async function closePage(host, page) {
  const before = (host.stderr.match(/closed the connection/g) ?? []).length;
  await page.close();
  // The door takes the next page once it has seen this one go.
  await eventually(() => (host.stderr.match(/closed the connection/g) ?? []).length > before, 5000,
                   'the program to see the page go');
}

// Sends a page message and waits for the module's log line about it.
async function expectEventTypeEcho(page, text) {
  page.send({ key: 'EVENT_TYPE', value: text });
  await page.waitForFrame(isLogLine(`[LOG]: [16: EVENT_TYPE] ${text}`));
}

describe('a page connecting', () => {
  test('gets a fresh instance whose first frame is VERSION, each time it comes back', async (t) => {
    const host = await startCuebell(t);
    for (const round of [1, 2]) {
      const page = await RawPage.connect(host.url);
      const first = await page.waitForFrame(() => true);
      assert.equal(first, kVersionFrame, `round ${round}`);
      await page.waitForFrame(isLogLine('[LOG]: Cuebell version: NaCl-21.0802.2'));
      await expectEventTypeEcho(page, `round ${round}`);
      await closePage(host, page);
      // The instance died with the connection; its last words went to stderr.
      await host.waitForReport(`not delivered to a page: ${kCuebellDeath}`);
    }
    assert.equal(host.child.exitCode, null, 'the program goes on serving');
  });

  test('while a page is live, a second one is refused with 409 and the first keeps its instance',
       async (t) => {
         const host = await startCuebell(t);
         const live = await connectPage(t, host);
         await assert.rejects(RawPage.connect(host.url), { status: 409 });
         await host.waitForReport('refused: another page is connected');
         await expectEventTypeEcho(live, 'still here');
         assert.equal(live.frames.filter((frame) => frame === kVersionFrame).length, 1);
       });
});

describe('the Origin of a handshake', () => {
  const cases = [
    { origin: undefined, allowed: true, why: 'a local tool sends none' },
    { origin: 'null', allowed: true, why: 'a page opened from a file' },
    { origin: 'http://localhost:8000', allowed: true, why: 'localhost, any port' },
    { origin: 'https://127.0.0.1', allowed: true, why: '127.0.0.1, no port' },
    { origin: 'http://127.0.0.5:PORT', allowed: true, why: "the program's own origin" },
    { origin: 'http://kiosk.example:8080', allowed: true, why: 'named by --allow-origin' },
    { origin: 'http://127.0.0.5:1', allowed: false, why: 'own address, other port' },
    { origin: 'http://evil.example', allowed: false, why: 'another site' },
    { origin: 'http://localhost.evil.example', allowed: false, why: 'localhost only as a prefix' },
    { origin: 'http://kiosk.example:8081', allowed: false, why: 'an allowed host on another port' },
  ];

  test('is let in or refused with 403 by the rules', async (t) => {
    const host = await HostProcess.start([kCuebellHost, '--websocket', '127.0.0.5:0',
                                          '--allow-origin', 'http://kiosk.example:8080']);
    t.after(() => host.stop('SIGKILL'));
    const port = new URL(host.url).port;
    for (const { origin, allowed, why } of cases) {
      const sent = origin?.replace('PORT', port);
      if (allowed) {
        const page = await RawPage.connect(host.url, { origin: sent });
        await page.waitForFrame((frame) => frame === kVersionFrame);
        await closePage(host, page);
      } else {
        await assert.rejects(RawPage.connect(host.url, { origin: sent }), { status: 403 },
                             `${sent}: ${why}`);
        await host.waitForReport(`origin ${sent} is not allowed`);
      }
    }
  });
});

describe('a message from the page', () => {
  const cases = [
    { name: 'over 1 MiB', send: (page) => page.send('x'.repeat((1 << 20) + 1)), code: 1009 },
    { name: 'binary', send: (page) => page.socket.send(Buffer.from('{}')), code: 1003 },
  ];
  for (const { name, send, code } of cases) {
    test(`${name} closes the connection with ${code}, and the next page is served`, async (t) => {
      const host = await startCuebell(t);
      const page = await connectPage(t, host);
      send(page);
      assert.equal((await page.closed).code, code);
      await connectPage(t, host);
    });
  }

  test('of exactly 1 MiB is still a page message', async (t) => {
    const host = await startCuebell(t);
    const page = await connectPage(t, host);
    page.send(JSON.stringify('y'.repeat((1 << 20) - 2)));
    await expectEventTypeEcho(page, 'after the big one');
  });

  test('that is not JSON is reported to the page and on stderr, and the connection goes on',
       async (t) => {
         const host = await startCuebell(t);
         const page = await connectPage(t, host);
         page.send('not json');
         await page.waitForFrame(
             (frame) => frame === '{"PAGE_CHANNEL_ERROR":"message 1: not a JSON value, skipped"}');
         await host.waitForReport('cuebell-host: message 1: not a JSON value, skipped');
         await expectEventTypeEcho(page, 'next');
       });
});

describe('a page that stops reading', () => {
  function residentKib(pid) {
    return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
  }

  test('is dropped when its queue is full; memory stays bounded and the next page is served',
       async (t) => {
         const host = await startCuebell(t, '--outgoing-queue-kib', '256');
         const frozen = await connectPage(t, host);
         // Every datagram makes two values for the page: a log line and the event.
         await frozen.waitForFrame(isLogLine('[LOG]: UDPReceiver: Successfully created.'));
         const baselineKib = residentKib(host.child.pid);
         frozen.stopReading();

         const sender = dgram.createSocket('udp4');
         t.after(() => sender.close());
         const text = Buffer.from('e'.repeat(250));
         let dropped = false;
         host.waitForReport('stopped reading', 60000).then(() => { dropped = true; });
         const deadline = Date.now() + 60000;
         while (!dropped && Date.now() < deadline) {
           for (let i = 0; i < 200; ++i) sender.send(text, 55555, '127.0.0.1');
           await new Promise((resolve) => setTimeout(resolve, 5));
         }
         assert.ok(dropped, `no overflow report; stderr: ${host.stderr}`);
         assert.match(host.stderr, /outgoing queue of 262144 bytes is full; connection dropped/);
         const grownKib = residentKib(host.child.pid) - baselineKib;
         if (process.env.PW_SANITIZE) {
           // A sanitizer keeps freed memory aside for a while: no bound to check.
           t.diagnostic(`resident memory grew by ${grownKib} KiB under ${process.env.PW_SANITIZE}`);
         } else {
           assert.ok(grownKib < 32 * 1024, `resident memory grew by ${grownKib} KiB`);
         }

         // The module's threads were never blocked: a new page is served at once.
         await connectPage(t, host);
       });
});

describe('a stop signal', () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    test(`${signal} ends the instance, closes the page with 1001 and exits 0`, async (t) => {
      const host = await startCuebell(t);
      const page = await connectPage(t, host);
      const { code, signal: killedBy } = await host.stop(signal);
      assert.deepEqual({ code, killedBy }, { code: 0, killedBy: null });
      assert.equal((await page.closed).code, 1001);
      // The instance's last values reached the page before the closing.
      assert.ok(page.frames.includes(kCuebellDeath), page.frames.slice(-3).join(' | '));
    });
  }

  test('with no page connected, the program exits 0 at once', async () => {
    const host = await HostProcess.start([kCuebellHost, '--websocket', '127.0.0.1:0']);
    assert.deepEqual(await host.stop('SIGTERM'), { code: 0, signal: null });
  });
});

describe('HTTP on the same port', () => {
  // One raw request, so that the test controls the exact target.
  function rawGet(url, target) {
    const { hostname, port } = new URL(url);
    return new Promise((resolve, reject) => {
      const socket = net.connect(Number(port), hostname, () => {
        socket.end(`GET ${target} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nConnection: close\r\n\r\n`);
      });
      let answer = '';
      socket.on('data', (data) => { answer += data; });
      socket.on('end', () => resolve(answer));
      socket.on('error', reject);
    });
  }

  test('serves the example page at /, its files, and 404 for anything outside the web folder',
       async (t) => {
         const host = await HostProcess.start([kPacewireHost, '--websocket', '127.0.0.1:0']);
         t.after(() => host.stop('SIGKILL'));
         const cases = [
           ['/', 200, 'text/html', 'player.js'],
           ['/page-channel.js', 200, 'text/javascript', 'export function connect'],
           ['/page', 426, 'text/plain', 'WebSocket connections only'],
           ['/../CMakeLists.txt', 404, 'text/plain', 'not found'],
           ['/%2e%2e/CMakeLists.txt', 404, 'text/plain', 'not found'],
           ['/.hidden', 404, 'text/plain', 'not found'],
           ['/missing.html', 404, 'text/plain', 'not found'],
         ];
         for (const [target, status, type, text] of cases) {
           const answer = await rawGet(host.url, target);
           assert.match(answer, new RegExp(`^HTTP/1.1 ${status} `), target);
           assert.match(answer, new RegExp(`Content-Type: ${type}`), target);
           assert.ok(answer.includes(text), `${target}: ${answer.slice(0, 300)}`);
         }
       });

  test('/info offers the door address as the device address, or --device-ip', async (t) => {
    const cases = [
      { options: ['--websocket', '127.0.0.5:0'], deviceAddress: '127.0.0.5' },
      { options: ['--websocket', '127.0.0.1:0', '--device-ip', '127.0.0.9'], deviceAddress: '127.0.0.9' },
    ];
    for (const { options, deviceAddress } of cases) {
      const host = await HostProcess.start([kPacewireHost, ...options]);
      t.after(() => host.stop('SIGKILL'));
      const info = await (await fetch(`${host.httpBase}/info`)).json();
      assert.equal(info.deviceAddress, deviceAddress);
      assert.equal(info.program, 'pacewire-host');
      assert.ok(info.addresses.includes('127.0.0.1'), JSON.stringify(info));
    }
  });
});

describe('the command line', () => {
  const cases = [
    { args: ['--help'], status: 0, output: /--websocket \[ADDR:\]PORT/ },
    { args: ['--websocket', '70000'], status: 2, output: /a port from 0 to 65535/ },
    { args: ['--websocket', 'nowhere:80'], status: 1, output: /not an IPv4 address: nowhere/ },
    { args: ['--allow-origin', 'http://x'], status: 2, output: /need --websocket/ },
  ];
  for (const { args, status, output } of cases) {
    test(`cuebell-host ${args.join(' ')} exits ${status}`, () => {
      const result = spawnSync(kCuebellHost, args, { encoding: 'utf8', timeout: 10000 });
      assert.equal(result.status, status);
      assert.match(result.stdout + result.stderr, output);
    });
  }

  test('a port in use is a clear error', async (t) => {
    const first = await startCuebell(t);
    const port = new URL(first.url).port;
    const result = spawnSync(kCuebellHost, ['--websocket', port], { encoding: 'utf8', timeout: 10000 });
    assert.equal(result.status, 1);
    assert.match(result.stderr, new RegExp(`cannot listen on 127.0.0.1:${port}: .*in use`));
  });
});
