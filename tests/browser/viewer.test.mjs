// Drives Debian's chromium against the embedded viewer served by
// viewer_test_server, which scripts the host side of the WebSocket.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Child, WAIT_MS, launchChromium, near, pixel } from './harness.mjs';

const serverPath = process.env.QV_VIEWER_TEST_SERVER;

// The JSON messages the test server reports as received ("recv {...}").
const isRecv = (l) => l.startsWith('recv ');
const received = (server, predicate) => server.lines.filter(isRecv).map((l) => JSON.parse(l.slice(5))).filter(predicate);
const expectMessage = (server, predicate, what) =>
  server.expect((l) => isRecv(l) && predicate(JSON.parse(l.slice(5))), what);

const scratch = mkdtempSync(join(tmpdir(), 'qv-viewer-'));
let server;
let context;
after(async () => {
  if (context) await context.close().catch(() => {});
  if (server) server.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

function assertColour(actual, expected, where) {
  assert.ok(near(actual, expected), `${where}: got rgb(${actual}) want rgb(${expected})`);
}

test('viewer paints, acknowledges, reconfigures and fails on a bad frame', { timeout: 90000 }, async () => {
  assert.ok(serverPath, 'QV_VIEWER_TEST_SERVER must name the test server');
  server = new Child('viewer_test_server', serverPath, [], process.env);
  const port = (await server.expect((l) => l.startsWith('listening '), 'listening')).split(' ')[1];

  context = await launchChromium(join(scratch, 'chromium'));
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(WAIT_MS);
  await page.goto(`http://127.0.0.1:${port}/#key=scripted`);

  const start = await expectMessage(server, (m) => m.type === 'stream-start', 'stream-start');
  assert.deepEqual(JSON.parse(start.slice(5)), { type: 'stream-start', protocol: 2, mode: 'balanced' });
  await page.waitForFunction(() => document.getElementById('status').textContent === '已连接（端到端加密）');
  assert.equal(await page.textContent('#count'), '当前连接数：1');
  assert.equal(await page.isDisabled('#disconnect'), false);

  server.send('whole 1');
  await expectMessage(server, (m) => m.type === 'frame-ack' && m.seq === 1, 'frame-ack 1');
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]),
    [64, 48]);
  assertColour(await pixel(page, 8, 8), [255, 0, 0], 'top left');
  assertColour(await pixel(page, 56, 8), [0, 255, 0], 'top right');
  assertColour(await pixel(page, 8, 40), [0, 0, 255], 'bottom left');
  assertColour(await pixel(page, 56, 40), [255, 255, 255], 'bottom right');

  server.send('rect 2');
  await expectMessage(server, (m) => m.type === 'frame-ack' && m.seq === 2, 'frame-ack 2');
  assertColour(await pixel(page, 48, 36), [255, 0, 255], 'painted rectangle');
  assertColour(await pixel(page, 8, 8), [255, 0, 0], 'untouched top left');

  // A legacy frame is scaled to the size of the "meta" before it and not acknowledged.
  server.send('legacy');
  await page.waitForFunction(() => document.getElementById('screen').width === 32);
  server.send('whole 3');
  await expectMessage(server, (m) => m.type === 'frame-ack' && m.seq === 3, 'frame-ack 3');
  assert.deepEqual(received(server, (m) => m.type === 'frame-ack').map((m) => m.seq), [1, 2, 3]);

  await page.waitForFunction(() => /fps .*KB\/s · 64×48 · 往返 .*ms · 采集 3 \/ 编码 5 \/ 解码 .* ms/
    .test(document.getElementById('stats').textContent));

  await page.selectOption('#quality', 'detail');
  const config = await expectMessage(server, (m) => m.type === 'stream-config', 'stream-config');
  assert.deepEqual(JSON.parse(config.slice(5)), { type: 'stream-config', protocol: 2, mode: 'detail' });
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('quvela-display:local'))),
    { mode: 'detail', view: 'fit', clipboard: true });

  server.send('bad-width');
  await server.expect((l) => l.startsWith('closed '), 'the page to close the connection');
  await page.waitForFunction(() => document.getElementById('status').textContent === '画面解码失败，请重新连接');
  assert.equal(await page.textContent('#count'), '当前连接数：0');
  assert.equal(await page.isDisabled('#disconnect'), true);

  server.send('quit');
});
