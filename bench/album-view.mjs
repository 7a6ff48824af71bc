#!/usr/bin/env node
// Album view of a large library in headless Chromium.
//
// Serves the web client from web/ with the server's content-security policy and
// a synthetic library of 50000 tracks (5000 albums of 10 songs) behind the same
// API paths, then measures: the first page render after the page starts, the
// long tasks (over 50 ms) during the first render and while scrolling through
// the album view, the highest number of artwork requests in flight at once,
// and the bytes the artwork cache holds. Paging follows the scroll position:
// for every page the script scrolls until the paging line comes within reach
// and times the page from the scroll to its cards, and the redraws it caused.
// The reference is a whole-view redraw at the same number of cards (what every
// page cost before cards were kept): the report prints both and their ratio.
//
// Usage: node bench/album-view.mjs [--tracks N] [--pages N] [--serve]
import { execFileSync } from 'node:child_process';
import { launchChromium, numberArgument, sendJson as json, startStandIn } from './lib.mjs';

const trackCount = numberArgument('--tracks', 50000);
const pagesToAppend = numberArgument('--pages', 30);
const tracksPerAlbum = 10;
const trackPage = 200;
const albumPage = 60;
const artworkDelayMs = 25;

function hexId(number) {
  return number.toString(16).padStart(64, '0');
}

const tracks = Array.from({ length: trackCount }, (_, index) => {
  const album = Math.floor(index / tracksPerAlbum);
  return {
    id: hexId(index + 1),
    title: `Song ${index % tracksPerAlbum + 1} of album ${album}`,
    artist: `Artist ${album % 500}`,
    album: `Album ${album}`,
    album_artist: `Artist ${album % 500}`,
    track_no: index % tracksPerAlbum + 1,
    disc: 1,
    duration: 180 + (index % 90),
    format: 'FLAC',
    size: 20000000,
    favorite: false,
    modified: 1700000000,
    metadata_source: 'tags',
  };
});
const albums = [];
for (let start = 0; start < tracks.length; start += tracksPerAlbum) {
  const first = tracks[start];
  albums.push({
    id: hexId(1000000 + start),
    album: first.album,
    album_artist: first.album_artist,
    artwork_track_id: first.id,
    track_count: Math.min(tracksPerAlbum, tracks.length - start),
  });
}

// A small real JPEG for every artwork request.
const cover = execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=300x300:rate=1',
  '-frames:v', '1', '-f', 'mjpeg', 'pipe:1']);

let artworkInFlight = 0;
let artworkPeak = 0;
let artworkRequests = 0;

function matches(query, ...fields) {
  const needle = query.toLowerCase();
  return !needle || fields.some((field) => String(field).toLowerCase().includes(needle));
}

async function api(url, request, response) {
  const query = url.searchParams.get('q') || '';
  const offset = Number(url.searchParams.get('offset') || 0);
  if (url.pathname === '/api/status') {
    return json(response, { demo: false, roots: [], video_roots: [], photo_roots: [], warning: '', scanning: false,
      scan_revision: 1, album_catalog: 1 });
  }
  if (url.pathname === '/api/tracks') {
    const found = tracks.filter((t) => matches(query, t.title, t.artist, t.album));
    return json(response, { tracks: found.slice(offset, offset + trackPage), total: found.length });
  }
  if (url.pathname === '/api/albums') {
    const found = albums.filter((a) => matches(query, a.album, a.album_artist));
    return json(response, { albums: found.slice(offset, offset + albumPage), total: found.length, offset,
      limit: albumPage });
  }
  if (url.pathname.startsWith('/api/art/')) {
    artworkRequests += 1;
    artworkInFlight += 1;
    artworkPeak = Math.max(artworkPeak, artworkInFlight);
    await new Promise((resolve) => setTimeout(resolve, artworkDelayMs));
    artworkInFlight -= 1;
    response.writeHead(200, { 'content-type': 'image/jpeg', 'content-length': cover.length });
    return response.end(cover);
  }
  response.writeHead(501, { 'content-type': 'application/json' });
  return response.end('{"error":"Not here."}');
}

const { server, origin } = await startStandIn(api);
if (process.argv.includes('--serve')) {
  // Keeps the synthetic library up for a look in a browser.
  console.log(origin);
  await new Promise(() => {});
}

