// A home link answered by Chromium, as a remote browser client answers it: the
// home (tests/browser/link_home.cpp) offers from one host of a test lab, the
// page answers from another, both with public test addresses, and the page
// then speaks to the home's request bridge over browser channels. A relayed
// link runs through the lab's coturn. The lab needs root, as CI has.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromiumPath, launchBrowser, missingPrerequisite, serverBinary } from './server.mjs';

const linkHome = serverBinary() && path.join(path.dirname(serverBinary()), 'link_home');
const missing = missingPrerequisite()
  || (!fs.existsSync(linkHome) && `${linkHome} is not built (scripts/build asan)`)
  || (process.getuid() !== 0 && 'the lab needs root');
const lineDeadlineMs = 60000;

// A child that speaks one JSON object per line on its standard input and output.
class LineProgram {
  constructor(argv, environment = {}) {
    this.child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...environment } });
    this.log = '';
    this.lines = [];
    this.waiting = null;
    let pending = '';
    this.child.stderr.on('data', (chunk) => {
      this.log += chunk;
    });
    this.child.stdout.on('data', (chunk) => {
      pending += chunk;
      for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
        this.lines.push(JSON.parse(pending.slice(0, end)));
        pending = pending.slice(end + 1);
        this.waiting?.();
      }
    });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => {
      this.waiting?.();
      resolve(signal ?? code);
    }));
    this.exitCode = null;
    this.turn = Promise.resolve();
    this.exited.then((code) => {
      this.exitCode = code;
    });
  }

  // The next line the program writes.
  async line() {
    const until = Date.now() + lineDeadlineMs;
    while (this.lines.length === 0) {
      if (this.exitCode !== null) throw new Error(`${this.child.spawnfile} ended (${this.exitCode}):\n${this.log}`);
      if (Date.now() > until) throw new Error(`no line from ${this.child.spawnfile}:\n${this.log}`);
      await new Promise((resolve) => {
        this.waiting = resolve;
        setTimeout(resolve, 250);
      });
    }
    return this.lines.shift();
  }

  send(value) {
    this.child.stdin.write(`${JSON.stringify(value)}\n`);
  }

  // Sends one line and reads the answer to it, one exchange at a time.
  ask(value) {
    const exchange = this.turn.then(() => {
      this.send(value);
      return this.line();
    });
    this.turn = exchange.catch(() => {});
    return exchange;
  }

  // Ends the program through its standard input; its exit status.
  async end() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 20000);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
}

