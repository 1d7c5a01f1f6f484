// End to end: chromium opens the page served by the real `qvagent -lan
// -headless` on a private Xvfb, sees the X screen on its canvas and drives an
// X test window through the agent's input injection.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const agentPath = process.env.QV_AGENT;
const windowPath = process.env.QV_X_TEST_WINDOW;
const WAIT_MS = 15000;

// The X test window's geometry on the 1280 × 720 screen, and its colours.
const WIN = { x: 320, y: 160, w: 480, h: 320 };
const RED = [220, 40, 40];
const GREEN = [40, 200, 60];
const hex = (rgb) => rgb.map((v) => v.toString(16).padStart(2, '0')).join('');

function withTimeout(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT_MS);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Polls `check` until it holds.
async function waitUntil(check, what) {
  const deadline = Date.now() + WAIT_MS;
  while (!check()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A child process whose output lines are read in order: each expectation
// consumes lines up to the one it matched, so later checks only see what
// happened after earlier ones.
class Child {
  constructor(name, path, args, env, stream = 'stdout') {
    this.name = name;
    this.lines = [];
    this.cursor = 0;
    this.notify = () => {};
    this.exited = new Promise((resolve) => {
      this.child = spawn(path, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
      this.child.on('exit', (code, sig) => resolve({ code, sig }));
    });
    const other = stream === 'stdout' ? 'stderr' : 'stdout';
    this.child[other].on('data', (d) => process.stderr.write(`[${name}] ${d}`));
    createInterface({ input: this.child[stream] }).on('line', (line) => {
      this.lines.push(line);
      this.notify();
    });
  }
  async expect(predicate, what) {
    const found = () => {
      const i = this.lines.findIndex((l, n) => n >= this.cursor && predicate(l));
      if (i < 0) return null;
      this.cursor = i + 1;
      return this.lines[i];
    };
    const done = new Promise((resolve) => {
      this.notify = () => {
        const l = found();
        if (l !== null) resolve(l);
      };
      this.notify();
    });
    try {
      return await withTimeout(done, `${what} from ${this.name}; it said:\n${this.lines.join('\n')}`);
    } finally {
      this.notify = () => {};
    }
  }
  send(line) {
    this.child.stdin.write(line + '\n');
  }
  kill(sig) {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(sig);
  }
}

// Xvfb on a display number it picks itself, reported on fd 3.
async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0', '1280x720x24'],
    { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  let text = '';
  const display = await withTimeout(new Promise((resolve, reject) => {
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    child.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  }), 'Xvfb to report its display');
  return { child, display };
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const scratch = mkdtempSync(join(tmpdir(), 'qv-lan-e2e-'));
let xvfb;
let xwin;
let agent;
let context;
after(async () => {
  if (context) await context.close().catch(() => {});
  if (agent) agent.kill('SIGKILL');
  if (xwin) xwin.kill('SIGKILL');
  if (xvfb && xvfb.child.exitCode === null) xvfb.child.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

function pixel(page, x, y) {
  return page.evaluate(([px, py]) => {
    const c = document.getElementById('screen');
    return Array.from(c.getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3));
  }, [x, y]);
}

// Waits until the canvas pixel is within JPEG tolerance of `rgb`.
async function waitForColour(page, x, y, rgb, where) {
  const deadline = Date.now() + WAIT_MS;
  let got;
  while (Date.now() < deadline) {
    got = await pixel(page, x, y);
    if (got.every((v, i) => Math.abs(v - rgb[i]) <= 24)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${where}: canvas shows rgb(${got}) at ${x},${y}, want rgb(${rgb})`);
}

// The page position that shows screen pixel (sx, sy) on the scaled canvas.
async function pagePoint(page, sx, sy) {
  return page.evaluate(([x, y]) => {
    const c = document.getElementById('screen');
    const r = c.getBoundingClientRect();
    return { x: r.left + ((x + 0.5) * r.width) / c.width, y: r.top + ((y + 0.5) * r.height) / c.height };
  }, [sx, sy]);
}

test('the LAN viewer shows the X screen and drives it', { timeout: 120000 }, async () => {
  assert.ok(agentPath, 'QV_AGENT must name qvagent');
  assert.ok(windowPath, 'QV_X_TEST_WINDOW must name the X test window');
  xvfb = await startXvfb();
  const env = { ...process.env, DISPLAY: xvfb.display, HOME: scratch, XDG_CONFIG_HOME: join(scratch, 'config') };

  xwin = new Child('x_test_window', windowPath, [WIN.x, WIN.y, WIN.w, WIN.h, hex(RED)].map(String), env);
  await xwin.expect((l) => l === 'ready', 'ready');

  const port = await freePort();
  agent = new Child('qvagent', agentPath,
    ['-lan', '-headless', '-addr', `127.0.0.1:${port}`, '-config', join(scratch, 'config.json')], env, 'stderr');
  await agent.expect((l) => l.includes('qvagent: listening on'), 'listening');
  const opened = await agent.expect((l) => l.startsWith('qvagent: open '), 'the address to open');
  const address = opened.slice('qvagent: open '.length);
  assert.match(address, new RegExp(`^http://127\\.0\\.0\\.1:${port}/#key=[A-Za-z0-9_-]{22}$`));

  context = await chromium.launchPersistentContext(join(scratch, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: WAIT_MS,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(WAIT_MS);
  const sent = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => {
    if (typeof f.payload === 'string') sent.push(JSON.parse(f.payload));
  }));
  // Without the key the page says what it needs and does not connect.
  const bare = await context.newPage();
  await bare.goto(`http://127.0.0.1:${port}/`);
  await bare.waitForFunction(() => document.getElementById('status').textContent.includes('#key='));
  await bare.close();
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById('status').textContent === '已连接');
  await agent.expect((l) => l.includes('qvagent: controller connected from 127.0.0.1:'), 'controller connected');

  // The screen: the window in its colour, the root around it not.
  const cx = WIN.x + WIN.w / 2, cy = WIN.y + WIN.h / 2;
  await waitForColour(page, cx, cy, RED, 'window centre');
  await waitForColour(page, WIN.x + 12, WIN.y + 12, RED, 'window corner');
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]),
    [1280, 720]);
  const outside = await pixel(page, WIN.x - 40, WIN.y - 40);
  assert.ok(Math.abs(outside[0] - RED[0]) > 60 || Math.abs(outside[1] - RED[1]) > 60,
    `outside the window the canvas shows rgb(${outside})`);
  await waitUntil(() => sent.some((m) => m.type === 'frame-ack'), 'the page to acknowledge a delta frame');

  // A click on the window's picture lands on the window at the same place.
  const p = await pagePoint(page, cx, cy);
  await page.mouse.click(p.x, p.y);
  const press = (await xwin.expect((l) => l.startsWith('ButtonPress '), 'ButtonPress')).split(' ');
  assert.equal(press[1], '1');
  assert.ok(Math.abs(Number(press[2]) - cx) <= 3 && Math.abs(Number(press[3]) - cy) <= 3,
    `click at ${press[2]},${press[3]}, want about ${cx},${cy}`);
  await xwin.expect((l) => l.startsWith('ButtonRelease 1 '), 'ButtonRelease');

  await page.keyboard.press('q');
  await xwin.expect((l) => l === 'KeyPress q', 'KeyPress q');
  await xwin.expect((l) => l === 'KeyRelease q', 'KeyRelease q');

  // "清晰" reconfigures the stream, and changes still arrive afterwards.
  await page.selectOption('#quality', { label: '清晰' });
  await waitUntil(() => sent.some((m) => m.type === 'stream-config'), 'stream-config');
  assert.deepEqual(sent.find((m) => m.type === 'stream-config'), { type: 'stream-config', protocol: 2, mode: 'detail' });
  await agent.expect((l) => l.includes('stream: viewer connected mode=detail protocol=2'), 'the detail mode');
  const acksBefore = sent.filter((m) => m.type === 'frame-ack').length;
  xwin.send(`fill ${hex(GREEN)}`);
  await xwin.expect((l) => l === `filled ${hex(GREEN)}`, 'the repaint');
  await waitForColour(page, cx, cy, GREEN, 'repainted window');
  assert.ok(sent.filter((m) => m.type === 'frame-ack').length > acksBefore, 'frames are acknowledged after the change');
  await page.waitForFunction(() => /^[1-9]\d* fps/.test(document.getElementById('stats').textContent));

  // A key held down when the page goes away is released on the X side.
  const q = await pagePoint(page, cx, cy);
  await page.mouse.click(q.x, q.y);
  await xwin.expect((l) => l.startsWith('ButtonRelease 1 '), 'second ButtonRelease');
  await page.keyboard.down('Shift');
  await xwin.expect((l) => l === 'KeyPress Shift_L', 'KeyPress Shift_L');
  await page.close();
  await xwin.expect((l) => l === 'KeyRelease Shift_L', 'KeyRelease Shift_L after the page closed');
  await agent.expect((l) => l.includes('qvagent: controller disconnected'), 'controller disconnected');

  // The controller slot is free again for a new page.
  const again = await context.newPage();
  await again.goto(address);
  await again.waitForFunction(() => document.getElementById('status').textContent === '已连接', null,
    { timeout: WAIT_MS });
  await waitForColour(again, cx, cy, GREEN, 'window centre on the new page');
  await context.close();
  context = null;

  agent.kill('SIGTERM');
  const ended = await withTimeout(agent.exited, 'qvagent to stop on SIGTERM');
  assert.deepEqual(ended, { code: 0, sig: null }, 'qvagent stops cleanly on SIGTERM');
  xwin.send('quit');
  await withTimeout(xwin.exited, 'the X test window to exit');
  xvfb.child.kill('SIGTERM');
});
