// What the end-to-end tests share: bounded waits, child processes read line
// by line, a private Xvfb with the X test window, and chromium with helpers
// for the viewer page's canvas.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const WAIT_MS = 15000;

// The X test window's geometry on the 1280 × 720 screen, and its colours.
export const SCREEN = { w: 1280, h: 720 };
export const WIN = { x: 320, y: 160, w: 480, h: 320 };
export const CENTRE = { x: WIN.x + WIN.w / 2, y: WIN.y + WIN.h / 2 };
export const RED = [220, 40, 40];
export const GREEN = [40, 200, 60];
export const hex = (rgb) => rgb.map((v) => v.toString(16).padStart(2, '0')).join('');

// Within JPEG tolerance of `rgb`.
export const near = (got, rgb) => got.every((v, i) => Math.abs(v - rgb[i]) <= 24);

export function withTimeout(promise, what, ms = WAIT_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Polls `check` until it holds.
export async function waitUntil(check, what) {
  const deadline = Date.now() + WAIT_MS;
  while (!check()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Items that arrive in order: each expectation consumes items up to the one
// it matched, so later checks only see what happened after earlier ones.
export class Transcript {
  constructor(name, show = String) {
    this.name = name;
    this.show = show;
    this.items = [];
    this.cursor = 0;
    this.notify = () => {};
  }
  push(item) {
    this.items.push(item);
    this.notify();
  }
  async expect(predicate, what, ms = WAIT_MS) {
    const found = () => {
      const i = this.items.findIndex((l, n) => n >= this.cursor && predicate(l));
      if (i < 0) return undefined;
      this.cursor = i + 1;
      return this.items[i];
    };
    const done = new Promise((resolve) => {
      this.notify = () => {
        const l = found();
        if (l !== undefined) resolve(l);
      };
      this.notify();
    });
    try {
      return await withTimeout(done, `${what} from ${this.name}; it said:\n${this.items.map(this.show).join('\n')}`, ms);
    } finally {
      this.notify = () => {};
    }
  }
  // Waits for an item matching each of `expectations` ([predicate, what]),
  // in any order.
  async expectAll(expectations) {
    const from = this.cursor;
    let end = from;
    for (const [predicate, what] of expectations) {
      this.cursor = from;
      await this.expect(predicate, what);
      end = Math.max(end, this.cursor);
    }
    this.cursor = end;
  }
}

// A child process whose output lines (of `stream`) form a transcript; the
// other stream is passed through to ours.
export class Child extends Transcript {
  constructor(name, path, args, env, stream = 'stdout') {
    super(name);
    this.exited = new Promise((resolve) => {
      this.child = spawn(path, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
      this.child.on('exit', (code, sig) => resolve({ code, sig }));
    });
    const other = stream === 'stdout' ? 'stderr' : 'stdout';
    this.child[other].on('data', (d) => process.stderr.write(`[${name}] ${d}`));
    createInterface({ input: this.child[stream] }).on('line', (line) => this.push(line));
  }
  get lines() {
    return this.items;
  }
  send(line) {
    this.child.stdin.write(line + '\n');
  }
  kill(sig) {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(sig);
  }
}

// Xvfb on a display number it picks itself, reported on fd 3.
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0',
    `${SCREEN.w}x${SCREEN.h}x24`], { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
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

// The X test window in `rgb` on `env.DISPLAY`, once it is mapped and focused.
export async function startXTestWindow(path, env, rgb) {
  assert.ok(path, 'QV_X_TEST_WINDOW must name the X test window');
  const xwin = new Child('x_test_window', path, [WIN.x, WIN.y, WIN.w, WIN.h, hex(rgb)].map(String), env);
  await xwin.expect((l) => l === 'ready', 'ready');
  return xwin;
}

export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Debian's chromium, headless, with its profile in `userDataDir`.
export async function launchChromium(userDataDir) {
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: WAIT_MS,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// The viewer page's canvas pixel at screen position (x, y).
export function pixel(page, x, y) {
  return page.evaluate(([px, py]) => {
    const c = document.getElementById('screen');
    return Array.from(c.getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3));
  }, [x, y]);
}

// Waits until the canvas pixel is within JPEG tolerance of `rgb`.
export async function waitForColour(page, x, y, rgb, where) {
  const deadline = Date.now() + WAIT_MS;
  let got;
  while (Date.now() < deadline) {
    got = await pixel(page, x, y);
    if (near(got, rgb)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${where}: canvas shows rgb(${got}) at ${x},${y}, want rgb(${rgb})`);
}

// The page position that shows screen pixel (sx, sy) on the scaled canvas.
export async function pagePoint(page, sx, sy) {
  // The toolbar's height follows its texts, and the canvas moves with it:
  // the point is taken once the layout has held still for two frames.
  return page.evaluate(async ([x, y]) => {
    const c = document.getElementById('screen');
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    let r = c.getBoundingClientRect();
    for (let i = 0; i < 20; i++) {
      await frame();
      const now = c.getBoundingClientRect();
      const still = now.left === r.left && now.top === r.top && now.width === r.width && now.height === r.height;
      r = now;
      if (still) break;
    }
    return { x: r.left + ((x + 0.5) * r.width) / c.width, y: r.top + ((y + 0.5) * r.height) / c.height };
  }, [sx, sy]);
}

// Checks the viewer page's picture: the window in `rgb` at its centre and
// near a corner, the root around it in another colour.
export async function checkCanvasShowsWindow(page, rgb) {
  await waitForColour(page, CENTRE.x, CENTRE.y, rgb, 'window centre');
  await waitForColour(page, WIN.x + 12, WIN.y + 12, rgb, 'window corner');
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]),
    [SCREEN.w, SCREEN.h]);
  const outside = await pixel(page, WIN.x - 40, WIN.y - 40);
  assert.ok(!near(outside, rgb), `outside the window the canvas shows rgb(${outside})`);
}
