// End to end through the relay service: the real qvrelay on loopback with a
// scratch database, the real `qvagent -headless -server` on a private Xvfb
// with the X test window, a WebSocket viewer of our own that speaks the
// viewer's side of the protocol, and chromium on the page qvrelay serves.
// The steps build on each other and run in order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  CENTRE, Child, GREEN, RED, SCREEN, Transcript, WAIT_MS, WIN, checkCanvasShowsWindow, hex, launchChromium, near,
  pagePoint, startXTestWindow, startXvfb, waitForColour, withTimeout,
} from './harness.mjs';

const relayPath = process.env.QV_RELAY;
const agentPath = process.env.QV_AGENT;
const windowPath = process.env.QV_X_TEST_WINDOW;
// Reconnecting after the service comes back waits out the host's back-off.
const RECONNECT_MS = 30000;
const HEADER_SIZE = 40;

// The desktop frame header: "QVD2", then nine big-endian 32-bit fields.
function parseHeader(bytes) {
  if (bytes.length < HEADER_SIZE || bytes.subarray(0, 4).toString('latin1') !== 'QVD2') return null;
  const f = (i) => bytes.readUInt32BE(4 + 4 * i);
  return { seq: f(0), frameWidth: f(1), frameHeight: f(2), x: f(3), y: f(4), width: f(5), height: f(6) };
}

// The viewer's end of the relay protocol over the WebSocket, as the native
// viewer speaks it with direct connections turned off: the join, then an
// acknowledgement for every numbered frame (here on arrival, since only some
// frames are decoded, later; none while `holdAcks` is set). Received text
// messages and frames form its transcript.
class TestViewer extends Transcript {
  constructor(port) {
    super('the test viewer', (m) => (m.bytes ? `frame of ${m.bytes.length} bytes, ${JSON.stringify(m.header)}`
      : JSON.stringify(m)));
    this.ws = new WebSocket(`ws://127.0.0.1:${port}/ws/viewer`);
    this.ws.binaryType = 'arraybuffer';
    this.holdAcks = false;
    this.opened = new Promise((resolve, reject) => {
      this.ws.addEventListener('open', resolve);
      this.ws.addEventListener('close', () => reject(new Error('the viewer socket closed before it opened')));
    });
    this.opened.catch(() => {});
    this.closed = new Promise((resolve) => this.ws.addEventListener('close', (ev) => resolve(ev.code)));
    this.ws.addEventListener('message', (ev) => {
      if (typeof ev.data === 'string') {
        this.push(JSON.parse(ev.data));
        return;
      }
      const bytes = Buffer.from(ev.data);
      const header = parseHeader(bytes);
      this.push({ bytes, header });
      if (header && header.seq !== 0 && !this.holdAcks) this.send({ type: 'frame-ack', seq: header.seq });
    });
  }
  static async join(port, deviceId, password) {
    const viewer = new TestViewer(port);
    await withTimeout(viewer.opened, 'the viewer socket to open');
    viewer.send({ deviceId, password, protocol: 2, mode: 'balanced', manage: true, p2p: false });
    return viewer;
  }
  send(message) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
  }
  async leave() {
    this.ws.close();
    await withTimeout(this.closed, 'the viewer socket to close');
  }
  get frames() {
    return this.items.filter((m) => m.bytes);
  }
}

const scratch = mkdtempSync(join(tmpdir(), 'qv-relay-e2e-'));
const dbPath = join(scratch, 'relay.db');
let xvfb;
let xwin;
let relay; // the running one
const relays = [];
let agent;
let context;
let decoder; // a blank chromium page that decodes JPEG for the test viewer
const viewers = [];
let deviceId;
let password;

// qvrelay on `port` (0: one it picks) with the scratch database.
async function startRelay(port) {
  assert.ok(relayPath, 'QV_RELAY must name qvrelay');
  const child = new Child('qvrelay', relayPath, ['-addr', `127.0.0.1:${port}`, '-db', dbPath],
    { ...process.env, HOME: scratch, XDG_DATA_HOME: join(scratch, 'data') }, 'stderr');
  const line = await child.expect((l) => /qvrelay: listening on 127\.0\.0\.1:\d+$/.test(l), 'listening');
  child.port = Number(line.slice(line.lastIndexOf(':') + 1));
  relays.push(child);
  return child;
}

