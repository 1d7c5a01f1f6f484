// End to end: chromium opens the page served by the real `qvagent -lan
// -headless` on a private Xvfb, sees the X screen on its canvas and drives an
// X test window through the agent's input injection.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  CENTRE, Child, GREEN, RED, WAIT_MS, checkCanvasShowsWindow, freePort, hex, launchChromium, pagePoint, startXTestWindow,
  startXvfb, waitForColour, withTimeout,
} from './harness.mjs';

const agentPath = process.env.QV_AGENT;
const windowPath = process.env.QV_X_TEST_WINDOW;
const { x: cx, y: cy } = CENTRE;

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

test('the LAN viewer shows the X screen and drives it', { timeout: 120000 }, async () => {
  assert.ok(agentPath, 'QV_AGENT must name qvagent');
  xvfb = await startXvfb();
  const env = { ...process.env, DISPLAY: xvfb.display, HOME: scratch, XDG_CONFIG_HOME: join(scratch, 'config') };

  xwin = await startXTestWindow(windowPath, env, RED);

  const port = await freePort();
  agent = new Child('qvagent', agentPath,
    ['-lan', '-headless', '-addr', `127.0.0.1:${port}`, '-config', join(scratch, 'config.json')], env, 'stderr');
  await agent.expect((l) => l.includes('qvagent: listening on'), 'listening');
  const opened = await agent.expect((l) => l.startsWith('qvagent: open '), 'the address to open');
  const address = opened.slice('qvagent: open '.length);
  assert.match(address, new RegExp(`^http://127\\.0\\.0\\.1:${port}/#key=[A-Za-z0-9_-]{22}$`));

  context = await launchChromium(join(scratch, 'chromium'));
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(WAIT_MS);
  // What the page puts on the wire: the handshake in the clear, and then
  // only records.
  const sentText = [];
  const sentBinary = [];
  const socketUrls = [];
  page.on('websocket', (ws) => {
    socketUrls.push(ws.url());
    ws.on('framesent', (f) => {
      if (typeof f.payload === 'string') sentText.push(f.payload);
      else sentBinary.push(Buffer.from(f.payload));
    });
  });
  // Without the key the page says what it needs and does not connect.
  const bare = await context.newPage();
  await bare.goto(`http://127.0.0.1:${port}/`);
  await bare.waitForFunction(() => document.getElementById('status').textContent.includes('#key='));
  await bare.close();
  // A wrong key is refused in the handshake, and the page says so.
  const wrong = await context.newPage();
  await wrong.goto(address.replace(/.$/, (c) => (c === 'x' ? 'y' : 'x')));
  await wrong.waitForFunction(() => document.getElementById('status').textContent.startsWith('访问密钥错误'));
  await wrong.close();
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById('status').textContent === '已连接（端到端加密）');
  await agent.expect((l) => l.includes('qvagent: controller connected from 127.0.0.1:'), 'controller connected');
  // While it is connected, a second page with the key is told it must wait.
  const second = await context.newPage();
  await second.goto(address);
  await second.waitForFunction(() => document.getElementById('status').textContent === '另一控制端已连接，请稍后重试');
  await second.close();

  // The screen: the window in its colour, the root around it not.
  await checkCanvasShowsWindow(page, RED);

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

  // Text from the page's panel is typed into the window, characters the
  // keyboard has no key for included, and the panel folds away.
  await page.click('#text-open');
  await page.fill('#text', 'a中');
  await page.click('#text-send');
  await xwin.expect((l) => l === 'KeyPress a', 'KeyPress a from the text panel');
  await xwin.expect((l) => l === 'KeyPress U4E2D', 'KeyPress U4E2D from the text panel');
  assert.ok(await page.isHidden('#panel'), 'the panel folds away after sending');

  // "清晰" reconfigures the stream, and changes still arrive afterwards: the
  // host sends a frame only once the one before it was acknowledged.
  await page.selectOption('#quality', { label: '清晰' });
  await agent.expect((l) => l.includes('stream: viewer connected mode=detail protocol=2'), 'the detail mode');
  xwin.send(`fill ${hex(GREEN)}`);
  await xwin.expect((l) => l === `filled ${hex(GREEN)}`, 'the repaint');
  await waitForColour(page, cx, cy, GREEN, 'repainted window');
  await page.waitForFunction(() => /^[1-9]\d* fps/.test(document.getElementById('stats').textContent));

  // The key never left the page, and nothing but the handshake went out in
  // the clear: the acknowledgements, input and text above were all records.
  const key = new URL(address).hash.slice('#key='.length);
  assert.deepEqual(socketUrls, [`ws://127.0.0.1:${port}/ws`]);
  assert.deepEqual(sentText.map((t) => JSON.parse(t).type), ['e2e_hello', 'e2e_reply']);
  assert.ok(sentBinary.length > 10, `${sentBinary.length} records sent`);
  for (const payload of [...sentText, ...sentBinary]) {
    assert.ok(!Buffer.from(payload).includes(key), 'the key on the wire');
    assert.ok(!Buffer.from(payload).includes('a中'), 'the typed text on the wire');
  }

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
  await again.waitForFunction(() => document.getElementById('status').textContent === '已连接（端到端加密）', null,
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