// The page: the remote browser client's peer connection and a record of every
// channel it opened, with what each received.
const pageScript = `
const channels = new Map();
let connection = null;
window.homeChannels = [];
const base64 = (buffer) => {
  const bytes = new Uint8Array(buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
};
const fromBase64 = (text) => Uint8Array.from(atob(text), (character) => character.charCodeAt(0));
// Only UDP candidates of component 1 with an address (no mDNS names), of one
// family when one is named.
const candidates = (sdp, family) => sdp.split('\\r\\n').filter((line) => {
  if (line === '') return false;
  if (!line.startsWith('a=candidate:')) return true;
  const tokens = line.slice(12).split(/\\s+/);
  const address = tokens[4] || '';
  const inFamily = !family || (family === 'ipv6') === address.includes(':');
  return tokens[1] === '1' && tokens[2].toLowerCase() === 'udp' && !address.endsWith('.local') && inFamily;
}).join('\\r\\n') + '\\r\\n';
// Answers the home's offer once gathering is complete. Options: relay, the
// TURN server to use alone; family, the one address family both sides may
// use; early, the label of a channel made before the answer is sent.
window.answerOffer = async (offer, { relay = null, family = null, early = null } = {}) => {
  connection = new RTCPeerConnection(relay ? { iceServers: [relay], iceTransportPolicy: 'relay' } : {});
  connection.ondatachannel = ({ channel }) => {
    const record = { label: channel.label, id: channel.id, open: channel.readyState === 'open' };
    window.homeChannels.push(record);
    channel.onopen = () => { record.open = true; };
  };
  await connection.setRemoteDescription({ type: 'offer', sdp: candidates(offer, family) });
  window.earlyChannel = early ? window.openChannel(early) : null;
  const gathered = new Promise((resolve) => connection.addEventListener('icegatheringstatechange', () => {
    if (connection.iceGatheringState === 'complete') resolve();
  }));
  await connection.setLocalDescription(await connection.createAnswer());
  if (connection.iceGatheringState !== 'complete') await gathered;
  return candidates(connection.localDescription.sdp, family);
};
// The remote browser client's signalling: a device key of WebCrypto, envelopes
// signed with it and posted to the coordination service (through the test,
// which posts them from inside the home's host).
const hex = (buffer) => Array.from(new Uint8Array(buffer), (byte) => byte.toString(16).padStart(2, '0')).join('');
// WebCrypto signs in the P1363 form, r and s of 32 bytes each; envelopes carry DER.
const derSignature = (p1363) => {
  const integer = (bytes) => {
    let start = 0;
    while (start < bytes.length - 1 && bytes[start] === 0) start += 1;
    const value = Array.from(bytes.subarray(start));
    if (value[0] & 0x80) value.unshift(0);
    return [0x02, value.length, ...value];
  };
  const raw = new Uint8Array(p1363);
  const content = [...integer(raw.subarray(0, 32)), ...integer(raw.subarray(32))];
  return new Uint8Array([0x30, content.length, ...content]);
};
const device = {};
window.makeDevice = async () => {
  const pair = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
  device.key = pair.privateKey;
  return hex(await crypto.subtle.exportKey('spki', pair.publicKey));
};
window.setDevice = (identity) => { Object.assign(device, identity); };
const encoded = (text) => new TextEncoder().encode(text);
window.signal = async (op, session, body) => {
  const text = JSON.stringify(body);
  const issued = Math.floor(Date.now() / 1000);
  const nonce = hex(crypto.getRandomValues(new Uint8Array(32)));
  const digest = hex(await crypto.subtle.digest('SHA-256', encoded(text)));
  const signed = ['tamorix-direct-signal-v1', device.fingerprint, 'device', device.id, op, session, issued, nonce, digest].join('\\n');
  const signature = await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, device.key, encoded(signed));
  const envelope = { grant: device.grant, op, session, issued, nonce, body: text, signature: hex(derSignature(signature)) };
  const reply = await fetch('/api/direct', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(envelope) });
  return { status: reply.status, body: await reply.json() };
};
// Asks for a link and polls for the home's offer: the offer envelope's op,
// session and body, with the session and challenge of the request.
window.requestLink = async () => {
  const session = crypto.randomUUID();
  const challenge = hex(crypto.getRandomValues(new Uint8Array(32)));
  const expires = Math.floor(Date.now() / 1000) + 90;
  const asked = await window.signal('browser-connect-request', session, { device: device.id, challenge, expires });
  if (asked.status !== 200) throw new Error('request refused: ' + JSON.stringify(asked));
  for (let round = 0; round < 100; round += 1) {
    const polled = await window.signal('connect-offer-poll', session, {});
    const messages = polled.body.messages || [];
    if (messages.length > 0) {
      const [offer] = messages;
      return { session, challenge, op: offer.op, offerSession: offer.session, body: JSON.parse(offer.body) };
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
  throw new Error('no offer');
};
// Posts the answer; the service's status and the body's size.
window.postAnswer = async (session, challenge, sdp) => {
  const body = { device: device.id, challenge, expires: Math.floor(Date.now() / 1000) + 90, sdp };
  const posted = await window.signal('browser-connect-answer', session, body);
  return { status: posted.status, size: encoded(JSON.stringify(body)).length };
};
window.linkState = () => ({ connection: connection.connectionState, sctp: connection.sctp?.state, dtls: connection.sctp?.transport.state });
// The types of the selected pair's candidates.
window.selectedPair = async () => {
  const stats = await connection.getStats();
  let pair = null;
  stats.forEach((entry) => {
    if (entry.type === 'transport' && entry.selectedCandidatePairId) pair = stats.get(entry.selectedCandidatePairId);
  });
  if (!pair) return null;
  const local = stats.get(pair.localCandidateId);
  const remote = stats.get(pair.remoteCandidateId);
  return { local: local.candidateType, remote: remote.candidateType, ipv6: local.address.includes(':') };
};
window.openChannel = (label) => new Promise((resolve, reject) => {
  const channel = connection.createDataChannel(label);
  channel.binaryType = 'arraybuffer';
  const record = { channel, log: [], closed: false, opened: false };
  channels.set(label, record);
  channel.onmessage = ({ data }) => record.log.push(typeof data === 'string' ? { text: data } : { binary: base64(data) });
  channel.onopen = () => { record.opened = true; resolve(channel.id); };
  channel.onclose = () => {
    record.closed = true;
    if (!record.opened) resolve(null);
  };
  setTimeout(() => reject(new Error('channel ' + label + ' neither opened nor closed')), 15000);
});
window.sendText = (label, text) => channels.get(label).channel.send(text);
window.sendBinary = (label, text) => channels.get(label).channel.send(fromBase64(text));
window.closeChannel = (label) => channels.get(label).channel.close();
window.channelLog = (label) => {
  const record = channels.get(label);
  return { log: record.log, closed: record.closed };
};
window.received = (label, count) => channels.get(label).log.length >= count;
window.channelClosed = (label) => channels.get(label).closed;
window.closeConnection = () => connection.close();
// Sends that many binary messages of that size as fast as the channel takes
// them and checks that each comes back whole and in order.
window.bulkEcho = (label, count, size) => new Promise((resolve, reject) => {
  const { channel } = channels.get(label);
  const message = (index) => Uint8Array.from({ length: size }, (_, i) => (index + i * 7) & 0xff);
  let sent = 0;
  let received = 0;
  let mismatches = 0;
  const timer = setTimeout(() => reject(new Error('bulk echo: ' + received + ' of ' + count)), 60000);
  channel.onmessage = ({ data }) => {
    const bytes = new Uint8Array(data);
    const expected = message(received);
    if (bytes.length !== size || bytes.some((byte, i) => byte !== expected[i])) mismatches += 1;
    received += 1;
    if (received === count) {
      clearTimeout(timer);
      resolve({ received, mismatches });
    }
  };
  const pump = () => {
    while (sent < count && channel.bufferedAmount < (1 << 20)) channel.send(message(sent++));
  };
  channel.bufferedAmountLowThreshold = 1 << 18;
  channel.onbufferedamountlow = pump;
  pump();
});
`;

