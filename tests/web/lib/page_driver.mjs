// Runs one headless Chromium showing one page, driven by JSON lines on stdin,
// so that a test can put the browser in a network namespace of its own
// (`ip netns exec NS node page_driver.mjs URL`) and still talk to it.
//
// Commands, one JSON object a line: {"id":1,"evaluate":"expression"},
// {"id":2,"screenshot":"/path.png"}, {"id":3,"click":"#selector"},
// {"id":4,"fill":["#selector","text"]}, {"id":5,"check":"#selector"}.
// Each is answered with {"id":1,"value":...} or {"id":1,"error":"..."}.
// The first line out is {"ready":true} once the page has loaded; end of input
// closes the browser.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// Quiet flags: a headless browser here must not reach for any network.
export const kChromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

const [url, width = '800', height = '450'] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), 'pw-chromium-'));
const out = (object) => process.stdout.write(`${JSON.stringify(object)}\n`);

const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: kChromiumArgs,
  viewport: { width: Number(width), height: Number(height) },
});
try {
  const page = context.pages()[0] ?? await context.newPage();
  page.on('console', (message) => process.stderr.write(`console: ${message.text()}\n`));
  page.on('pageerror', (error) => process.stderr.write(`page error: ${error.message}\n`));
  await page.goto(url);
  out({ ready: true });
  for await (const line of createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    const command = JSON.parse(line);
    try {
      let value = null;
      if ('evaluate' in command) value = await page.evaluate(command.evaluate);
      if ('screenshot' in command) await page.screenshot({ path: command.screenshot });
      if ('click' in command) await page.click(command.click);
      if ('fill' in command) await page.fill(...command.fill);
      if ('check' in command) await page.check(command.check);
      out({ id: command.id, value });
    } catch (error) {
      out({ id: command.id, error: error.message });
    }
  }
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
