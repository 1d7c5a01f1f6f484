// The browser's end-to-end code against the CPace draft's vectors, and its
// records against their layout, in node (the same module the page bundles).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  BINARY, Opener, Sealer, TEXT, fromBase64, generator, initiatorResponderIsk, scalarFromBytes, share, sharedSecret,
  toBase64,
} from '../../web/e2e.js';

const here = dirname(fileURLToPath(import.meta.url));
const vectors = JSON.parse(readFileSync(join(here, '../protocol/testdata/cpace-ristretto255-sha512.json'), 'utf8'));

test('CPace reproduces the draft vectors and refuses the invalid point', () => {
  const v = vectors.G_Coffee25519;
  const b = (name) => fromBase64(v[name]);
  const g = generator(b('PRS'), b('CI'), b('sid'));
  assert.equal(toBase64(g.toBytes()), v.g);
  const ya = scalarFromBytes(b('ya'));
  const yb = scalarFromBytes(b('yb'));
  assert.equal(toBase64(share(ya, g)), v.Ya);
  assert.equal(toBase64(share(yb, g)), v.Yb);
  const k = sharedSecret(ya, b('Yb'));
  assert.equal(toBase64(k), v.K);
  assert.equal(toBase64(sharedSecret(yb, b('Ya'))), v.K);
  assert.equal(toBase64(initiatorResponderIsk(b('sid'), k, b('Ya'), b('ADa'), b('Yb'), b('ADb'))), v.ISK_IR);

  const points = vectors.G_Coffee25519_points;
  const s = scalarFromBytes(fromBase64(points.Valid.s));
  assert.equal(toBase64(sharedSecret(s, fromBase64(points.Valid.X))), points.Valid['G.scalar_mult(s,decode(X))']);
  for (const bad of [fromBase64(points['Invalid Y']), new Uint8Array(32), new Uint8Array(31)]) {
    assert.throws(() => sharedSecret(s, bad), /not a valid|identity/);
  }
});

test('records open in order only, and each change is refused', () => {
  const key = new Uint8Array(32).fill(0x5a);
  const sealer = new Sealer(key);
  const first = sealer.seal(TEXT, new TextEncoder().encode('{"t":"k"}'));
  const second = sealer.seal(BINARY, Uint8Array.of(1, 2, 3));
  // Sequence, then the payload and its kind byte, then the tag.
  assert.deepEqual([...first.subarray(0, 8)], [0, 0, 0, 0, 0, 0, 0, 0]);
  assert.equal(first.length, 8 + 9 + 1 + 16);

  const opened = new Opener(key);
  assert.deepEqual(opened.open(first), { kind: TEXT, data: new TextEncoder().encode('{"t":"k"}') });
  assert.deepEqual(opened.open(second), { kind: BINARY, data: Uint8Array.of(1, 2, 3) });

  const altered = Uint8Array.from(second);
  altered[10] ^= 1;
  const cases = [
    ['replayed', [first, first], /arrived where 1/],
    ['reordered', [second], /arrived where 0/],
    ['truncated', [first.subarray(0, 20)], /too short/],
    ['altered', [first, altered], /failed authentication/],
    ['another key', [new Sealer(new Uint8Array(32)).seal(TEXT, Uint8Array.of(1))], /failed authentication/],
  ];
  for (const [name, records, error] of cases) {
    const opener = new Opener(key);
    const last = records.pop();
    for (const r of records) opener.open(r);
    assert.throws(() => opener.open(last), error, name);
    assert.throws(() => opener.open(first), /already failed/, name + ': the channel stays failed');
  }
});