// The bytes of the home's test songs (link_home.cpp writes the same pattern).
function songBytes(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 31 + 7) & 0xff;
  return bytes;
}

describe('a home link answered by Chromium', { skip: missing }, () => {
  let lab;
  let hosts;
  let turn;
  let browser;
  let scratch;

  before(async () => {
    lab = new LineProgram([linkHome, 'lab']);
    ({ hosts, turn } = await lab.line());
    // Chromium runs in the browser host of the lab: a wrapper enters it first.
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlin-link-'));
    const wrapper = path.join(scratch, 'chromium');
    const quoted = [...hosts.browser.command, chromiumPath].map((word) => `'${word.replaceAll("'", "'\\''")}'`);
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${quoted.join(' ')} "$@"\n`, { mode: 0o755 });
    browser = await launchBrowser({
      executablePath: wrapper,
      args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--disable-quic'],
    });
  });

  after(async () => {
    await browser?.close();
    if (lab) assert.equal(await lab.end(), 0, lab.log);
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  // A fresh page on http://127.0.0.1 (answered by the test, so a secure context
  // without a server), a home started in the home host, the offer answered and
  // the link ready at both ends.
  async function connect(homeArguments = [], options = {}) {
    const page = await browser.context.newPage();
    await page.route('http://127.0.0.1/**', (route) => route.fulfill({
      status: 200, contentType: 'text/html', body: `<!doctype html><title>link</title><script>${pageScript}</script>`,
    }));
    await page.goto('http://127.0.0.1/link.html');
    const home = new LineProgram([...hosts.home.command, linkHome, 'serve', ...homeArguments], options.environment);
    const { offer, tracks } = await home.line();
    const answer = await page.evaluate(([sdp, choices]) => window.answerOffer(sdp, choices), [offer, options]);
    // What a remote browser client may send through the coordination service.
    assert.ok(answer.length <= 2048, answer);
    home.send({ answer });
    const ready = await home.line();
    assert.equal(ready.ready, true);
    await page.waitForFunction(() => window.linkState().connection === 'connected');
    await page.waitForFunction(() => window.homeChannels.some((channel) => channel.open));
    return { page, home, offer, answer, tracks, ready };
  }

  // The page closes its peer connection: the home's closed flag turns true at
  // once (no wait for consent to lapse).
  async function finish({ page, home }) {
    await page.evaluate(() => window.closeConnection());
    let state;
    for (const until = Date.now() + 5000; Date.now() < until;) {
      home.send({ op: 'state' });
      state = await home.line();
      if (state.closed) break;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.equal(state.closed, true);
    assert.equal(state.sessions, 0);
    await page.close();
    assert.equal(await home.end(), 0, home.log);
  }

  // The home drops its link: the page sees its channels close at once.
  async function drop({ page, home }, label) {
    assert.equal(await home.end(), 0, home.log);
    await waitClosed(page, label);
    // The home's SCTP abort and DTLS close_notify reached the page.
    await page.waitForFunction(() => window.linkState().dtls === 'closed');
    assert.equal((await page.evaluate(() => window.linkState())).sctp, 'closed');
    await page.close();
  }

  const texts = async (page, label) => (await page.evaluate((name) => window.channelLog(name), label)).log;
  const waitFor = (page, label, count) => page.waitForFunction(([name, n]) => window.received(name, n), [label, count]);
  const waitClosed = (page, label) => page.waitForFunction((name) => window.channelClosed(name), label);

  // One v2 call: the request, the head, one credit per chunk, the end. `credits`
  // says how the page spends them: 'next' for all, 'cancel' at once.
  async function callV2(page, label, request, credits = 'next') {
    const id = randomUUID();
    let seen = (await texts(page, label)).length;
    await page.evaluate(([name, text]) => window.sendText(name, text), [label, JSON.stringify({ ...request, request: id })]);
    await waitFor(page, label, seen + 1);
    const head = JSON.parse((await texts(page, label))[seen].text);
    seen += 1;
    const chunks = [];
    let end = null;
    while (!end) {
      const credit = JSON.stringify({ request: id, op: credits === 'cancel' ? 'cancel' : 'next' });
      await page.evaluate(([name, text]) => window.sendText(name, text), [label, credit]);
      await waitFor(page, label, seen + 1);
      const message = (await texts(page, label))[seen];
      seen += 1;
      if (message.text !== undefined) {
        end = message.text;
      } else {
        chunks.push(Buffer.from(message.binary, 'base64'));
      }
    }
    return {
      id, head, end, chunks: chunks.map((chunk) => ({
        request: chunk.subarray(0, 16).toString('hex'), counter: chunk.readUInt32BE(16), payload: chunk.subarray(20),
      })),
    };
  }

  test('the offer is a data-only description Chromium accepts; text, binary and empty messages cross both ways', async () => {
    const early = `tamorix-browser-v2-${randomUUID()}`;
    const link = await connect(['--echo'], { early });
    const { page, offer, answer, ready } = link;
    assert.match(offer, /^m=application \d+ UDP\/DTLS\/SCTP webrtc-datachannel\r$/m);
    assert.match(offer, /^a=setup:actpass\r$/m);
    assert.match(offer, /^a=candidate:\S+ 1 udp \d+ 192\.88\.99\.\d+ \d+ typ host/im);
    assert.match(answer, /^a=setup:active\r$/m);
    assert.equal(ready.relayed, false);
    assert.deepEqual(await page.evaluate(() => window.selectedPair()), { local: 'host', remote: 'host', ipv6: false });
    // A channel the page made before it answered opened as the association came up.
    assert.equal((await page.evaluate(() => window.earlyChannel)) % 2, 0);
    await page.evaluate((name) => window.sendText(name, 'early'), early);
    await waitFor(page, early, 1);
    assert.deepEqual(await texts(page, early), [{ text: 'early' }]);
    // The home's ready channel reached the page with an odd stream id: the home is the DTLS server.
    const homeChannels = await page.evaluate(() => window.homeChannels);
    assert.deepEqual(homeChannels.map(({ label, open }) => [label, open]), [['tamorix-ready-v1', true]]);
    assert.equal(homeChannels[0].id % 2, 1);

    const label = `tamorix-browser-v2-${randomUUID()}`;
    assert.equal((await page.evaluate((name) => window.openChannel(name), label)) % 2, 0);
    const binary = Buffer.from(Array.from({ length: 5000 }, (_, i) => (i * 13) & 0xff));
    const large = Buffer.from(Array.from({ length: 60000 }, (_, i) => (i * 7 + 3) & 0xff));
    const sent = [{ text: 'hello, home' }, { binary: binary.toString('base64') }, { text: '' }, { binary: '' },
      { text: 'é'.repeat(3000) }, { binary: large.toString('base64') }];
    for (const message of sent) {
      await page.evaluate(([name, item]) => (item.text !== undefined ? window.sendText(name, item.text)
        : window.sendBinary(name, item.binary)), [label, message]);
    }
    await waitFor(page, label, sent.length);
    assert.deepEqual(await texts(page, label), sent);
    // "bye" makes the home close the channel by stream reset; the page sees it close.
    await page.evaluate((name) => window.sendText(name, 'bye'), label);
    await waitClosed(page, label);
    // Bulk both ways under both sides' flow control, then a close by the page,
    // which completes only once the home reset its side too.
    const bulk = `tamorix-browser-v2-${randomUUID()}`;
    await page.evaluate((name) => window.openChannel(name), bulk);
    assert.deepEqual(await page.evaluate(([name]) => window.bulkEcho(name, 400, 16000), [bulk]),
      { received: 400, mismatches: 0 });
    await page.evaluate((name) => window.closeChannel(name), bulk);
    await waitClosed(page, bulk);
    await finish(link);
  });

  test('browser channels carry calls through the request bridge under credits, and close as they should', async () => {
    const link = await connect([], { family: 'ipv6' });
    const { page, home, tracks, ready } = link;
    assert.equal(ready.relayed, false);
    assert.deepEqual(await page.evaluate(() => window.selectedPair()), { local: 'host', remote: 'host', ipv6: true });
    const [first, second] = tracks;
    const label = `tamorix-browser-v2-${randomUUID()}`;
    await page.evaluate((name) => window.openChannel(name), label);

    // The track list: a head, numbered chunks, the end with the byte count.
    const list = await callV2(page, label, { method: 'GET', path: '/api/tracks' });
    assert.equal(list.head.status, 200);
    assert.equal(list.head.request, list.id);
    assert.deepEqual(Object.keys(list.head), ['headers', 'request', 'status']);
    const body = Buffer.concat(list.chunks.map((chunk) => chunk.payload));
    assert.deepEqual(list.chunks.map((chunk) => chunk.counter), list.chunks.map((_, i) => i));
    assert.ok(list.chunks.every((chunk) => chunk.request === list.id.replaceAll('-', '')));
    assert.equal(list.end, JSON.stringify({ bytes: body.length, cancelled: false, end: true, request: list.id }));
    const titles = JSON.stringify(JSON.parse(body.toString()));
    assert.ok(titles.includes(first.title) && titles.includes(second.title), titles);

    // Credits for no running answer get no reply, however many come.
    const seenBefore = (await texts(page, label)).length;
    await page.evaluate(([name, text]) => {
      for (let i = 0; i < 200; i += 1) window.sendText(name, text);
    }, [label, JSON.stringify({ request: randomUUID(), op: 'next' })]);

    // A range of a song, on the same channel: the four headers, the bytes exact.
    const song = await callV2(page, label, { method: 'GET', path: `/api/stream/${first.id}`, range: 'bytes=1000-39999' });
    assert.equal(song.head.status, 206);
    assert.deepEqual(Object.keys(song.head.headers), ['accept-ranges', 'content-length', 'content-range', 'content-type']);
    assert.equal(song.head.headers['content-range'], 'bytes 1000-39999/40000');
    assert.equal(song.head.headers['content-length'], '39000');
    assert.ok(song.chunks.length >= 3 && song.chunks.every((chunk) => chunk.payload.length <= 16364));
    assert.deepEqual(song.chunks.map((chunk) => chunk.counter), song.chunks.map((_, i) => i));
    assert.ok(Buffer.concat(song.chunks.map((chunk) => chunk.payload)).equals(songBytes(40000).subarray(1000)));
    assert.equal(song.end, JSON.stringify({ bytes: 39000, cancelled: false, end: true, request: song.id }));
    assert.equal(song.head.request, song.id);
    assert.equal((await texts(page, label)).length, seenBefore + 2 + song.chunks.length);

    // A song of 1 MiB, chunk by chunk.
    const long = await callV2(page, label, { method: 'GET', path: `/api/stream/${tracks[2].id}` });
    assert.equal(long.head.headers['content-length'], String(1 << 20));
    assert.ok(Buffer.concat(long.chunks.map((chunk) => chunk.payload)).equals(songBytes(1 << 20)));
    assert.equal(long.chunks.at(-1).counter, long.chunks.length - 1);

    // A cancel before the first chunk ends the answer at once.
    const cancelled = await callV2(page, label, { method: 'GET', path: `/api/stream/${first.id}` }, 'cancel');
    assert.equal(cancelled.head.status, 200);
    assert.equal(cancelled.end, JSON.stringify({ bytes: 0, cancelled: true, end: true, request: cancelled.id }));

    // No chunk is sent without a credit: the answer waits for the next one.
    const waiting = randomUUID();
    let seen = (await texts(page, label)).length;
    await page.evaluate(([name, text]) => window.sendText(name, text),
      [label, JSON.stringify({ method: 'GET', path: `/api/stream/${first.id}`, request: waiting })]);
    await waitFor(page, label, seen + 1);
    const credit = JSON.stringify({ request: waiting, op: 'next' });
    await page.evaluate(([name, text]) => window.sendText(name, text), [label, credit]);
    await waitFor(page, label, seen + 2);
    home.send({ op: 'state' });
    assert.equal((await home.line()).sessions, 1);  // the call's device session, while it runs
    assert.equal((await texts(page, label)).length, seen + 2);
    seen += 2;
    await page.evaluate(([name, text]) => window.sendText(name, text),
      [label, JSON.stringify({ request: waiting, op: 'cancel' })]);
    await waitFor(page, label, seen + 1);
    assert.equal((await texts(page, label))[seen].text,
      JSON.stringify({ bytes: 16364, cancelled: true, end: true, request: waiting }));

    // Eight channels at most: the ninth closes at once. A channel the page
    // closes in the middle of an answer frees its place and its session.
    const more = Array.from({ length: 7 }, () => `tamorix-browser-v2-${randomUUID()}`);
    for (const name of more) await page.evaluate((channel) => window.openChannel(channel), name);
    const ninth = `tamorix-browser-v2-${randomUUID()}`;
    await page.evaluate((name) => window.openChannel(name), ninth);
    await waitClosed(page, ninth);
    const interrupted = randomUUID();
    await page.evaluate(([name, text]) => window.sendText(name, text),
      [more[0], JSON.stringify({ method: 'GET', path: `/api/stream/${tracks[2].id}`, request: interrupted })]);
    await page.evaluate(([name, text]) => window.sendText(name, text),
      [more[0], JSON.stringify({ request: interrupted, op: 'next' })]);
    await waitFor(page, more[0], 2);
    await page.evaluate((name) => window.closeChannel(name), more[0]);
    await waitClosed(page, more[0]);
    const tenth = `tamorix-browser-v2-${randomUUID()}`;
    await page.evaluate((name) => window.openChannel(name), tenth);
    assert.equal((await callV2(page, tenth, { method: 'GET', path: '/api/status' })).head.status, 200);
    for (const name of [...more.slice(1), tenth]) await page.evaluate((channel) => window.closeChannel(channel), name);

    // v1: one call, raw chunks, "next" credits; the page leaves the channel
    // open, and the home closes it itself some seconds later (checked below).
    const v1 = `tamorix-browser-v1-${randomUUID()}`;
    await page.evaluate((name) => window.openChannel(name), v1);
    await page.evaluate(([name, text]) => window.sendText(name, text),
      [v1, JSON.stringify({ method: 'GET', path: `/api/stream/${second.id}`, range: 'bytes=10-' })]);
    await waitFor(page, v1, 1);
    await page.evaluate((name) => window.sendText(name, 'next'), v1);
    await waitFor(page, v1, 2);
    await page.evaluate((name) => window.sendText(name, 'next'), v1);
    await waitFor(page, v1, 3);
    const [head, chunk, end] = await texts(page, v1);
    assert.equal(JSON.parse(head.text).request, null);
    assert.equal(JSON.parse(head.text).headers['content-range'], 'bytes 10-999/1000');
    assert.ok(Buffer.from(chunk.binary, 'base64').equals(songBytes(1000).subarray(10)));
    assert.equal(end.text, JSON.stringify({ bytes: 990, cancelled: false, end: true, request: null }));

    // Refused calls and labels close their channel without a word; a body of
    // 8192 bytes is still taken (and answered by the router).
    const moods = `/api/tracks/${first.id}/moods`;
    const refused = [
      ['outside the allowlist', `tamorix-browser-v2-${randomUUID()}`, { method: 'GET', path: '/api/settings' }],
      ['a body over 8192 bytes', `tamorix-browser-v2-${randomUUID()}`, { method: 'POST', path: moods, body: 'x'.repeat(8193) }],
      ['a binary message', `tamorix-browser-v2-${randomUUID()}`, null],
      ['a message over 16384 bytes', `tamorix-browser-v2-${randomUUID()}`, { method: 'GET', path: `/api/tracks?q=${'a'.repeat(16384)}` }],
      ['a range of 101 bytes', `tamorix-browser-v2-${randomUUID()}`, { method: 'GET', path: `/api/stream/${first.id}`, range: `bytes=${'1'.repeat(95)}` }],
      ['a list of ranges', `tamorix-browser-v2-${randomUUID()}`, { method: 'GET', path: `/api/stream/${first.id}`, range: 'bytes=0-1,4-5' }],
    ];
    for (const [why, name, request] of refused) {
      await page.evaluate((channel) => window.openChannel(channel), name);
      if (request) {
        await page.evaluate(([channel, text]) => window.sendText(channel, text),
          [name, JSON.stringify({ ...request, request: randomUUID() })]);
      } else {
        await page.evaluate((channel) => window.sendBinary(channel, 'AAEC'), name);
      }
      await waitClosed(page, name);
      assert.deepEqual(await texts(page, name), [], why);
    }
    const taken = await callV2(page, label, { method: 'POST', path: moods, body: 'x'.repeat(8192) });
    assert.ok(taken.head.status >= 400 && taken.head.status < 500, JSON.stringify(taken.head));
    for (const unknown of [`tamorix-tls-v1-${randomUUID()}`, 'tamorix-browser-v2-not-a-uuid']) {
      await page.evaluate((name) => window.openChannel(name), unknown);
      await waitClosed(page, unknown);
    }

    // The page closes its v2 channel: the home lets it go and keeps only its
    // ready channel once it closed the v1 channel too; no device session is
    // left behind.
    await page.evaluate((name) => window.closeChannel(name), label);
    await waitClosed(page, label);
    await waitClosed(page, v1);
    let state;
    for (const until = Date.now() + 10000; Date.now() < until;) {
      home.send({ op: 'state' });
      state = await home.line();
      if (state.channels === 1) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.deepEqual(state, { sessions: 0, channels: 1, closed: false, relayed: false, relay_used: 0 });
    await finish(link);
  });

  test('a relay-only link runs through the lab TURN server and still answers calls', async () => {
    const url = `turn:${turn.ipv4}:${turn.port}?transport=udp`;
    const servers = [{ urls: [url], username: turn.username, credential: turn.credential }];
    const link = await connect(['--ice-servers', JSON.stringify(servers), '--relay-only'],
      { relay: { urls: url, username: turn.username, credential: turn.credential } });
    const { page, offer, answer, ready, tracks } = link;
    assert.ok(!/typ host/.test(offer) && /typ relay/.test(offer), offer);
    assert.ok(!/typ host/.test(answer) && /typ relay/.test(answer), answer);
    assert.equal(ready.relayed, true);
    assert.deepEqual(await page.evaluate(() => window.selectedPair()), { local: 'relay', remote: 'relay', ipv6: false });
    const label = `tamorix-browser-v2-${randomUUID()}`;
    await page.evaluate((name) => window.openChannel(name), label);
    const song = await callV2(page, label, { method: 'GET', path: `/api/stream/${tracks[0].id}` });
    assert.equal(song.head.status, 200);
    assert.ok(Buffer.concat(song.chunks.map((chunk) => chunk.payload)).equals(songBytes(40000)));
    // The relayed chunks were charged to the allowance, in blocks.
    link.home.send({ op: 'state' });
    const state = await link.home.line();
    assert.equal(state.sessions, 0);
    assert.ok(state.relay_used > 0 && state.relay_used % 1310720 === 0, JSON.stringify(state));
    await drop(link, label);
  });

  test('with its UDP to the TURN server dropped, the home reaches it over TLS through its gateway', async () => {
    lab.send({ op: 'drop_udp', from: 'home', to: 'turn' });
    assert.deepEqual(await lab.line(), { dropped: true });
    const servers = [{ urls: ['turns:turn.lab.test:443?transport=tcp'], username: turn.username, credential: turn.credential }];
    const url = `turn:${turn.ipv4}:${turn.port}?transport=udp`;
    const link = await connect(['--ice-servers', JSON.stringify(servers), '--relay-only'], {
      relay: { urls: url, username: turn.username, credential: turn.credential },
      environment: { VORLIN_TURN_HOST: 'turn.lab.test', VORLIN_EXTRA_CA_FILE: turn.ca_file },
    });
    const { page, offer, ready, tracks } = link;
    assert.match(offer, new RegExp(`typ relay raddr`), offer);
    assert.equal(ready.relayed, true);
    assert.deepEqual(await page.evaluate(() => window.selectedPair()), { local: 'relay', remote: 'relay', ipv6: false });
    const label = `tamorix-browser-v2-${randomUUID()}`;
    await page.evaluate((name) => window.openChannel(name), label);
    const song = await callV2(page, label, { method: 'GET', path: `/api/stream/${tracks[2].id}` });
    assert.ok(Buffer.concat(song.chunks.map((chunk) => chunk.payload)).equals(songBytes(1 << 20)));
    await finish(link);
  });
  // The page as the remote browser client of a home with remote access: its
  // envelopes reach the coordination stand-in through the lab program, which
  // posts them from inside the home's host.
  describe('through the coordination service', () => {
    let remote;

    before(async () => {
      remote = await lab.ask({ op: 'remote' });
    });

    after(async () => {
      if (remote) assert.deepEqual(await lab.ask({ op: 'remote_end' }), { ended: true });
    });

    // A page with a freshly paired device key.
    async function pairedPage() {
      const page = await browser.context.newPage();
      await page.route('http://127.0.0.1/**', async (route) => {
        if (route.request().method() !== 'POST') {
          return route.fulfill({
            status: 200, contentType: 'text/html', body: `<!doctype html><title>remote</title><script>${pageScript}</script>`,
          });
        }
        const reply = await lab.ask({ op: 'post', text: route.request().postData() });
        return route.fulfill({ status: reply.status || 502, contentType: 'application/json', body: reply.body });
      });
      await page.goto('http://127.0.0.1/remote.html');
      const key = await page.evaluate(() => window.makeDevice());
      const { device, grant } = await lab.ask({ op: 'pair', key });
      await page.evaluate((identity) => window.setDevice(identity), { id: device, grant, fingerprint: remote.fingerprint });
      return { page, device };
    }

    // Asks for a link and answers the offer with only the page's public
    // candidates, once gathering completed; `change` rewrites the answer first.
    async function answer(page, change = (sdp) => sdp) {
      const asked = await page.evaluate(() => window.requestLink());
      assert.equal(asked.op, 'browser-connect-offer');
      assert.equal(asked.offerSession, asked.session);
      assert.equal(asked.body.challenge, asked.challenge);
      const sdp = change(await page.evaluate((offer) => window.answerOffer(offer), asked.body.sdp));
      const posted = await page.evaluate(([session, challenge, text]) => window.postAnswer(session, challenge, text),
        [asked.session, asked.challenge, sdp]);
      assert.equal(posted.status, 200);
      return posted;
    }

    // The home's state once `done` holds for it, or after 10 s.
    async function homeState(done) {
      let state;
      for (const until = Date.now() + 10000; Date.now() < until;) {
        state = await lab.ask({ op: 'state' });
        if (done(state)) break;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return state;
    }

    test('the page asks for a link, answers the offer, calls through the bridge and is dropped once its device is removed', async () => {
      const { page, device } = await pairedPage();
      const posted = await answer(page);
      // What a remote browser client may send: its answer fits the browser ops' limit.
      assert.ok(posted.size <= 2048, String(posted.size));
      await page.waitForFunction(() => window.linkState().connection === 'connected');
      let state = await homeState(({ attempts }) => attempts.at(-1)?.stage === 'encrypted_direct_connected');
      const live = state.attempts.at(-1);
      assert.deepEqual({ stage: live.stage, outcome: live.outcome, transport: live.transport, relay: live.relay_used },
        { stage: 'encrypted_direct_connected', outcome: 'in_progress', transport: 'webrtc', relay: false });

      const [first] = remote.tracks;
      const label = `tamorix-browser-v2-${randomUUID()}`;
      await page.evaluate((name) => window.openChannel(name), label);
      const list = await callV2(page, label, { method: 'GET', path: '/api/tracks' });
      assert.equal(list.head.status, 200);
      const titles = Buffer.concat(list.chunks.map((chunk) => chunk.payload)).toString();
      assert.ok(remote.tracks.every(({ title }) => titles.includes(title)), titles);
      const song = await callV2(page, label, { method: 'GET', path: `/api/stream/${first.id}`, range: 'bytes=100-20099' });
      assert.equal(song.head.status, 206);
      assert.equal(song.head.headers['content-range'], 'bytes 100-20099/40000');
      assert.ok(Buffer.concat(song.chunks.map((chunk) => chunk.payload)).equals(songBytes(40000).subarray(100, 20100)));
      assert.equal(song.end, JSON.stringify({ bytes: 20000, cancelled: false, end: true, request: song.id }));

      // The device's row goes: the home ends the session within about a
      // second, and the page sees its channel close.
      assert.deepEqual(await lab.ask({ op: 'revoke', device }), { revoked: true });
      await page.waitForFunction((name) => window.channelClosed(name), label, { timeout: 3000 });
      // The failed request is counted once its route has ended, which may be
      // after the attempt ended and the error was logged.
      state = await homeState(({ attempts, request_failures }) =>
        attempts.at(-1).outcome !== 'in_progress' && request_failures > 0);
      const ended = state.attempts.at(-1);
      assert.equal(ended.attempt, live.attempt);
      assert.equal(ended.outcome, 'failed');
      assert.equal(ended.stage, 'encrypted_direct_connected');
      assert.ok(ended.error && ended.ended_unix >= ended.started_unix, JSON.stringify(ended));
      assert.equal(state.sessions, 0);
      // The row is gone: the database layer's no-row error, counted as one failed request.
      assert.deepEqual(state.errors, ['Query returned no rows']);
      assert.equal(state.request_failures, 1);
      await page.close();
    });

    test('switching remote access off ends a running session; back on, the home answers requests again', async () => {
      const { page } = await pairedPage();
      await answer(page);
      await page.waitForFunction(() => window.linkState().connection === 'connected');
      const live = (await homeState(({ attempts }) => attempts.at(-1)?.stage === 'encrypted_direct_connected')).attempts.at(-1);
      const label = `tamorix-browser-v2-${randomUUID()}`;
      await page.evaluate((name) => window.openChannel(name), label);
      assert.equal((await callV2(page, label, { method: 'GET', path: '/api/status' })).head.status, 200);

      assert.deepEqual(await lab.ask({ op: 'remote_access', on: false }), { remote_access: false });
      let state;
      try {
        await page.waitForFunction((name) => window.channelClosed(name), label, { timeout: 3000 });
        state = await homeState(({ attempts }) => attempts.at(-1).outcome !== 'in_progress');
      } finally {
        assert.deepEqual(await lab.ask({ op: 'remote_access', on: true }), { remote_access: true });
      }
      const ended = state.attempts.at(-1);
      assert.equal(ended.attempt, live.attempt);
      // The polling loop cancels the session, unless the session's own check
      // of the approval saw it first.
      if (ended.outcome === 'failed') {
        assert.equal(state.errors.at(-1), 'Remote access is disabled');
      } else {
        assert.equal(ended.outcome, 'cancelled_or_host_stopped');
      }
      assert.equal(state.sessions, 0);
      await page.close();
    });

    test('an answer over 2048 bytes and an answer with a foreign fingerprint are refused, and leave no session behind', async () => {
      const foreign = Array.from({ length: 32 }, (_, i) => ((i * 37 + 11) & 0xff).toString(16).padStart(2, '0').toUpperCase()).join(':');
      const cases = [
        ['an answer over 2048 bytes', (sdp) => `${sdp}a=x-padding:${'p'.repeat(2100)}\r\n`, 'Invalid address proof'],
        // The DTLS handshake fails: the link never becomes ready.
        ['a foreign fingerprint', (sdp) => sdp.replace(/^a=fingerprint:sha-256 .*$/m, `a=fingerprint:sha-256 ${foreign}`),
          'Encrypted connection closed'],
      ];
      for (const [why, change, error] of cases) {
        const { page } = await pairedPage();
        const before = await lab.ask({ op: 'state' });
        const posted = await answer(page, change);
        assert.equal(posted.size > 2048, why.includes('2048'), why);
        const state = await homeState(({ attempts, request_failures }) =>
          attempts.at(-1).attempt > (before.attempts.at(-1)?.attempt ?? 0)
          && attempts.at(-1).outcome !== 'in_progress' && request_failures > before.request_failures);
        const attempt = state.attempts.at(-1);
        assert.equal(attempt.outcome, 'failed', why);
        assert.equal(attempt.stage, 'automatic_route_discovery', why);
        assert.equal(state.errors.length, before.errors.length + 1, why);
        assert.equal(state.request_failures, before.request_failures + 1, why);
        assert.equal(state.errors.at(-1), error, why);
        assert.equal(state.sessions, 0, why);
        assert.notEqual((await page.evaluate(() => window.linkState())).connection, 'connected', why);
        await page.close();
      }
    });
  });
});
