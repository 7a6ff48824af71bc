// The movie theatre against the real server's movie side: a 10 s Matroska
// movie converted to HLS plays through hls.js with its time advancing, an MP4
// plays as the original, and a paused position is kept by the server. Skipped
// while the server's movie routes are not built.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  launchBrowser, missingPrerequisite, openSignedIn, serverOffers, startServer, waitForTracks, watchProblems,
} from './server.mjs';

const deadlineMs = 60000;

function makeMovies(directory) {
  fs.mkdirSync(directory, { recursive: true });
  for (const [file, extra] of [['Converted Short.mkv', []], ['Direct Short.mp4', ['-movflags', '+faststart']]]) {
    spawnSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25',
      '-f', 'lavfi', '-i', 'sine=frequency=330', '-t', '10', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
      ...extra, path.join(directory, file)], { stdio: 'ignore' });
  }
  return directory;
}

describe('the movie theatre with the server', { skip: missingPrerequisite() }, () => {
  let server;
  let browser;
  let page;
  let problems;
  let built = false;
  let scratch;

  before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlin-theatre-'));
    server = await startServer({ args: ['--video-root', makeMovies(path.join(scratch, 'movies'))] });
    const cookie = await waitForTracks(server, 1);
    const probe = await fetch(`${server.url}/api/videos?q=&offset=0`, { headers: { cookie } });
    built = probe.status !== 501 && await serverOffers(server, 'GET', '/api/videos');
    if (!built) return;
    browser = await launchBrowser();
    page = await browser.context.newPage();
    problems = watchProblems(page);
    await openSignedIn(page, server);
    await page.click('.workspace-button[data-player-view="movies"]');
    await page.waitForFunction(() => document.querySelectorAll('#movies .movie-card').length === 2, null,
      { timeout: deadlineMs });
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  test('a converted movie plays through hls.js; an MP4 plays as the original; the position is kept', async (t) => {
    if (!built) {
      t.skip('the server\'s movie routes are not built yet');
      return;
    }
    await page.getByRole('button', { name: 'Watch Converted Short' }).click();
    assert.equal(await page.evaluate(() => document.querySelector('#movie-quality').value), 'auto');
    await page.waitForFunction(() => Movies.video.dataset.delivery === 'hls-js' && Movies.video.currentTime > 1.5, null,
      { timeout: deadlineMs });
    assert.equal(await page.textContent('#movie-status'), 'Streaming from your home computer · Compatible playback');
    await page.evaluate(() => Movies.closeMovie(false));

    await page.getByRole('button', { name: 'Watch Direct Short' }).click();
    await page.waitForFunction(() => Movies.video.dataset.delivery === 'original' && Movies.video.currentTime > 1.5, null,
      { timeout: deadlineMs });
    await page.evaluate(() => Movies.video.pause());
    const paused = await page.evaluate(() => Movies.video.currentTime);
    await page.evaluate(() => Movies.closeMovie());
    await page.waitForFunction((at) => {
      const movie = Movies.movieState.items.find((item) => item.title === 'Direct Short');
      return movie && Math.abs(movie.progress - at) < 0.5;
    }, paused, { timeout: deadlineMs });
    assert.deepEqual(problems.filter((line) => !line.includes('Failed to load resource')), []);
  });
});
