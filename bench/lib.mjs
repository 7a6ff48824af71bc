// Shared by the page benchmarks: command-line numbers, the statistics, and the
// stand-in server that serves the web client from web/ with the server's
// content-security policy beside a script's own synthetic API.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// The number after `name` on the command line, or `fallback`.
export const numberArgument = (name, fallback) => {
  const index = process.argv.indexOf(name);
  return index > 0 ? Number(process.argv[index + 1]) : fallback;
};

// The value at `share` of the sorted list (index floor(share * length)); null
// for an empty list. median() is percentile 0.5: the upper middle of an even count.
export const percentile = (list, share) => {
  const sorted = list.slice().sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(share * sorted.length))] : null;
};
export const median = (list) => percentile(list, 0.5);

export const csp = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
  + "media-src 'self' blob:; connect-src 'self'; worker-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
  + "form-action 'self'";
const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.webp': 'image/webp', '.ttf': 'font/ttf',
  '.webmanifest': 'application/manifest+json', '.txt': 'text/plain; charset=utf-8',
};

export function sendJson(response, body) {
  response.writeHead(200, { 'content-type': 'application/json', 'content-security-policy': csp });
  response.end(JSON.stringify(body));
}

async function serveWebFile(url, response) {
  const file = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
  if (file.includes('..')) {
    response.writeHead(404);
    return response.end();
  }
  try {
    const body = await readFile(path.join(root, 'web', file));
    response.writeHead(200, {
      'content-type': types[path.extname(file)] || 'application/octet-stream',
      'content-security-policy': csp,
      'cache-control': 'no-store',
    });
    return response.end(body);
  } catch {
    response.writeHead(404);
    return response.end();
  }
}

// Listens on a free loopback port: paths under /api/ go to `api(url, request,
// response)`, every other path is a file of web/. Resolves to { server, origin }.
export async function startStandIn(api) {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const answer = url.pathname.startsWith('/api/') ? api(url, request, response) : serveWebFile(url, response);
    Promise.resolve(answer).catch(() => {
      response.writeHead(500);
      response.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// Debian's Chromium, headless, allowed to play sound without a gesture.
export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--autoplay-policy=no-user-gesture-required'],
  });
}
