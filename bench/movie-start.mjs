#!/usr/bin/env node
// Movie start in headless Chromium against the real server: the time from the
// press on a movie card to the first decoded frame, measured in the page with
// performance.now() at the press and at the movie element's first "playing", for
//   - an unprepared movie (H.264 in Matroska: automatic playback, so the press
//     starts the conversion and the frame waits for the first HLS segment),
//   - the same movie prepared (its conversion complete and cached),
//   - an original file (H.264/AAC in MP4, played directly).
// The reference, in the same run, is a bare <video> element given the same
// original file's URL: the browser's own open-and-decode time with no page
// logic in between. Prints medians and ratios.
//
// Usage: node bench/movie-start.mjs [--runs N]   (needs the movie routes built)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openSignedIn, startServer } from '../tests/browser/server.mjs';
import { median, numberArgument } from './lib.mjs';

const runs = numberArgument('--runs', 3);
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlin-movie-start-'));
const movies = path.join(scratch, 'movies');
fs.mkdirSync(movies);

const encode = (file, container) => spawnSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi',
  '-i', 'testsrc2=size=640x360:rate=30', '-f', 'lavfi', '-i', 'sine=frequency=440', '-t', '12', '-c:v', 'libx264',
  '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '96k', ...(container === 'mp4' ? ['-movflags', '+faststart'] : []),
  path.join(movies, file)], { stdio: 'inherit' });
encode('Original Feature.mp4', 'mp4');
const unprepared = Array.from({ length: runs }, (_, index) => `Converted Feature ${index + 1}`);
encode(`${unprepared[0]}.mkv`, 'mkv');
for (const title of unprepared.slice(1)) fs.copyFileSync(path.join(movies, `${unprepared[0]}.mkv`), path.join(movies, `${title}.mkv`));

const server = await startServer({ args: ['--video-root', movies] });
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await openSignedIn(page, server);
  await page.click('.workspace-button[data-player-view="movies"]');
  await page.waitForFunction((count) => document.querySelectorAll('#movies .movie-card').length === count,
    runs + 1, { timeout: 120000 });

  // Press to first frame of one opening, in milliseconds.
  const start = async (title) => {
    await page.evaluate(() => closeMovie(false));
    const card = page.getByRole('button', { name: `Watch ${title}` });
    // Cards are drawn anew by list reloads, so the press is caught on the document.
    await page.evaluate(() => {
      window.__pressed = 0;
      window.__frame = 0;
      const pressed = (event) => {
        if (!(event.target instanceof Element) || !event.target.closest('.movie-card')) return;
        document.removeEventListener('click', pressed, true);
        window.__pressed = performance.now();
        // The first frame shown: the first playing event of the new source.
        document.querySelector('#video').addEventListener('playing', () => {
          window.__frame = performance.now();
        }, { once: true });
      };
      document.addEventListener('click', pressed, true);
    });
    await card.click();
    await page.waitForFunction(() => window.__frame > 0, null, { timeout: 120000 });
    return page.evaluate(() => window.__frame - window.__pressed);
  };

  // One conversion at a time: while one runs the server refuses another with
  // 429, so each unprepared movie is pressed once the one before is converted.
  const converted = async (title) => {
    const id = await page.evaluate((name) => movieState.items.find((movie) => movie.title === name).id, title);
    for (const until = Date.now() + 120000; Date.now() < until;) {
      const job = await page.evaluate(async (movie) => (await fetch(`/api/video/${encodeURIComponent(movie)}/job`)).json(), id);
      if (job.status !== 'preparing' && job.status !== 'ready') return;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error(`${title} was not converted within 120 s`);
  };

  const figures = { unprepared: [], prepared: [], original: [], reference: [] };
  for (const [index, title] of unprepared.entries()) {
    if (index > 0) await converted(unprepared[index - 1]);
    figures.unprepared.push(await start(title));
  }
  await converted(unprepared[unprepared.length - 1]);
  for (const title of unprepared) {
    await page.waitForFunction(() => document.querySelector('#movie-conversion').dataset.state !== 'preparing', null,
      { timeout: 120000 });
    figures.prepared.push(await start(title));
  }
  for (let run = 0; run < runs; run += 1) figures.original.push(await start('Original Feature'));
  const originalURL = await page.evaluate(() => `/api/video/${encodeURIComponent(
    movieState.items.find((movie) => movie.title === 'Original Feature').id)}/original`);
  await page.evaluate(() => closeMovie(false));
  for (let run = 0; run < runs; run += 1) {
    figures.reference.push(await page.evaluate((url) => new Promise((resolve, reject) => {
      const video = document.createElement('video');
      video.muted = true;
      const pressed = performance.now();
      video.addEventListener('playing', () => {
        resolve(performance.now() - pressed);
        video.remove();
      }, { once: true });
      video.addEventListener('error', () => reject(new Error('the reference could not play')));
      video.src = `${url}?run=${Math.random()}`;
      document.body.append(video);
      video.play().catch(() => {});
    }), originalURL));
  }
  const reference = median(figures.reference);
  for (const [name, values] of Object.entries(figures)) {
    const value = median(values);
    console.log(`${name.padEnd(11)} median ${value.toFixed(0).padStart(6)} ms  (runs ${values.map((v) => v.toFixed(0)).join(', ')})`
      + `  ratio to bare element ${(value / reference).toFixed(2)}`);
  }
} finally {
  await browser.close();
  await server.dispose();
  fs.rmSync(scratch, { recursive: true, force: true });
}