const browser = await launchChromium();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, serviceWorkers: 'block' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
  });

  const cards = () => page.locator('#albums article.album').count();
  const takeLongTasks = () => page.evaluate(() => window.__longTasks.splice(0));
  const settle = () => page.evaluate(() => new Promise((resolve) => {
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 300)));
  }));

  // Start-up: the page, all of its scripts and the first library answer.
  const started = Date.now();
  await page.goto(origin);
  await page.waitForSelector('#albums article.album');
  const startupMs = Date.now() - started;
  await page.waitForTimeout(800);
  const startupTasks = await takeLongTasks();

  // First page again, now that every script is in place: a fresh load and its render.
  const firstPage = await page.evaluate(async () => {
    const begun = performance.now();
    await load();
    const rendered = performance.now() - begun;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    return { rendered, painted: performance.now() - begun, cards: document.querySelectorAll('#albums article').length };
  });
  await settle();
  const firstPageTasks = await takeLongTasks();

  // Scrolling what is shown, with artwork loading as cards come near the viewport.
  await page.mouse.move(640, 450);
  for (let step = 0; step < 12; step += 1) {
    await page.mouse.wheel(0, 400);
    await page.waitForTimeout(80);
  }
  await settle();
  const scrollTasks = await takeLongTasks();

  // Paging as the user scrolls: every page is timed from the scroll that brings
  // the paging line within reach to the moment its cards are in the page, and
  // the redraws in between are timed separately.
  await page.evaluate(() => {
    window.__renders = [];
    const previous = render;
    render = function () {
      const begun = performance.now();
      previous();
      window.__renders.push(performance.now() - begun);
    };
  });
  await takeLongTasks();
  const appendTimes = [];
  const renderTimes = [];
  for (let step = 0; step < pagesToAppend; step += 1) {
    if (!(await page.locator('#more').isVisible())) break;
    const before = await cards();
    const timing = await page.evaluate((count) => new Promise((resolve) => {
      window.__renders.length = 0;
      const begun = performance.now();
      const albums = document.querySelector('#albums');
      const watcher = new MutationObserver(() => {
        if (albums.children.length <= count) return;
        watcher.disconnect();
        const appended = performance.now() - begun;
        requestAnimationFrame(() => resolve({ appended, renders: window.__renders.slice() }));
      });
      watcher.observe(albums, { childList: true });
      const line = document.querySelector('#more');
      window.scrollBy(0, line.getBoundingClientRect().top - window.innerHeight + 100);
    }), before);
    appendTimes.push(timing.appended);
    renderTimes.push(timing.renders.reduce((sum, value) => sum + value, 0));
    await page.waitForTimeout(40);
  }
  const scrollingTasks = await takeLongTasks();
  // The reference: one whole-view redraw at the final number of cards.
  const wholeRedraw = await page.evaluate(() => {
    const times = [];
    for (let round = 0; round < 3; round += 1) {
      shownAlbumKeys = [];
      const begun = performance.now();
      render();
      times.push(performance.now() - begun);
    }
    return times.sort((a, b) => a - b)[1];
  });
  await settle();
  const pagingTasks = await takeLongTasks();
  // Let the artwork queue drain before counting what shows.
  await page.waitForFunction(() => typeof artworkQueue === 'undefined' || (artworkQueue.length === 0
    && artworkRunning === 0), null, { timeout: 15000 }).catch(() => {});
  await page.waitForTimeout(200);
  const finalCards = await cards();
  const cacheBytes = await page.evaluate(() => (typeof artworkBytes === 'number' ? artworkBytes : null));
  const readyImages = await page.locator('img.art-ready').count();

  const longest = (list) => list.reduce((max, task) => Math.max(max, task.duration), 0);
  const report = {
    tracks: trackCount,
    startup_ms: startupMs,
    startup_long_tasks_ms: startupTasks.map((task) => Math.round(task.duration)),
    first_page_album_cards: firstPage.cards,
    first_page_load_and_render_ms: Math.round(firstPage.rendered),
    first_page_long_tasks_ms: firstPageTasks.map((task) => Math.round(task.duration)),
    scroll_long_tasks_ms: scrollTasks.map((task) => Math.round(task.duration)),
    pages_appended: appendTimes.length,
    page_ms: appendTimes.map((value) => Math.round(value)),
    page_render_ms: renderTimes.map((value) => Math.round(value * 10) / 10),
    page_10_over_page_2: appendTimes.length >= 10 ? Math.round((appendTimes[9] / appendTimes[1]) * 100) / 100 : null,
    paging_scroll_long_tasks_ms: scrollingTasks.map((task) => Math.round(task.duration)),
    last_page_render_ms: Math.round(renderTimes.at(-1) * 10) / 10,
    reference_whole_redraw_ms: Math.round(wholeRedraw * 10) / 10,
    ratio_last_page_to_whole_redraw: Math.round((renderTimes.at(-1) / wholeRedraw) * 100) / 100,
    album_cards_after_paging: finalCards,
    paging_longest_task_ms: Math.round(longest(pagingTasks)),
    paging_long_tasks: pagingTasks.length,
    artwork_requests: artworkRequests,
    artwork_peak_in_flight: artworkPeak,
    artwork_cache_bytes: cacheBytes,
    artwork_images_shown: readyImages,
    page_errors: errors,
  };
  console.log(JSON.stringify(report, null, 2));
  const steady = appendTimes.length < 10 || appendTimes[9] <= 1.5 * appendTimes[1];
  const ok = firstPageTasks.length === 0 && scrollTasks.length === 0 && scrollingTasks.length === 0 && steady
    && artworkPeak <= 4
    && (cacheBytes === null || cacheBytes <= 32 * 1024 * 1024) && errors.length === 0;
  console.log(ok
    ? 'first page, scrolling and paging without long tasks; page 10 within 1.5x page 2; artwork limits held'
    : 'a long task, a growing page cost, an artwork limit or a page error: see above');
  process.exitCode = ok ? 0 : 1;
} finally {
  await browser.close();
  server.close();
}
