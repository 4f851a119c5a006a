// The page channels compared in one run: how many frames per second reach a
// page from the module, and how long an event datagram takes from its arrival
// to the page's message handler (p50, p99), over stdio and over WebSocket.
//
// The module is Cuebell: every datagram it receives becomes two values for the
// page (a log line and the event). Each datagram carries the time it was sent,
// and the page takes the time its event arrived: on loopback the send is the
// arrival, to a few microseconds. The page is this Node process in both cases
// (a line reader for stdio, a WebSocket client for the door).
//
// Run it in a private network namespace (scripts/page-channel-bench.sh does):
//   node bench/page_channel_bench.mjs CUEBELL_HOST [--seconds 5] [--json]
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';

import { HostProcess } from '../tests/web/lib/processes.mjs';
import { RawPage } from '../tests/web/lib/raw_page.mjs';
import { percentile } from '../tests/web/lib/spread.mjs';

const { positionals, values: options } = parseArgs({
  allowPositionals: true,
  options: { seconds: { type: 'string', default: '5' }, json: { type: 'boolean', default: false },
             help: { type: 'boolean', short: 'h', default: false } },
});
if (options.help || positionals.length !== 1) {
  console.log('usage: node bench/page_channel_bench.mjs CUEBELL_HOST [--seconds S] [--json]\n' +
              'Frames per second to a page and datagram-to-page latency, stdio against WebSocket.\n' +
              'Sends to 127.0.0.1 only; run it inside a private network namespace.');
  process.exit(options.help ? 0 : 2);
}
const [cuebellHost] = positionals;
const seconds = Number(options.seconds);
const kPort = 55555;
const kLatencyGapMs = 10;  // between latency probes: the module is idle for each
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A page over stdio: the program's stdin and stdout.
async function openStdioPage(onFrame) {
  const child = spawn(cuebellHost, [], { stdio: ['pipe', 'pipe', 'ignore'] });
  createInterface({ input: child.stdout }).on('line', onFrame);
  return { close: async () => { child.stdin.end(); await once(child, 'exit'); } };
}

// A page over WebSocket: a client of the program's door.
async function openWebSocketPage(onFrame) {
  const host = await HostProcess.start([cuebellHost, '--websocket', '127.0.0.1:0']);
  const page = await RawPage.connect(host.url);
  page.socket.on('message', (data) => onFrame(data.toString()));
  return { close: async () => { await page.close(); await host.stop(); } };
}

async function measure(name, open) {
  let frames = 0;
  let receiverReady;
  const ready = new Promise((resolve) => { receiverReady = resolve; });
  const latencies = [];
  const onFrame = (frame) => {
    const at = nowMs();
    ++frames;
    if (frame.includes('UDPReceiver: Successfully created.')) receiverReady();
    const stamp = frame.match(/^\{"EVENT_TYPE":"probe (\d+\.\d+)"\}$/);
    if (stamp) latencies.push(at - Number(stamp[1]));
  };
  const page = await open(onFrame);
  await ready;  // the receiver opens on the module's 31st tick
  const sender = dgram.createSocket('udp4');

  // Latency: one probe at a time on an otherwise idle module.
  const probes = Math.round((seconds * 1000) / kLatencyGapMs);
  for (let i = 0; i < probes; ++i) {
    sender.send(`probe ${nowMs().toFixed(3)}`, kPort, '127.0.0.1');
    await sleep(kLatencyGapMs);
  }
  await sleep(200);

  // Throughput: datagrams as fast as the module takes them, frames counted at the page.
  const filler = Buffer.from('f'.repeat(64));
  const framesBefore = frames;
  const start = nowMs();
  while (nowMs() - start < seconds * 1000) {
    for (let i = 0; i < 50; ++i) sender.send(filler, kPort, '127.0.0.1');
    await sleep(1);
  }
  const framesPerSecond = (frames - framesBefore) / ((nowMs() - start) / 1000);
  sender.close();
  await page.close();
  return {
    channel: name,
    frames_per_second: Math.round(framesPerSecond),
    latency_probes: latencies.length,
    latency_p50_ms: Number(percentile(latencies, 0.5).toFixed(3)),
    latency_p99_ms: Number(percentile(latencies, 0.99).toFixed(3)),
  };
}

const results = [await measure('stdio', openStdioPage), await measure('websocket', openWebSocketPage)];
const [stdio, websocket] = results;
const ratios = {
  frames_per_second: Number((websocket.frames_per_second / stdio.frames_per_second).toFixed(2)),
  latency_p50: Number((websocket.latency_p50_ms / stdio.latency_p50_ms).toFixed(2)),
  latency_p99: Number((websocket.latency_p99_ms / stdio.latency_p99_ms).toFixed(2)),
};
if (options.json) {
  console.log(JSON.stringify({ seconds, results, websocket_over_stdio: ratios }, null, 2));
} else {
  console.log('channel     frames/s   latency p50   latency p99   probes');
  for (const r of results) {
    console.log(`${r.channel.padEnd(10)} ${String(r.frames_per_second).padStart(9)} ` +
                `${r.latency_p50_ms.toFixed(3).padStart(10)} ms ${r.latency_p99_ms.toFixed(3).padStart(10)} ms ` +
                `${String(r.latency_probes).padStart(8)}`);
  }
  console.log(`websocket / stdio: frames/s x${ratios.frames_per_second}, ` +
              `p50 x${ratios.latency_p50}, p99 x${ratios.latency_p99}`);
}
