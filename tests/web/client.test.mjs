// The JavaScript client (web/page-channel.js) against a real pacewire-host.
// Run inside a private network namespace (in-private-netns.sh).
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { test } from 'node:test';
import WebSocket from 'ws';

import { connect, fetchDeviceInfo } from '../../web/page-channel.js';
import { HostProcess, kPacewireHost } from './lib/processes.mjs';

const startHost = (port) => HostProcess.start([kPacewireHost, '--websocket', `127.0.0.1:${port}`]);

// The next 'message' event whose data satisfies `predicate`.
function nextMessage(channel, predicate) {
  return new Promise((resolve) => {
    const listener = (event) => {
      if (!predicate(event.data)) return;
      channel.removeEventListener('message', listener);
      resolve(event.data);
    };
    channel.addEventListener('message', listener);
  });
}
const isVersion = (data) => typeof data === 'object' && 'VERSION' in data;

test('behaves like an embedded module element: values in both directions as JSON values',
     async (t) => {
       const host = await startHost(0);
       t.after(() => host.stop('SIGKILL'));
       const channel = connect(host.url, { WebSocket });
       t.after(() => channel.close());
       const version = nextMessage(channel, isVersion);
       await once(channel, 'open');
       assert.deepEqual(await version, { VERSION: 'NaCl-21.0802.2' });

       const echo = nextMessage(channel, (data) => typeof data === 'string' && data.includes('SET_TOTAL_PLAYTIME'));
       assert.equal(channel.postMessage({ key: 'SET_TOTAL_PLAYTIME', value: '10000' }), true);
       assert.equal(await echo, '[LOG]: [ 0: SET_TOTAL_PLAYTIME] 10000');

       const info = await fetchDeviceInfo(host.url);
       assert.equal(info.deviceAddress, '127.0.0.1');
     });

test('every play-time message says the wall-clock time its position held, without a flag',
     async (t) => {
       const host = await startHost(0);
       t.after(() => host.stop('SIGKILL'));
       const channel = connect(host.url, { WebSocket });
       t.after(() => channel.close());
       await once(channel, 'open');
       const started = Date.now();
       const playTime = nextMessage(channel, (data) => typeof data === 'object' && 'SET_PLAYTIME' in data);
       // Played alone (a negative sync ID): nothing is sent.
       channel.postMessage({ key: 'SET_TOTAL_PLAYTIME', value: '100000' });
       channel.postMessage({ key: 'START_CLOCK_WITH_SYNC_ID', value: '-1' });
       const message = await playTime;
       const heldAt = parseFloat(message.PLAYTIME_CLOCK);
       assert.ok(heldAt >= started - 1 && heldAt <= Date.now() + 1, `${message.PLAYTIME_CLOCK} within the run`);
     });

test('reconnects after the program is killed and started again, to a fresh instance', async (t) => {
  let host = await startHost(0);
  const port = new URL(host.url).port;
  t.after(() => host.stop('SIGKILL'));
  const channel = connect(host.url, { WebSocket, minDelayMs: 50, maxDelayMs: 400 });
  t.after(() => channel.close());
  await once(channel, 'open');

  const closed = once(channel, 'close');
  await host.stop('SIGKILL');
  const [closeEvent] = await closed;
  assert.equal(closeEvent.willReconnect, true);
  assert.equal(channel.connected, false);
  assert.equal(channel.postMessage({ key: 'SET_TOTAL_PLAYTIME', value: '1' }), false,
               'nothing is taken while no instance is there');

  // Let a few attempts fail before the program is back.
  await new Promise((resolve) => setTimeout(resolve, 500));
  const version = nextMessage(channel, isVersion);
  host = await startHost(port);
  await once(channel, 'open');
  assert.deepEqual(await version, { VERSION: 'NaCl-21.0802.2' });
});

test('close() ends the channel for good', async (t) => {
  const host = await startHost(0);
  t.after(() => host.stop('SIGKILL'));
  const channel = connect(host.url, { WebSocket, minDelayMs: 50 });
  await once(channel, 'open');
  const closed = once(channel, 'close');
  channel.close();
  const [closeEvent] = await closed;
  assert.equal(closeEvent.willReconnect, false);
  let reopened = false;
  channel.addEventListener('open', () => { reopened = true; });
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(reopened, false);
  await host.waitForReport('closed the connection (1000 page closed the channel)');
});
