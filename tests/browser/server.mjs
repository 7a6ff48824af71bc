// Shared pieces of the browser tests: the real server started on loopback with
// a temporary state directory and a tiny generated music folder, and headless
// Chromium driven by playwright-core with a fresh profile.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const artifacts = path.join(repository, 'tests', 'browser', 'artifacts');
export const chromiumPath = '/usr/bin/chromium';
const startDeadlineMs = 30000;

// The server under test: VORLIN_BINARY, else the sanitizer build, else the
// release build. Null when none has been built.
export function serverBinary() {
  const candidates = [
    process.env.VORLIN_BINARY,
    path.join(repository, 'build', 'asan', 'vorlin'),
    path.join(repository, 'build', 'release', 'vorlin'),
  ].filter(Boolean);
  return candidates.find((candidate) => fs.existsSync(candidate)) || null;
}

// Why the browser suite cannot run here, or false when it can.
export function missingPrerequisite() {
  if (!serverBinary()) return 'no server binary built (set VORLIN_BINARY or run scripts/build asan)';
  if (!fs.existsSync(chromiumPath)) return `${chromiumPath} is not installed (scripts/deps installs it)`;
  return false;
}

// The server prints the address it was configured with, so port 0 cannot be
// used: take a free port from the system, release it and pass it on.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Two short tagged songs made by ffmpeg, when it is installed; the page needs
// a library to show but the tests never depend on its contents.
function makeMusicFolder(directory) {
  fs.mkdirSync(directory, { recursive: true });
  const songs = [
    ['01 Morning Tone.mp3', 'Morning Tone', 'Test Tones', '440'],
    ['02 Evening Tone.mp3', 'Evening Tone', 'Test Tones', '330'],
  ];
  for (const [file, title, album, frequency] of songs) {
    spawnSync('ffmpeg', [
      '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', `sine=frequency=${frequency}:duration=2`,
      '-metadata', `title=${title}`, '-metadata', 'artist=Vorlin Test', '-metadata', `album=${album}`,
      '-codec:a', 'libmp3lame', '-b:a', '64k', path.join(directory, file),
    ], { stdio: 'ignore' });
  }
  return directory;
}

// `makeMusic`(directory) may build a library of its own in place of the two songs;
// `args` are further command-line arguments (a movie folder, say).
export async function startServer({ makeMusic = makeMusicFolder, args = [] } = {}) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlin-browser-'));
  const stateDirectory = path.join(scratch, 'state');
  const music = makeMusic(path.join(scratch, 'music'));
  const port = await freePort();
  const address = `127.0.0.1:${port}`;
  const child = spawn(serverBinary(), ['--state', stateDirectory, '--listen', address, '--root', music, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: scratch },
  });
  let log = '';
  child.stderr.on('data', (chunk) => {
    log += chunk;
  });
  await new Promise((resolve, reject) => {
    let output = '';
    const timer = setTimeout(() => reject(new Error(`server did not start within ${startDeadlineMs} ms:\n${output}${log}`)),
      startDeadlineMs);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (output.includes('listening at http://')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code} before listening:\n${output}${log}`));
    });
  });
  const config = JSON.parse(fs.readFileSync(path.join(stateDirectory, 'config.json'), 'utf8'));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let stopped = false;
  return {
    url: `http://${address}`,
    password: config.password,
    localKey: config.local_key,
    stateDirectory,
    log: () => log,
    // Ends the server and waits for it, so that its port is free again.
    async stop() {
      if (!stopped) {
        stopped = true;
        child.kill('SIGTERM');
      }
      await exited;
    },
    async dispose() {
      await this.stop();
      fs.rmSync(scratch, { recursive: true, force: true });
    },
  };
}

// Where a server with a public origin takes the requests a relay brings from
// that origin: a private listener on a fixed loopback port.
export const remoteBackend = 'http://127.0.0.1:19476';

// Whether the private remote backend answers for `origin`: a backend of
// another origin refuses the Host header.
function backendServes(origin) {
  return new Promise((resolve) => {
    const request = http.get(`${remoteBackend}/api/auth/mode`, {
      headers: { host: new URL(origin).host, 'x-forwarded-proto': 'https' },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        try {
          resolve(response.statusCode === 200 && JSON.parse(Buffer.concat(chunks)).origin === origin);
        } catch {
          resolve(false);
        }
      });
    });
    request.on('error', () => resolve(false));
  });
}