// The host, idle since its log line `mark`, starts streaming to a viewer that
// joined, and does not log a disconnection on the way.
async function expectHostStreaming(mark) {
  agent.cursor = Math.max(agent.cursor, mark);
  await agent.expectAll([
    [(l) => l.endsWith('transport: relay'), 'the relay route'],
    [(l) => l.includes('stream: viewer connected mode=balanced protocol=2'), 'the stream start'],
  ]);
  assert.deepEqual(agent.lines.slice(mark).filter((l) => l.includes('viewer disconnected')), []);
}

async function expectHostIdle() {
  await agent.expect((l) => l.endsWith('stream: viewer disconnected'), 'the host going idle');
}

// A test viewer joins the idle host and sees its screen with the window in `rgb`.
async function joinViewer(rgb) {
  const mark = agent.lines.length;
  const viewer = await TestViewer.join(relay.port, deviceId, password);
  viewers.push(viewer);
  viewer.sessionId = (await expectAdmittedWithScreen(viewer, rgb)).sessionId;
  await expectHostStreaming(mark);
  return viewer;
}

// The screen pixels at `points` of the JPEG, decoded by chromium.
function decodeJpeg(jpeg, points) {
  return decoder.evaluate(async ([b64, pts]) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
    const canvas = new OffscreenCanvas(image.width, image.height);
    const g = canvas.getContext('2d');
    g.drawImage(image, 0, 0);
    return {
      width: image.width,
      height: image.height,
      pixels: pts.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3))),
    };
  }, [jpeg.toString('base64'), points]);
}

// The viewer is admitted in control on the relay route, and the first frame
// it receives is a whole one showing the X window in `rgb` on the root.
async function expectAdmittedWithScreen(viewer, rgb) {
  const ready = await viewer.expect((m) => m.type === 'ready' || m.type === 'error' || m.type === 'busy', 'ready');
  assert.equal(ready.type, 'ready', `admitted: ${JSON.stringify(ready)}`);
  assert.match(ready.sessionId, /^[0-9a-f]{48}$/i);
  assert.equal(ready.p2p, false);
  await viewer.expect((m) => m.type === 'route-ready', 'route-ready')
    .then((m) => assert.deepEqual(m, { type: 'route-ready', sessionId: ready.sessionId, route: 'relay' }));
  const frame = await viewer.expect((m) => m.bytes !== undefined, 'a frame');
  assert.equal(viewer.frames[0], frame, 'no frame before the session');
  await checkWholeFrame(frame, rgb);
  return ready;
}

// A whole frame of the screen showing the X window in `rgb` on the root.
async function checkWholeFrame(frame, rgb) {
  assert.ok(frame.header, `a desktop frame ("QVD2"), got ${frame.bytes.subarray(0, 4).toString('latin1')}`);
  assert.ok(frame.header.seq > 0, 'a numbered frame');
  assert.deepEqual(frame.header, {
    seq: frame.header.seq, frameWidth: SCREEN.w, frameHeight: SCREEN.h, x: 0, y: 0, width: SCREEN.w, height: SCREEN.h,
  }, 'a whole frame of the screen');
  const inside = [[CENTRE.x, CENTRE.y], [WIN.x + 12, WIN.y + 12], [WIN.x + WIN.w - 13, WIN.y + WIN.h - 13]];
  const outside = [[WIN.x - 40, WIN.y - 40], [WIN.x + WIN.w + 40, WIN.y + WIN.h + 40]];
  const decoded = await decodeJpeg(frame.bytes.subarray(HEADER_SIZE), [...inside, ...outside]);
  assert.deepEqual([decoded.width, decoded.height], [SCREEN.w, SCREEN.h]);
  decoded.pixels.forEach((got, i) => {
    const [x, y] = [...inside, ...outside][i];
    if (i < inside.length) assert.ok(near(got, rgb), `frame shows rgb(${got}) at ${x},${y}, want rgb(${rgb})`);
    else assert.ok(!near(got, rgb), `outside the window the frame shows rgb(${got}) at ${x},${y}`);
  });
}

