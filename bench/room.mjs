#!/usr/bin/env node
// The listening room in headless Chromium: the visualiser's script time per
// frame while a song plays, and the long tasks while typing in the search box
// with 50000 tracks loaded.
//
// Serves the web client from web/ with the server's content-security policy, a
// synthetic library behind the same API paths and one real song (a sine tone
// made by ffmpeg) for every stream. The visualiser is timed by wrapping the
// animation-frame callbacks while only it asks for frames; the reference is a
// bare frame callback doing the same canvas work with no band maths (read the
// analyser, clear, draw 80 bars). Typing is timed by the long tasks (over 50 ms)
// from the first key to 500 ms after the last, with the loaded tracks drawn as
// song rows; beside each long task's wall time the bench gives the main
// thread's CPU time in it (from a trace), which a busy machine does not inflate.
// The reference is the plain filter of the loaded tracks by the typed text.
//
// Usage: node bench/room.mjs [--tracks N] [--seconds N]
import { execFileSync } from 'node:child_process';
import { launchChromium, numberArgument, percentile, sendJson as json, startStandIn } from './lib.mjs';

const trackCount = numberArgument('--tracks', 50000);
const playSeconds = numberArgument('--seconds', 6);

const tracks = Array.from({ length: trackCount }, (_, index) => ({
  id: (index + 1).toString(16).padStart(64, '0'),
  title: `Song ${index % 10 + 1} of album ${Math.floor(index / 10)}`,
  artist: `Artist ${Math.floor(index / 10) % 500}`,
  album: `Album ${Math.floor(index / 10)}`,
  album_artist: `Artist ${Math.floor(index / 10) % 500}`,
  track_no: index % 10 + 1, disc: 1, duration: 60, format: 'MP3', size: 500000, favorite: false,
  modified: 1700000000, metadata_source: 'tags',
}));
const song = execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=60',
  '-codec:a', 'libmp3lame', '-b:a', '64k', '-f', 'mp3', 'pipe:1']);

function api(url, request, response) {
  if (url.pathname === '/api/status') {
    return json(response, { demo: false, roots: [], video_roots: [], photo_roots: [], warning: '', scanning: false,
      scan_revision: 1, album_catalog: 0 });
  }
  if (url.pathname === '/api/tracks') {
    const needle = (url.searchParams.get('q') || '').toLowerCase();
    const offset = Number(url.searchParams.get('offset') || 0);
    const found = needle ? tracks.filter((t) => `${t.title} ${t.artist} ${t.album}`.toLowerCase().includes(needle)) : tracks;
    return json(response, { tracks: found.slice(offset, offset + 200), total: found.length });
  }
  if (url.pathname.startsWith('/api/stream/')) {
    response.writeHead(200, { 'content-type': 'audio/mpeg', 'content-length': song.length, 'accept-ranges': 'none' });
    return response.end(song);
  }
  response.writeHead(404, { 'content-type': 'application/json' });
  return response.end('{"error":"Not here."}');
}

const { server, origin } = await startStandIn(api);

// The tasks of the page's main thread in a trace, with their wall-clock and
// thread (CPU) time. On a loaded machine a long task's wall time is mostly time
// spent waiting for a core; its CPU time is the page's own share.
function mainThreadTasks(trace) {
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  const main = new Set(events.filter((event) => event.name === 'thread_name' && event.args.name === 'CrRendererMain')
    .map((event) => `${event.pid}:${event.tid}`));
  return events.filter((event) => event.name === 'RunTask' && event.ph === 'X' && main.has(`${event.pid}:${event.tid}`))
    .map((event) => ({ wall: event.dur / 1000, cpu: (event.tdur || 0) / 1000 }));
}
const round = (value) => (value === null ? null : Math.round(value * 100) / 100);

