// The browser viewer's end of the end-to-end channel: the viewer's half of
// the CPace handshake on ristretto255, the key schedule and the AES-256-GCM
// records, byte for byte as the native programs speak them. Bundled with
// the audited @noble libraries into one script at build time, so the page
// loads nothing from elsewhere; synchronous, so records are sealed and
// opened strictly in order.
import { ristretto255, ristretto255_hasher } from '@noble/curves/ed25519.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { gcm } from '@noble/ciphers/aes.js';

const Point = ristretto255.Point;
const ORDER = Point.Fn.ORDER;
const encoder = new TextEncoder();
const decoder = new TextDecoder();

const DSI = encoder.encode('CPaceRistretto255');
const DSI_ISK = encoder.encode('CPaceRistretto255_ISK');
const HASH_BLOCK = 128;
const CHANNEL_LABEL = 'quvela e2e v1';
const SCHEDULE_LABEL = 'quvela e2e v1 keys';
const NONCE_SIZE = 16;
const CONFIRMATION_SIZE = 32;
const SEQUENCE_SIZE = 8;
const TAG_SIZE = 16;

export const VERSION = 1;
export const TEXT = 1;
export const BINARY = 2;
export const CHANNELS = ['relay', 'direct control', 'direct frames'];

export const utf8 = (s) => encoder.encode(s);

function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function leb128(n) {
  const out = [];
  do {
    let byte = n & 0x7f;
    n = Math.floor(n / 128);
    if (n !== 0) byte |= 0x80;
    out.push(byte);
  } while (n !== 0);
  return Uint8Array.from(out);
}

// Each part prefixed with its length (LEB128), as the CPace draft's lv_cat.
export function lvCat(...parts) {
  return concat(parts.flatMap((p) => [leb128(p.length), p]));
}

