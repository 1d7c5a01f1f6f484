// Browser sign-in end to end: the account client's loopback sign-in, the
// real qvrelay, and an OpenID provider (oidc-provider) that chromium signs in
// at, all on loopback.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import Provider from 'oidc-provider';

import { Child, launchChromium, WAIT_MS } from './harness.mjs';

const relayPath = process.env.QV_RELAY;
const toolPath = process.env.QV_SIGNIN_TOOL;
const scratch = mkdtempSync(join(tmpdir(), 'qv-account-'));
const children = [];
let idp;
let relay;
let context;
let proxy;
// The bodies of the sign-in tool's code exchanges, verifier included.
const exchanges = [];

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

before(async () => {
  assert.ok(relayPath && toolPath, 'QV_RELAY and QV_SIGNIN_TOOL must be set');
  // The provider's address goes into qvrelay's configuration and qvrelay's
  // into the provider's client registration, so the provider's listener
  // comes first and its handler once both are known.
  let handler = (req, res) => res.writeHead(503).end();
  idp = createServer((req, res) => handler(req, res));
  const issuer = `http://127.0.0.1:${await listen(idp)}`;
  const config = join(scratch, 'accounts.json');
  writeFileSync(config, JSON.stringify({
    secret: 'browser test secret, not a real one', devCode: '112233',
    oidc: { issuer, clientId: 'quvela-test', clientSecret: 'quvela-test-client-secret' },
  }));
  relay = new Child('qvrelay', relayPath,
    ['-addr', '127.0.0.1:0', '-db', join(scratch, 'relay.db'), '-accounts', config],
    { ...process.env, HOME: scratch }, 'stderr');
  children.push(relay);
  const line = await relay.expect((l) => /qvrelay: listening on 127\.0\.0\.1:\d+$/.test(l), 'listening');
  relay.port = Number(line.slice(line.lastIndexOf(':') + 1));

  const provider = new Provider(issuer, {
    clients: [{
      client_id: 'quvela-test', client_secret: 'quvela-test-client-secret',
      redirect_uris: [`http://127.0.0.1:${relay.port}/api/auth/google/callback`],
      response_types: ['code'], grant_types: ['authorization_code'],
    }],
    findAccount: (ctx, id) => ({ accountId: id, claims: () => ({ sub: id, name: `用户 ${id}` }) }),
    claims: { openid: ['sub'], profile: ['name'] },
    conformIdTokenClaims: false,
    features: { devInteractions: { enabled: true } },
  });
  handler = provider.callback();

  // The tool reaches qvrelay through this forwarder (as its http_proxy), so
  // the test learns the verifier only the tool knows.
  proxy = createServer((req, res) => {
    const target = new URL(req.url);
    if (target.host !== `127.0.0.1:${relay.port}`) return res.writeHead(403).end();
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (target.pathname === '/api/auth/native/exchange') exchanges.push(JSON.parse(body));
      const out = request(target, { method: req.method, headers: req.headers }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      out.on('error', () => res.writeHead(502).end());
      out.end(body);
    });
  });
  proxy.port = await listen(proxy);

  context = await launchChromium(join(scratch, 'chromium'));
  // Loopback only: the provider's sign-in page would load a web font.
  await context.route('**/*', (route) => {
    const { hostname } = new URL(route.request().url());
    return hostname === '127.0.0.1' ? route.continue() : route.abort();
  });
});

after(async () => {
  if (context) await context.close().catch(() => {});
  for (const c of children) c.kill('SIGKILL');
  if (idp) idp.close();
  if (proxy) proxy.close();
  rmSync(scratch, { recursive: true, force: true });
});

test('the client signs in through chromium, the relay and the provider', async () => {
  const config = await fetch(`http://127.0.0.1:${relay.port}/api/auth/config`).then((r) => r.json());
  assert.deepEqual(config, { google: true, devCode: true });

  const tool = new Child('account_signin_tool', toolPath, [`http://127.0.0.1:${relay.port}`],
    { ...process.env, http_proxy: `http://127.0.0.1:${proxy.port}`, no_proxy: '', NO_PROXY: '' });
  children.push(tool);
  const open = await tool.expect((l) => l.startsWith('open '), 'the address to open');
  const address = open.slice(5);
  assert.match(address, new RegExp(`^http://127\\.0\\.0\\.1:${relay.port}/api/auth/google/start\\?login=`));

  const page = context.pages()[0] || (await context.newPage());
  await page.goto(address);
  await page.fill('input[name=login]', 'wang');
  await page.fill('input[name=password]', 'any');
  await page.click('button:has-text("Sign-in")');
  await page.click('button:has-text("Continue")');  // the consent
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/callback\?/, { timeout: WAIT_MS });
  await page.getByText('登录已完成').waitFor({ timeout: WAIT_MS });
  assert.equal(await page.title(), 'quvela 登录');
  const callback = new URL(page.url());
  assert.notEqual(Number(callback.port), relay.port);

  await tool.expect((l) => l === 'user 用户 wang saved=1 devices=0', 'the signed-in user');
  // The redirect's code was single-use: replaying the tool's exchange, with
  // its own verifier, is refused.
  const code = callback.searchParams.get('code');
  assert.equal(exchanges.length, 1);
  assert.equal(exchanges[0].code, code);
  const replay = await fetch(`http://127.0.0.1:${relay.port}/api/auth/native/exchange`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-QV-CSRF': '1' },
    body: JSON.stringify(exchanges[0]),
  });
  assert.equal(replay.status, 400);
  assert.ok(!relay.items.some((l) => l.includes(code)), 'the code never reaches the log');
});