const browser = await launchChromium();
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, serviceWorkers: 'block' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
    }).observe({ type: 'longtask', buffered: true });
    // Script time of every animation-frame callback.
    window.__frames = [];
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => request((time) => {
      const begun = performance.now();
      callback(time);
      window.__frames.push(performance.now() - begun);
    });
  });
  await page.goto(origin);
  await page.waitForSelector('#albums .album');

  // The visualiser while a song plays.
  await page.click('#play');
  await page.waitForFunction(() => document.querySelector('.transport-spectrum')?.dataset.signal === 'measured', null,
    { timeout: 15000 });
  await page.evaluate(() => {
    window.__frames.length = 0;
  });
  await page.waitForTimeout(playSeconds * 1000);
  const ours = await page.evaluate(() => window.__frames.splice(0));

  // Reference: the same canvas work without band maths, for as many frames.
  const reference = await page.evaluate(async (count) => {
    const canvas = document.querySelector('.transport-spectrum canvas');
    const pen = canvas.getContext('2d');
    const graph = await audio.prepare();
    const data = new Uint8Array(graph.analyser.frequencyBinCount);
    const times = [];
    await new Promise((resolve) => {
      const frame = () => {
        const begun = performance.now();
        graph.analyser.getByteFrequencyData(data);
        pen.clearRect(0, 0, canvas.width, canvas.height);
        for (let bar = 0; bar < 80; bar += 1) pen.fillRect(bar * 10, 0, 7, data[bar * 8] / 4 + 2);
        times.push(performance.now() - begun);
        if (times.length >= count) resolve();
        else setTimeout(frame, 32);
      };
      frame();
    });
    return times;
  }, Math.max(10, ours.length));
  await page.evaluate(() => audio.pause());

  // Typing with 50000 tracks loaded.
  await page.click('#songs-view');
  await page.evaluate((count) => {
    state.tracks = Array.from({ length: count }, (_, index) => ({
      id: (index + 1).toString(16).padStart(64, '0'), title: `Song ${index % 10 + 1} of album ${Math.floor(index / 10)}`,
      artist: `Artist ${Math.floor(index / 10) % 500}`, album: `Album ${Math.floor(index / 10)}`, duration: 60, format: 'MP3',
    }));
    state.total = count;
    render();
  }, trackCount);
  // The long task of making the list above is reported late; it is not typing.
  await page.waitForTimeout(500);
  await page.evaluate(() => {
    window.__longTasks.length = 0;
  });
  await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  // Focused from the page: a selector query of the driver over the long list
  // would run on the page's main thread and count as typing.
  await page.evaluate(() => document.getElementById('search').focus());
  await page.keyboard.type('album 12', { delay: 120 });
  await page.waitForTimeout(500);
  const typing = await page.evaluate(() => window.__longTasks.splice(0));
  const typingTasks = mainThreadTasks(JSON.parse((await browser.stopTracing()).toString()));
  const filterReference = await page.evaluate(() => {
    const begun = performance.now();
    state.tracks.filter((t) => `${t.title} ${t.artist} ${t.album}`.toLowerCase().includes('album 12'));
    return performance.now() - begun;
  });

  const report = {
    frames: ours.length,
    visualiser_frame_script_ms: { median: round(percentile(ours, 0.5)), p95: round(percentile(ours, 0.95)) },
    reference_canvas_frame_ms: { median: round(percentile(reference, 0.5)), p95: round(percentile(reference, 0.95)) },
    ratio_p95: round(percentile(ours, 0.95) / Math.max(0.01, percentile(reference, 0.95))),
    typing_long_tasks_ms: typing.map(Math.round),
    typing_tasks_over_50ms_wall_and_cpu_ms: typingTasks.filter((task) => task.wall > 50)
      .map((task) => [Math.round(task.wall), Math.round(task.cpu)]),
    typing_busiest_task_cpu_ms: round(Math.max(0, ...typingTasks.map((task) => task.cpu))),
    reference_filter_of_loaded_tracks_ms: round(filterReference),
    page_errors: errors,
  };
  console.log(JSON.stringify(report, null, 2));
  const ok = percentile(ours, 0.95) < 8 && typing.length === 0 && errors.length === 0;
  console.log(ok ? 'visualiser p95 under 8 ms; typing without long tasks' : 'over budget or a page error: see above');
  process.exitCode = ok ? 0 : 1;
} finally {
  await browser.close();
  server.close();
}