export function toBase64(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

export function fromBase64(text, size) {
  if (typeof text !== 'string') throw new Error('e2e: a field is missing');
  const s = atob(text);
  if (size !== undefined && s.length !== size) throw new Error('e2e: a field has the wrong size');
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}

function bigintFromLittleEndian(bytes) {
  let n = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(bytes[i]);
  return n;
}

// The generator for this password, channel and session.
export function generator(prs, ci, sid) {
  const used = lvCat(prs).length + lvCat(DSI).length;
  const pad = new Uint8Array(used + 1 < HASH_BLOCK ? HASH_BLOCK - 1 - used : 0);
  return ristretto255_hasher.deriveToCurve(sha512(lvCat(DSI, prs, pad, ci, sid)));
}

export function scalarFromBytes(littleEndian) {
  return bigintFromLittleEndian(littleEndian) % ORDER;
}

function randomScalar() {
  for (;;) {
    const y = bigintFromLittleEndian(crypto.getRandomValues(new Uint8Array(64))) % ORDER;
    if (y !== 0n) return y;
  }
}

export function share(y, g) {
  const p = g.multiply(y);
  if (p.is0()) throw new Error('e2e: the share is the identity element');
  return p.toBytes();
}

// Fails for an element that is not a valid point, or that makes the secret
// the identity.
export function sharedSecret(y, peer) {
  let p;
  try {
    p = Point.fromBytes(peer);
  } catch (e) {
    throw new Error("e2e: the peer's element is not a valid ristretto255 point");
  }
  const k = p.multiply(y);
  if (k.is0()) throw new Error('e2e: the shared secret is the identity element');
  return k.toBytes();
}

export function initiatorResponderIsk(sid, k, ya, adA, yb, adB) {
  return sha512(concat([lvCat(DSI_ISK, sid, k), lvCat(ya, adA), lvCat(yb, adB)]));
}

function associatedData(caps) {
  return concat([lvCat(utf8(String(caps.version))), ...caps.features.map((f) => lvCat(utf8(f)))]);
}

function schedule(isk, sid) {
  const okm = hkdf(sha256, isk, sid, utf8(SCHEDULE_LABEL), 96);
  return { hostConfirm: okm.slice(0, 32), viewerConfirm: okm.slice(32, 64), channelSecret: okm.slice(64, 96) };
}

const confirmation = (key, role) => hmac(sha256, key, utf8(role));

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

function readCapabilities(m) {
  const c = m.capabilities;
  if (!c || typeof c !== 'object' || !Number.isInteger(c.version) || c.version < 1 || !Array.isArray(c.features) ||
      !c.features.every((f) => typeof f === 'string')) {
    throw new Error('e2e: capabilities missing');
  }
  return { version: c.version, features: c.features };
}

// The key one side seals with on `channel` (an index into CHANNELS).
export function channelKey(secret, channel, fromHost) {
  const info = 'quvela e2e v1 ' + CHANNELS[channel] + (fromHost ? ' host to viewer' : ' viewer to host');
  return hkdf(sha256, secret, undefined, utf8(info), 32);
}

export const WRONG_SECRET = 'e2e: key confirmation failed (wrong secret or altered handshake)';

// The viewer's half of the handshake: hello(), then reply(share), then
// finish(confirm), which gives the session's channel secret.
export class ViewerHandshake {
  constructor(deviceId, sessionId, secret, pairingId = '') {
    this.binding = { deviceId, sessionId };
    // The access password as text, or a pairing's secret as bytes.
    this.secret = secret instanceof Uint8Array ? secret.slice() : utf8(secret);
    this.own = { version: VERSION, features: [] };
    this.nonce = crypto.getRandomValues(new Uint8Array(NONCE_SIZE));
    this.pairingId = pairingId;
    this.expected = null;
  }

  hello() {
    const m = { type: 'e2e_hello', nonce: toBase64(this.nonce) };
    if (this.pairingId) m.pairing = this.pairingId;
    return m;
  }

  reply(m) {
    if (this.expected) throw new Error('e2e: a second share from the host');
    const hostNonce = fromBase64(m.nonce, NONCE_SIZE);
    const ya = fromBase64(m.y, 32);
    const caps = readCapabilities(m);
    const sid = lvCat(utf8(this.binding.sessionId), this.nonce, hostNonce);
    const ci = lvCat(utf8(CHANNEL_LABEL), utf8(this.binding.deviceId));
    const g = generator(this.secret, ci, sid);
    const y = randomScalar();
    const yb = share(y, g);
    const k = sharedSecret(y, ya);
    const s = schedule(initiatorResponderIsk(sid, k, ya, associatedData(caps), yb, associatedData(this.own)), sid);
    this.secret.fill(0);
    this.expected = confirmation(s.hostConfirm, 'host');
    this.channelSecret = s.channelSecret;
    return {
      type: 'e2e_reply',
      y: toBase64(yb),
      capabilities: this.own,
      confirm: toBase64(confirmation(s.viewerConfirm, 'viewer')),
    };
  }

  finish(m) {
    if (!this.expected) throw new Error('e2e: the host confirmed before it shared');
    if (!sameBytes(fromBase64(m.confirm, CONFIRMATION_SIZE), this.expected)) throw new Error(WRONG_SECRET);
    return this.channelSecret;
  }
}

function putSequence(out, n) {
  for (let i = SEQUENCE_SIZE - 1; i >= 0; i--) {
    out[i] = n % 256;
    n = Math.floor(n / 256);
  }
}

function nonceFor(sequenceBytes) {
  const nonce = new Uint8Array(12);
  nonce.set(sequenceBytes, 12 - SEQUENCE_SIZE);
  return nonce;
}

// One direction of one channel. A record is the 8-byte sequence, then the
// AES-256-GCM sealing of the payload and its kind byte, under the sequence
// as nonce and associated data; the receiver takes only the next number.
export class Sealer {
  constructor(key) {
    this.key = key;
    this.next = 0;
  }
  seal(kind, payload) {
    const sequence = new Uint8Array(SEQUENCE_SIZE);
    putSequence(sequence, this.next++);
    const plain = new Uint8Array(payload.length + 1);
    plain.set(payload);
    plain[payload.length] = kind;
    return concat([sequence, gcm(this.key, nonceFor(sequence), sequence).encrypt(plain)]);
  }
}

export class Opener {
  constructor(key) {
    this.key = key;
    this.next = 0;
    this.failed = false;
  }
  // Returns {kind, data}; throws for a record that is cut, out of order or
  // altered, and for every record after one that did.
  open(record) {
    if (this.failed) throw new Error('e2e record refused: the channel already failed');
    try {
      if (record.length < SEQUENCE_SIZE + 1 + TAG_SIZE) throw new Error('e2e record too short');
      const sequence = record.subarray(0, SEQUENCE_SIZE);
      let n = 0;
      for (const b of sequence) n = n * 256 + b;
      if (n !== this.next) throw new Error('e2e record ' + n + ' arrived where ' + this.next + ' was expected');
      let plain;
      try {
        plain = gcm(this.key, nonceFor(sequence), sequence).decrypt(record.subarray(SEQUENCE_SIZE));
      } catch (e) {
        throw new Error('e2e record ' + n + ' failed authentication');
      }
      const kind = plain[plain.length - 1];
      if (kind !== TEXT && kind !== BINARY) throw new Error('e2e record ' + n + ' has an unknown payload kind');
      this.next++;
      return { kind, data: plain.subarray(0, plain.length - 1) };
    } catch (e) {
      this.failed = true;
      throw e;
    }
  }
}

// The viewer's relay channel once the handshake has confirmed the key.
export class ViewerRecords {
  constructor(channelSecret) {
    this.sealer = new Sealer(channelKey(channelSecret, 0, false));
    this.opener = new Opener(channelKey(channelSecret, 0, true));
  }
  sealText(text) {
    return this.sealer.seal(TEXT, utf8(text));
  }
  open(record) {
    const r = this.opener.open(record);
    return r.kind === TEXT ? { text: decoder.decode(r.data) } : { binary: r.data };
  }
}
