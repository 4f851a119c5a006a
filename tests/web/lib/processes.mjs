// Programs under test: the embedder programs with their WebSocket door, and
// browsers driven through page_driver.mjs, each started with an argv that may
// begin with `ip netns exec NS`.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const kBuildDir = process.env.PW_BUILD_DIR ?? fileURLToPath(new URL('../../../build/clang', import.meta.url));
export const kPacewireHost = process.env.PACEWIRE_HOST ?? `${kBuildDir}/host/pacewire-host`;
export const kCuebellHost = process.env.CUEBELL_HOST ?? `${kBuildDir}/host/cuebell-host`;
export const kArtifactsDir = process.env.PW_ARTIFACTS_DIR ?? `${kBuildDir}/web-artifacts`;
const kPageDriver = fileURLToPath(new URL('./page_driver.mjs', import.meta.url));

// Resolves when `predicate(line)` holds for a line of `lines` (a readline
// interface), or rejects after `timeoutMs`.
function waitForLine(lines, predicate, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      lines.off('line', onLine);
      reject(new Error(`no ${what} within ${timeoutMs} ms`));
    }, timeoutMs);
    const onLine = (line) => {
      if (!predicate(line)) return;
      clearTimeout(timer);
      lines.off('line', onLine);
      resolve(line);
    };
    lines.on('line', onLine);
  });
}

// An embedder program serving pages. `stderr` collects what it reported.
export class HostProcess {
  static async start(argv) {
    const host = new HostProcess(argv);
    const ready = await waitForLine(host.errorLines, (line) => line.includes(': page channel at '),
                                    10000, 'ready line').catch((error) => {
      host.child.kill('SIGKILL');
      throw new Error(`${error.message}; stderr: ${host.stderr}`);
    });
    host.url = ready.match(/page channel at (\S+),/)[1];
    host.httpBase = host.url.replace(/^ws:/, 'http:').replace(/\/page$/, '');
    return host;
  }

  constructor(argv) {
    this.child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] });
    this.stderr = '';
    this.errorLines = createInterface({ input: this.child.stderr });
    this.errorLines.on('line', (line) => { this.stderr += `${line}\n`; });
    this.exited = once(this.child, 'exit');
  }

  // Resolves with the stderr line that contains `text`.
  waitForReport(text, timeoutMs = 10000) {
    if (this.stderr.includes(text)) return Promise.resolve(text);
    return waitForLine(this.errorLines, (line) => line.includes(text), timeoutMs, `"${text}" on stderr`);
  }

  // Sends `signal` and resolves with {code, signal} once it has exited;
  // rejects when a sanitizer reported anything on the program's stderr.
  async stop(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    const [code, signalCode] = await this.exited;
    const report = this.stderr.match(/^.*(ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error:).*$/m);
    if (report) throw new Error(`sanitizer report from ${this.child.spawnfile}: ${report[0]}\n${this.stderr}`);
    return { code, signal: signalCode };
  }
}

// One headless Chromium showing `url`, run by `prefix` (e.g. ip netns exec NS).
export class BrowserPage {
  static async open(url, { prefix = [], width = 800, height = 450 } = {}) {
    const page = new BrowserPage(prefix, url, width, height);
    await waitForLine(page.lines, (line) => line.startsWith('{"ready"'), 60000, 'loaded page')
        .catch((error) => {
          page.child.kill('SIGKILL');
          throw new Error(`${error.message}; stderr: ${page.stderr}`);
        });
    return page;
  }

  constructor(prefix, url, width, height) {
    const argv = [...prefix, process.execPath, kPageDriver, url, String(width), String(height)];
    this.child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (data) => { this.stderr += data; });
    this.lines = createInterface({ input: this.child.stdout });
    this.nextId = 1;
    this.exited = once(this.child, 'exit');
  }

  async #call(command) {
    const id = this.nextId++;
    const answer = waitForLine(this.lines, (line) => line.startsWith(`{"id":${id},`), 30000, `answer ${id}`);
    this.child.stdin.write(`${JSON.stringify({ id, ...command })}\n`);
    const reply = JSON.parse(await answer);
    if ('error' in reply) throw new Error(reply.error);
    return reply.value;
  }

  evaluate(expression) { return this.#call({ evaluate: expression }); }
  screenshot(path) { return this.#call({ screenshot: path }); }
  click(selector) { return this.#call({ click: selector }); }
  fill(selector, text) { return this.#call({ fill: [selector, text] }); }
  check(selector) { return this.#call({ check: selector }); }

  async close() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 15000);
    await this.exited;
    clearTimeout(timer);
  }
}

// Polls `probe` until it returns a truthy value; rejects after `timeoutMs`.
export async function eventually(probe, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
