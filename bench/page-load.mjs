#!/usr/bin/env node
// First page load of the web client on loopback in headless Chromium: the time
// from navigation to the load event and to the last of the page's own files
// (HTML, scripts, style sheets, font), and a check that no file is transferred
// twice. Every run uses a fresh browser profile, so nothing is cached and no
// service worker is installed yet. Two kinds of fetches are counted apart, as
// they are not the page's own loads: the service worker's precache fetches that
// follow the load (the installed app's copy), and the browser's own fetches of
// the tab icon and the installed-app icon (both /brand/mark.png, which the
// sign-in image also shows; every asset is answered "no-store", so each of
// these loaders transfers it again).
//
// Usage: node bench/page-load.mjs [runs]   (VORLIN_BINARY selects the server;
// default build/asan/vorlin, else build/release/vorlin). A release build gives
// the representative figure. Exits 1 when the median misses 300 ms or a file
// was transferred twice.
import { launchBrowser, missingPrerequisite, startServer } from '../tests/browser/server.mjs';
import { median } from './lib.mjs';

const targetMs = 300;
const runs = Number(process.argv[2] || 10);

const missing = missingPrerequisite();
if (missing) {
  console.error(`page-load: ${missing}`);
  process.exit(2);
}

const server = await startServer();
const loads = [];
const totals = [];
const settled = [];
let duplicates = [];
let lastFiles = [];
let browserFetches = [];
try {
  for (let run = 0; run < runs; run += 1) {
    const browser = await launchBrowser();
    try {
      const page = await browser.context.newPage();
      const transfers = new Map();
      const ownFetches = [];
      page.on('requestfinished', (request) => {
        const url = new URL(request.url());
        if (url.pathname.startsWith('/api/')) return;
        // Fetches of type "other" come from the browser itself (tab and app icons).
        if (request.resourceType() === 'other') {
          ownFetches.push(url.pathname);
          return;
        }
        transfers.set(url.pathname, (transfers.get(url.pathname) || 0) + 1);
      });
      await page.goto(server.url + '/', { waitUntil: 'load' });
      const timing = await page.evaluate(async () => {
        await document.fonts.ready;
        const navigation = performance.getEntriesByType('navigation')[0];
        const resources = performance.getEntriesByType('resource').filter((entry) => !entry.name.includes('/api/'));
        // Measured from the moment the browser asks for the page, which leaves
        // out the start of a fresh browser's renderer; the full figure is kept too.
        const start = navigation.requestStart;
        return {
          total: navigation.loadEventEnd,
          load: navigation.loadEventEnd - start,
          settled: Math.max(navigation.loadEventEnd, ...resources.map((entry) => entry.responseEnd)) - start,
          files: resources.map((entry) => new URL(entry.name).pathname),
        };
      });
      loads.push(timing.load);
      totals.push(timing.total);
      settled.push(timing.settled);
      lastFiles = [...new Set(['/', ...timing.files])];
      browserFetches = ownFetches;
      duplicates = duplicates.concat([...transfers].filter(([, count]) => count > 1).map(([file, count]) => `${file} ×${count}`));
    } finally {
      await browser.close();
    }
  }
} finally {
  await server.dispose();
}

const font = lastFiles.includes('/brand/besley.ttf') ? 'loaded' : 'not requested (no font face declared yet)';
console.log(`page-load: ${runs} fresh loads over loopback`);
console.log(`  files of one load: ${lastFiles.length} (${lastFiles.join(', ')})`);
console.log(`  font: ${font}`);
console.log(`  navigation start to load event, fresh browser: median ${median(totals).toFixed(1)} ms`);
console.log(`  page request to load event: median ${median(loads).toFixed(1)} ms, max ${Math.max(...loads).toFixed(1)} ms`);
console.log(`  page request to last file:  median ${median(settled).toFixed(1)} ms, max ${Math.max(...settled).toFixed(1)} ms`);
console.log(`  files transferred twice by the page: ${duplicates.length ? duplicates.join(', ') : 'none'}`);
console.log(`  browser's own icon fetches (last run): ${browserFetches.length ? browserFetches.join(', ') : 'none'}`);
const ok = median(settled) < targetMs && duplicates.length === 0;
console.log(`  target: under ${targetMs} ms with no file transferred twice: ${ok ? 'met' : 'MISSED'}`);
process.exit(ok ? 0 : 1);
