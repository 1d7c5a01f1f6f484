// Drives Debian's chromium against the embedded viewer served by
// viewer_test_server, which scripts the host side of the WebSocket.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const serverPath = process.env.QV_VIEWER_TEST_SERVER;
const WAIT_MS = 10000;

// The test server's output lines, with bounded waits for a matching line.
class ServerProcess {
  constructor(path) {
    this.lines = [];
    this.waiters = [];
    this.child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const w of [...this.waiters]) w.check();
    });
  }
  waitFor(predicate, what) {
    return new Promise((resolve, reject) => {
      const waiter = {
        from: 0,
        check: () => {
          const found = this.lines.find(predicate);
          if (found === undefined) return;
          this.waiters = this.waiters.filter((w) => w !== waiter);
          clearTimeout(timer);
          resolve(found);
        },
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`timed out waiting for ${what}; server said:\n${this.lines.join('\n')}`));
      }, WAIT_MS);
      this.waiters.push(waiter);
      waiter.check();
    });
  }
  received(predicate) {
    return this.lines
      .filter((l) => l.startsWith('recv '))
      .map((l) => JSON.parse(l.slice(5)))
      .filter(predicate);
  }
  waitForMessage(predicate, what) {
    return this.waitFor((l) => l.startsWith('recv ') && predicate(JSON.parse(l.slice(5))), what);
  }
  command(line) {
    this.child.stdin.write(line + '\n');
  }
  stop() {
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
  }
}

const userDataDir = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
let server;
let context;
after(async () => {
  if (context) await context.close().catch(() => {});
  if (server) server.stop();
  rmSync(userDataDir, { recursive: true, force: true });
});

async function pixel(page, x, y) {
  return page.evaluate(([px, py]) => {
    const c = document.getElementById('screen');
    return Array.from(c.getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3));
  }, [x, y]);
}

function assertColour(actual, expected, where) {
  const close = actual.every((v, i) => Math.abs(v - expected[i]) <= 24);
  assert.ok(close, `${where}: got rgb(${actual}) want rgb(${expected})`);
}

test('viewer paints, acknowledges, reconfigures and fails on a bad frame', { timeout: 90000 }, async () => {
  assert.ok(serverPath, 'QV_VIEWER_TEST_SERVER must name the test server');
  server = new ServerProcess(serverPath);
  const port = (await server.waitFor((l) => l.startsWith('listening '), 'listening')).split(' ')[1];

  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: WAIT_MS,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(WAIT_MS);
  await page.goto(`http://127.0.0.1:${port}/#key=scripted`);

  const start = await server.waitForMessage((m) => m.type === 'stream-start', 'stream-start');
  assert.deepEqual(JSON.parse(start.slice(5)), { type: 'stream-start', protocol: 2, mode: 'balanced' });
  await page.waitForFunction(() => document.getElementById('status').textContent === '已连接');
  assert.equal(await page.textContent('#count'), '当前连接数：1');
  assert.equal(await page.isDisabled('#disconnect'), false);

  server.command('whole 1');
  await server.waitForMessage((m) => m.type === 'frame-ack' && m.seq === 1, 'frame-ack 1');
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]),
    [64, 48]);
  assertColour(await pixel(page, 8, 8), [255, 0, 0], 'top left');
  assertColour(await pixel(page, 56, 8), [0, 255, 0], 'top right');
  assertColour(await pixel(page, 8, 40), [0, 0, 255], 'bottom left');
  assertColour(await pixel(page, 56, 40), [255, 255, 255], 'bottom right');

  server.command('rect 2');
  await server.waitForMessage((m) => m.type === 'frame-ack' && m.seq === 2, 'frame-ack 2');
  assertColour(await pixel(page, 48, 36), [255, 0, 255], 'painted rectangle');
  assertColour(await pixel(page, 8, 8), [255, 0, 0], 'untouched top left');

  // A legacy frame is scaled to the size of the "meta" before it and not acknowledged.
  server.command('legacy');
  await page.waitForFunction(() => document.getElementById('screen').width === 32);
  server.command('whole 3');
  await server.waitForMessage((m) => m.type === 'frame-ack' && m.seq === 3, 'frame-ack 3');
  assert.deepEqual(server.received((m) => m.type === 'frame-ack').map((m) => m.seq), [1, 2, 3]);

  await page.waitForFunction(() => /fps .*KB\/s · 64×48 · 往返 .*ms · 采集 3 \/ 编码 5 \/ 解码 .* ms/
    .test(document.getElementById('stats').textContent));

  await page.selectOption('#quality', 'detail');
  const config = await server.waitForMessage((m) => m.type === 'stream-config', 'stream-config');
  assert.deepEqual(JSON.parse(config.slice(5)), { type: 'stream-config', protocol: 2, mode: 'detail' });
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('quvela-display:local'))),
    { mode: 'detail', view: 'fit' });

  server.command('bad-width');
  await server.waitFor((l) => l.startsWith('closed '), 'the page to close the connection');
  await page.waitForFunction(() => document.getElementById('status').textContent === '画面解码失败，请重新连接');
  assert.equal(await page.textContent('#count'), '当前连接数：0');
  assert.equal(await page.isDisabled('#disconnect'), true);

  server.command('quit');
});
