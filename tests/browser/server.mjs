// Shared pieces of the browser tests: the real server started on loopback with
// a temporary state directory and a tiny generated music folder, and headless
// Chromium driven by playwright-core with a fresh profile.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const artifacts = path.join(repository, 'tests', 'browser', 'artifacts');
const chromiumPath = '/usr/bin/chromium';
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

// `makeMusic`(directory) may build a library of its own in place of the two songs.
export async function startServer({ makeMusic = makeMusicFolder } = {}) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlin-browser-'));
  const stateDirectory = path.join(scratch, 'state');
  const music = makeMusic(path.join(scratch, 'music'));
  const port = await freePort();
  const address = `127.0.0.1:${port}`;
  const child = spawn(serverBinary(), ['--state', stateDirectory, '--listen', address, '--root', music], {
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

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run',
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