// The backend's port is fixed; another test's server may hold it for a while,
// so start-up is tried again for as long as that is the reason it failed. The
// server reports that it listens before it binds the backend, so a start counts
// once the backend answers for this origin.
export async function startWithOrigin(origin, options = {}) {
  const until = Date.now() + 120000;
  const portTaken = (text) => String(text).includes('19476');
  for (;;) {
    let failure;
    try {
      const server = await startServer({ ...options, args: ['--public-origin', origin, ...(options.args || [])] });
      const settled = Date.now() + startDeadlineMs;
      while (!portTaken(server.log()) && Date.now() < settled) {
        if (await backendServes(origin)) return server;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      failure = new Error(`the remote backend did not answer for ${origin}:\n${server.log()}`);
      await server.dispose();
    } catch (error) {
      failure = error;
    }
    if (Date.now() > until || !portTaken(failure.message)) throw failure;
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

// Sends a request intercepted by playwright to a server on loopback and
// answers it as route.fulfill() wants it. The Host header stays the one of the
// page's address, which the server compares with the Origin header; `extra`
// headers are added (a relay's X-Forwarded-Proto, say).
export function forwardRequest(base, request, url, extra = {}) {
  const target = new URL(base);
  return new Promise((resolve, reject) => {
    const outgoing = http.request({
      host: target.hostname, port: target.port, method: request.method(), path: url.pathname + url.search,
      headers: { ...request.headers(), host: url.host, ...extra },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const headers = {};
        for (const [name, value] of Object.entries(response.headers)) {
          headers[name] = Array.isArray(value) ? value.join('\n') : value;
        }
        resolve({ status: response.statusCode, headers, body: Buffer.concat(chunks) });
      });
    });
    outgoing.on('error', reject);
    outgoing.end(request.postDataBuffer() ?? undefined);
  });
}

// Whether a route of the server has been built: a route that is still a
// stand-in answers 501.
export async function serverOffers(server, method, route, body) {
  const response = await fetch(server.url + route, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  await response.arrayBuffer();
  return response.status !== 501 && response.status !== 404;
}

// `options` are further context options of playwright (serviceWorkers, say);
// `executablePath` may name a wrapper that starts Chromium, and `args` are
// added to the usual flags.
export async function launchBrowser({ executablePath = chromiumPath, args = [], ...options } = {}) {
  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    ...options,
    executablePath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', ...args,
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Collects what the page reports on its console and as uncaught errors, so a
// failing test can show it.
export function watchPage(page) {
  const messages = [];
  page.on('console', (message) => messages.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => messages.push(`pageerror: ${error.message}`));
  return messages;
}

// Screenshots of the look tests: kept under the build tree, outside git.
export const screenshots = path.join(repository, 'build', 'screenshots');

// One untagged MP3 frame run made by ffmpeg, reused for every song of a
// generated library: each song is an ID3v2.3 tag followed by these frames, so
// a library of a hundred albums takes one encoder run.
function plainSong(directory, seconds) {
  const file = path.join(directory, `plain-${seconds}.mp3`);
  if (!fs.existsSync(file)) {
    spawnSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
      '-codec:a', 'libmp3lame', '-b:a', '32k', '-write_xing', '0', '-id3v2_version', '0', '-map_metadata', '-1', file],
    { stdio: 'ignore' });
  }
  return fs.readFileSync(file);
}

function id3Tag(fields) {
  const frames = Object.entries(fields).map(([id, value]) => {
    const text = Buffer.concat([Buffer.from([0]), Buffer.from(String(value), 'latin1')]);
    const header = Buffer.alloc(10);
    header.write(id, 0, 'latin1');
    header.writeUInt32BE(text.length, 4);
    return Buffer.concat([header, text]);
  });
  const body = Buffer.concat(frames);
  const header = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 0, 0]);
  // The tag size is written in four 7-bit groups.
  for (let index = 0; index < 4; index += 1) header[9 - index] = (body.length >> (7 * index)) & 0x7f;
  return Buffer.concat([header, body]);
}

// Writes a library of songs {file, title, artist, album, track, seconds} into
// the folder and answers the folder.
export function writeLibrary(directory, songs) {
  fs.mkdirSync(directory, { recursive: true });
  const scratch = path.dirname(directory);
  for (const song of songs) {
    const tag = id3Tag({
      TIT2: song.title, TPE1: song.artist, TPE2: song.artist, TALB: song.album, TRCK: String(song.track || 1),
    });
    fs.writeFileSync(path.join(directory, song.file), Buffer.concat([tag, plainSong(scratch, song.seconds || 2)]));
  }
  return directory;
}

// Opens the page and signs in unless the session of an earlier page holds.
export async function openSignedIn(page, server) {
  await page.goto(server.url + '/', { waitUntil: 'load' });
  await page.waitForFunction(() => App.state.online || document.querySelector('#login').open, null, { timeout: 30000 });
  if (await page.evaluate(() => document.querySelector('#login').open)) {
    await page.fill('#password', server.password);
    await page.click('#local-login button[type="submit"]');
  }
  await page.waitForFunction(() => App.state.online, null, { timeout: 30000 });
}

// Signs in with the library password; answers the session cookie.
export async function sessionCookie(server) {
  const login = await fetch(`${server.url}/api/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: server.password }),
  });
  return (login.headers.get('set-cookie') || '').split(';')[0];
}

// Waits until the server lists at least `count` tracks.
export async function waitForTracks(server, count) {
  const cookie = await sessionCookie(server);
  const until = Date.now() + 30000;
  for (;;) {
    const response = await fetch(`${server.url}/api/tracks?q=&offset=0`, { headers: { cookie } });
    const body = response.ok ? await response.json() : null;
    if (body && body.total >= count) return cookie;
    if (Date.now() > until) throw new Error(`the scan did not list ${count} songs in time`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Page problems that fail a test: console errors, uncaught errors, unhandled
// rejections and content-security-policy violations.
export function watchProblems(page) {
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
  page.addInitScript(() => {
    window.addEventListener('securitypolicyviolation', (event) => {
      console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return problems;
}