// Viewer input coordinates (fractions of the screen) for a screen pixel.
const at = (px, size) => (px + 0.5) / (size - 1);
const about = (line, x, y) => {
  const [, lx, ly] = line.split(' ').slice(-3);
  return Math.abs(Number(lx) - x) <= 2 && Math.abs(Number(ly) - y) <= 2;
};

async function held() {
  xwin.send('held');
  return xwin.expect((l) => l.startsWith('held '), 'the held keys and buttons');
}

let env;

before(async () => {
  assert.ok(agentPath, 'QV_AGENT must name qvagent');
  xvfb = await startXvfb();
  env = {
    ...process.env, DISPLAY: xvfb.display, HOME: scratch, XDG_CONFIG_HOME: join(scratch, 'config'),
    XDG_DATA_HOME: join(scratch, 'data'),
  };
  xwin = await startXTestWindow(windowPath, env, RED);
  context = await launchChromium(join(scratch, 'chromium'));
  decoder = context.pages()[0] || (await context.newPage());
  relay = await startRelay(0);
  agent = new Child('qvagent', agentPath,
    ['-headless', '-e2e=false', '-server', `http://127.0.0.1:${relay.port}`, '-config', join(scratch, 'config.json')],
    env,
    'stderr');
});

after(async () => {
  for (const v of viewers) v.ws.close();
  if (context) await context.close().catch(() => {});
  if (agent) agent.kill('SIGKILL');
  for (const r of relays) r.kill('SIGKILL');
  if (xwin) xwin.kill('SIGKILL');
  if (xvfb && xvfb.child.exitCode === null) xvfb.child.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

test('the host registers and shows its password on standard error', async () => {
  password = (await agent.expect((l) => /relay: 访问密码 = \d{8}$/.test(l), 'the password')).slice(-8);
  deviceId = (await agent.expect((l) => /relay: 设备 ID = \S+$/.test(l), 'the device ID')).split(' = ')[1];
  await relay.expect((l) => l.endsWith(`qvrelay: host ${deviceId} registered from 127.0.0.1`), 'the registration');
});

test('a viewer joins and first receives a whole frame of the screen', async () => {
  const viewer = await joinViewer(RED);
  // A repaint arrives as a delta frame, which the host sends only because
  // the first was acknowledged.
  xwin.send(`fill ${hex(GREEN)}`);
  await xwin.expect((l) => l === `filled ${hex(GREEN)}`, 'the repaint');
  const delta = await viewer.expect((m) => m.bytes !== undefined, 'a frame after the repaint');
  const h = delta.header;
  assert.ok(h && h.seq > viewer.frames[0].header.seq, 'a later numbered frame');
  assert.ok(h.x <= CENTRE.x && CENTRE.x < h.x + h.width && h.y <= CENTRE.y && CENTRE.y < h.y + h.height,
    `the changed rectangle ${JSON.stringify(h)} covers the window`);
  const { pixels: [centre] } = await decodeJpeg(delta.bytes.subarray(HEADER_SIZE), [[CENTRE.x - h.x, CENTRE.y - h.y]]);
  assert.ok(near(centre, GREEN), `the delta frame shows rgb(${centre}) at the window centre`);

  // The host answers probes for this session.
  viewer.send({ type: 'latency-ping', seq: 7 });
  assert.deepEqual(await viewer.expect((m) => m.type === 'latency-pong', 'latency-pong'),
    { type: 'latency-pong', seq: 7, sessionId: viewer.sessionId });
  // Another mode restarts the stream with a whole frame.
  viewer.send({ type: 'stream-config', protocol: 2, mode: 'detail' });
  await agent.expect((l) => l.endsWith('stream: viewer connected mode=detail protocol=2'), 'the detail mode');
  await checkWholeFrame(await viewer.expect((m) => m.bytes !== undefined, 'a frame in the new mode'), GREEN);
  xwin.send(`fill ${hex(RED)}`);
  await xwin.expect((l) => l === `filled ${hex(RED)}`, 'the repaint back');
});

test('the viewer\'s mouse, keys and text reach the X window', async () => {
  const viewer = viewers.at(-1);
  const { x: cx, y: cy } = CENTRE;
  viewer.send({ t: 'm', x: at(cx, SCREEN.w), y: at(cy, SCREEN.h) });
  await xwin.expect((l) => l.startsWith('Motion ') && about(l, cx, cy), `Motion to about ${cx},${cy}`);
  viewer.send({ t: 'd', b: 'left' });
  viewer.send({ t: 'u', b: 'left' });
  const press = await xwin.expect((l) => l.startsWith('ButtonPress '), 'ButtonPress');
  assert.ok(press.startsWith('ButtonPress 1 ') && about(press, cx, cy), `${press}, want about ${cx},${cy}`);
  await xwin.expect((l) => l.startsWith('ButtonRelease 1 '), 'ButtonRelease');
  viewer.send({ t: 'k', vk: 81, down: true, ext: false });
  viewer.send({ t: 'k', vk: 81, down: false, ext: false });
  await xwin.expect((l) => l === 'KeyPress q', 'KeyPress q');
  await xwin.expect((l) => l === 'KeyRelease q', 'KeyRelease q');
  viewer.send({ t: 'text', text: 'a中' });
  for (const line of ['KeyPress a', 'KeyRelease a', 'KeyPress U4E2D', 'KeyRelease U4E2D']) {
    await xwin.expect((l) => l === line, line);
  }
  assert.deepEqual(viewer.items.filter((m) => m.type === 'input-error'), []);
});

test('a viewer that leaves holding a key and a button leaves nothing held', async () => {
  const viewer = viewers.at(-1);
  viewer.send({ t: 'k', vk: 16, down: true, ext: false });
  viewer.send({ t: 'd', b: 'left' });
  await xwin.expectAll([
    [(l) => l === 'KeyPress Shift_L', 'KeyPress Shift_L'],
    [(l) => l.startsWith('ButtonPress 1 '), 'ButtonPress 1'],
  ]);
  const down = (await held()).split(' ');
  assert.ok(down.includes('Shift_L') && down.includes('button1'), `held: ${down.join(' ')}`);

  await viewer.leave();
  await expectHostIdle();
  await xwin.expectAll([
    [(l) => l === 'KeyRelease Shift_L', 'KeyRelease Shift_L'],
    [(l) => l.startsWith('ButtonRelease 1 '), 'ButtonRelease 1'],
  ]);
  assert.equal(await held(), 'held none');

  // The host is free for the next viewer.
  await joinViewer(RED);
});

test('the host comes back with its device ID after the service is killed', { timeout: 120000 }, async () => {
  // Killed with a frame in flight: received, not yet acknowledged.
  const viewer = viewers.at(-1);
  viewer.holdAcks = true;
  xwin.send(`fill ${hex(GREEN)}`);
  await viewer.expect((m) => m.bytes !== undefined, 'a frame after the repaint');
  relay.kill('SIGKILL');
  assert.deepEqual(await withTimeout(relay.exited, 'qvrelay to die'), { code: null, sig: 'SIGKILL' });
  await withTimeout(viewer.closed, 'the viewer to see the service go');
  // The back-off: 1 s after the lost connection, 2 s after the refused retry.
  await agent.expect((l) => /relay: 连接断开: .*，1s 后重连$/.test(l), 'the lost connection');
  await agent.expect((l) => /relay: 连接断开: .*，2s 后重连$/.test(l), 'the refused retry');

  const port = relay.port;
  relay = await startRelay(port);
  assert.equal(relay.port, port);
  await agent.expect((l) => l.endsWith(`relay: 设备 ID = ${deviceId}`), 'the same device ID again', RECONNECT_MS);
  await relay.expect((l) => l.endsWith(`qvrelay: host ${deviceId} registered from 127.0.0.1`), 'the registration');

  const again = await joinViewer(GREEN);
  await again.leave();
  await expectHostIdle();
});

// Every address and Referer the page sends, each with the request's method.
function recordRequests(page) {
  const sent = [];
  page.on('request', (r) => sent.push(`${r.method()} ${r.url()} referer=${r.headers().referer || ''}`));
  page.on('websocket', (ws) => sent.push(`websocket ${ws.url()}`));
  return sent;
}

test('the service\'s page asks for the device and shows its screen', async () => {
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const sent = recordRequests(page);
  await page.goto(`http://127.0.0.1:${relay.port}/`);
  await page.locator('#join').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#status'), '请输入设备 ID 和访问密码');
  await page.fill('#join input[name=id]', deviceId);
  await page.fill('#join input[name=pass]', password);
  const mark = agent.lines.length;
  await Promise.all([page.waitForURL(/[?&]id=/), page.click('#join button[type=submit]')]);
  await page.waitForFunction(() => document.getElementById('status').textContent === '已连接');
  const url = new URL(page.url());
  assert.equal(url.searchParams.get('id'), deviceId);
  assert.equal(url.searchParams.has('pass'), false, 'the password leaves the address bar');
  assert.equal(page.url().includes(password), false, page.url());
  assert.equal(await page.locator('#join').isHidden(), true);
  assert.ok(sent.length > 0);
  assert.deepEqual(sent.filter((r) => r.includes(password) || r.includes('pass=')), [], 'no request carries the password');

  await checkCanvasShowsWindow(page, GREEN);
  await expectHostStreaming(mark);
  const p = await pagePoint(page, CENTRE.x, CENTRE.y);
  await page.mouse.click(p.x, p.y);
  const press = await xwin.expect((l) => l.startsWith('ButtonPress '), 'ButtonPress');
  assert.ok(press.startsWith('ButtonPress 1 ') && about(press, CENTRE.x, CENTRE.y), press);
  xwin.send(`fill ${hex(RED)}`);
  await waitForColour(page, CENTRE.x, CENTRE.y, RED, 'repainted window');
  await page.close();
  await expectHostIdle();
});

test('a wrong password is refused with the reason shown', async () => {
  const wrong = password === '00000000' ? '11111111' : '00000000';
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const sent = recordRequests(page);
  await page.goto(`http://127.0.0.1:${relay.port}/?id=${deviceId}`);
  assert.equal(await page.inputValue('#join input[name=id]'), deviceId, 'the ID from the address fills the form');
  await page.fill('#join input[name=pass]', wrong);
  await page.click('#join button[type=submit]');
  await page.waitForFunction(() => document.getElementById('status').textContent === '访问密码错误');
  await relay.expect((l) => l.includes(`qvrelay: wrong password for ${deviceId} from 127.0.0.1`), 'the refusal');
  assert.deepEqual(sent.filter((r) => r.includes(wrong)), [], 'no request carries the password');
  await page.close();
});

// A second host on the same screen that takes only end-to-end viewers.
async function startEncryptedHost() {
  const host = new Child('qvagent', agentPath,
    ['-headless', '-server', `http://127.0.0.1:${relay.port}`, '-config', join(scratch, 'config-e2e.json')],
    env, 'stderr');
  const secret = (await host.expect((l) => /relay: 访问密码 = \d{8}$/.test(l), 'the password')).slice(-8);
  const id = (await host.expect((l) => /relay: 设备 ID = \S+$/.test(l), 'the device ID')).split(' = ')[1];
  await relay.expect((l) => l.includes(`host ${id} registered`), 'the registration');
  return { host, secret, id };
}

async function joinOnPage(id, secret, status, origin = `http://127.0.0.1:${relay.port}`) {
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  await page.goto(`${origin}/?id=${id}`);
  await page.fill('#join input[name=pass]', secret);
  await page.click('#join button[type=submit]');
  await page.waitForFunction((want) => document.getElementById('status').textContent === want, status);
  return page;
}

const hasStatus = (want) => document.getElementById('status').textContent === want;

// Where the page keeps what a host that remembers it handed over, if anything.
const keptPairing = (page, id) => page.evaluate((key) => localStorage.getItem(key), `quvela-pairing:${id}`);

test('end to end, the page proves the password to the host, wrong ones pause it, a remembered page gets in', async () => {
  const { host, secret, id } = await startEncryptedHost();
  // Another origin, so its storage (and the pairing in it) is its own.
  const remembered = `http://localhost:${relay.port}`;
  try {
    const asked = await joinOnPage(id, secret, '已连接（端到端加密）', remembered);
    await asked.click('#remember');
    await asked.waitForFunction(hasStatus, '对方已记住此设备，以后连接无需输入访问密码');
    await host.expect((l) => l.includes('this computer now trusts the viewer "浏览器'), 'the pairing');
    const kept = JSON.parse(await keptPairing(asked, id));
    assert.deepEqual(Object.keys(kept).sort(), ['id', 'iv', 'sealed'], 'only sealed');
    await asked.close();

    const page = await joinOnPage(id, secret, '已连接（端到端加密）');
    await checkCanvasShowsWindow(page, RED);
    const p = await pagePoint(page, CENTRE.x, CENTRE.y);
    await page.mouse.click(p.x, p.y);
    const press = await xwin.expect((l) => l.startsWith('ButtonPress '), 'ButtonPress');
    assert.ok(press.startsWith('ButtonPress 1 ') && about(press, CENTRE.x, CENTRE.y), press);
    await page.close();

    const wrong = secret === '00000000' ? '11111111' : '00000000';
    for (let i = 0; i < 5; i++) await (await joinOnPage(id, wrong, '访问密码错误')).close();
    await host.expect((l) => l.endsWith('多次密码错误，已暂停接受连接 1 分钟'), 'the pause');
    await (await joinOnPage(id, secret, '密码错误次数过多，请在 60 秒后重试')).close();
    for (const r of relays) assert.deepEqual(r.lines.filter((l) => l.includes(secret)), [], 'the service never saw it');

    // The remembered page connects by itself, paused or not, and a pairing
    // the host does not know is forgotten.
    const paired = await context.newPage();
    paired.setDefaultTimeout(WAIT_MS);
    await paired.goto(`${remembered}/?id=${id}`);
    await paired.waitForFunction(hasStatus, '已连接（端到端加密）');
    await checkCanvasShowsWindow(paired, RED);
    assert.ok(await paired.isHidden('#remember'), 'remembered already');
    await paired.evaluate((key) => {
      const kept = JSON.parse(localStorage.getItem(key));
      localStorage.setItem(key, JSON.stringify({ ...kept, id: 'no-such-pairing' }));
    }, `quvela-pairing:${id}`);
    await paired.reload();
    await paired.waitForFunction(hasStatus, '此设备已不再受信任，请输入访问密码');
    assert.equal(await keptPairing(paired, id), null);
    assert.ok(await paired.isVisible('#join'), 'it asks for the password');
    await paired.close();
  } finally {
    host.kill('SIGTERM');
    await withTimeout(host.exited, 'the end-to-end host to stop');
  }
});

// What xclip reads from the clipboard of the host's display.
const hostClipboard = () => execFileSync('xclip', ['-selection', 'clipboard', '-o'], { env, timeout: WAIT_MS }).toString();

test('end to end, copied text reaches the other side\'s clipboard', async () => {
  const { host, secret, id } = await startEncryptedHost();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${relay.port}` });
  let copier = null;
  try {
    const page = await joinOnPage(id, secret, '已连接（端到端加密）');
    // The page's clipboard goes to the host with the button.
    await page.evaluate((text) => navigator.clipboard.writeText(text), '网页上复制的文字');
    await page.click('#clip-send');
    await host.expect((l) => l.endsWith("clipboard: the other side's text is on this computer's clipboard"),
      'the host to hold the text');
    assert.equal(hostClipboard(), '网页上复制的文字');

    // A copy on the host reaches the page's clipboard.
    const file = join(scratch, 'copied-on-host');
    writeFileSync(file, '主机上复制的文字');
    copier = new Child('xclip', 'xclip', ['-quiet', '-selection', 'clipboard', '-i', file], env);
    await page.waitForFunction(async (want) => (await navigator.clipboard.readText()) === want, '主机上复制的文字',
      { polling: 200 });
    await page.close();
  } finally {
    if (copier) copier.kill('SIGTERM');
    host.kill('SIGTERM');
    await withTimeout(host.exited, 'the end-to-end host to stop');
  }
});

test('both stop cleanly, and the password was never logged', async () => {
  agent.kill('SIGTERM');
  assert.deepEqual(await withTimeout(agent.exited, 'qvagent to stop'), { code: 0, sig: null });
  relay.kill('SIGTERM');
  assert.deepEqual(await withTimeout(relay.exited, 'qvrelay to stop'), { code: 0, sig: null });
  await relay.expect((l) => l.endsWith('qvrelay: stopped'), 'stopped');
  const shown = agent.lines.filter((l) => l.includes(password));
  assert.equal(shown.length, 1, shown.join('\n'));
  assert.match(shown[0], /relay: 访问密码 = \d{8}$/);
  for (const r of relays) assert.deepEqual(r.lines.filter((l) => l.includes(password)), []);
});
