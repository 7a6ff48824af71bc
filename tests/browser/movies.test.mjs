// The movie theatre in the page: the quality rule, the start position, job
// polling, hls.js and its recoveries, quality switches, progress saving, the
// one fallback from the original, closing mid-poll, and a 10 s movie that plays
// through HLS. The movie routes are answered by a stand-in inside the page's
// network layer (files made here by ffmpeg) until the server's movie side is
// built.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  launchBrowser, missingPrerequisite, openSignedIn, screenshots, startServer, watchProblems,
} from './server.mjs';

const missing = missingPrerequisite();
const deadlineMs = 20000;

// Resolves once `condition` holds, looking every 50 ms; fails after deadlineMs.
async function until(condition) {
  for (const end = Date.now() + deadlineMs; !condition();) {
    if (Date.now() > end) throw new Error(`not within ${deadlineMs} ms: ${condition}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// A 10 s H.264/AAC movie and its HLS form (two rungs sharing the segments).
function makeMovieFiles(directory) {
  const movie = path.join(directory, 'movie.mp4');
  spawnSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440', '-t', '10', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '25',
    '-c:a', 'aac', '-b:a', '64k', '-movflags', '+faststart', movie], { stdio: 'ignore' });
  const hls = path.join(directory, 'hls');
  fs.mkdirSync(hls, { recursive: true });
  spawnSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y', '-i', movie, '-c', 'copy', '-f', 'hls', '-hls_time', '2',
    '-hls_playlist_type', 'vod', '-hls_segment_filename', path.join(hls, 'segment-%03d.ts'), path.join(hls, '360.m3u8')],
  { stdio: 'ignore' });
  fs.copyFileSync(path.join(hls, '360.m3u8'), path.join(hls, '720.m3u8'));
  fs.writeFileSync(path.join(hls, 'master.m3u8'), [
    '#EXTM3U',
    '#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=320x180,CODECS="avc1.64000d,mp4a.40.2"',
    '360.m3u8',
    '#EXT-X-STREAM-INF:BANDWIDTH=1600000,RESOLUTION=320x180,CODECS="avc1.64000d,mp4a.40.2"',
    '720.m3u8',
    '',
  ].join('\n'));
  return { movie, hls };
}

const baseMovie = {
  duration: 10, width: 320, height: 180, video_codec: 'h264', audio_codec: 'aac', format: 'MP4', progress: 0, captions: [],
};
const catalogue = [
  { ...baseMovie, id: 'mp4', title: 'Direct Feature' },
  { ...baseMovie, id: 'mkv', title: 'Matroska Feature', format: 'MKV', video_codec: 'hevc' },
  { ...baseMovie, id: 'late', title: 'Nearly Over', duration: 100, progress: 85 },
  { ...baseMovie, id: 'resume', title: 'Halfway', progress: 4 },
  { ...baseMovie, id: 'broken', title: 'Broken Original' },
];

describe('the movie theatre', { skip: missing }, () => {
  let server;
  let browser;
  let page;
  let problems;
  let files;
  let scratch;
  const seen = [];
  const stand = { transcoding: true, jobs: [], cancelReply: { status: 'cancelling' } };

  before(async () => {
    fs.mkdirSync(screenshots, { recursive: true });
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlin-movies-'));
    files = makeMovieFiles(scratch);
    server = await startServer();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    problems = watchProblems(page);
    await page.route(/\/api\/videos?(\/|\?)/, async (route) => {
      const url = new URL(route.request().url());
      const method = route.request().method();
      seen.push({ at: Date.now(), method, path: url.pathname, body: route.request().postDataJSON() });
      const json = (value, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(value) });
      if (url.pathname === '/api/videos') {
        return json({ videos: catalogue, total: catalogue.length, metadata_available: true, transcoding_available: stand.transcoding });
      }
      const [, , , id, action, file] = url.pathname.split('/');
      if (action === 'original') {
        if (id === 'broken') return route.fulfill({ status: 200, contentType: 'video/mp4', body: 'not a movie' });
        return route.fulfill({ status: 200, contentType: 'video/mp4', path: files.movie });
      }
      if (action === 'poster') return route.fulfill({ status: 404, body: '' });
      if (action === 'prepare') return json({ status: 'preparing' });
      if (action === 'job') return json(stand.jobs.length > 1 ? stand.jobs.shift() : stand.jobs[0] || { status: 'complete', progress: 1 });
      if (action === 'cancel') return json(stand.cancelReply);
      if (action === 'progress') return json({ ok: true });
      if (action === 'hls') {
        const type = file.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t';
        return route.fulfill({ status: 200, contentType: type, path: path.join(files.hls, file) });
      }
      return json({ error: 'unexpected' }, 404);
    });
    await openSignedIn(page, server);
    await page.click('.workspace-button[data-player-view="movies"]');
    await page.waitForSelector('#movies .movie-card');
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  const clean = () => problems.filter((line) => !line.includes('Failed to load resource'));
  const open = async (title) => {
    await page.evaluate(() => Movies.closeMovie(false));
    seen.length = 0;
    await page.getByRole('button', { name: `Watch ${title}` }).click();
  };

  test('the list: cards, count, headings, sort and display choices kept on this device', async () => {
    assert.equal(await page.locator('#movies .movie-card').count(), catalogue.length);
    assert.equal(await page.textContent('#count'), '5 movies · your collection');
    assert.equal(await page.textContent('#heading'), 'Tonight at home.');
    assert.equal(await page.textContent('#section-title'), 'Now showing in your library');
    assert.equal(await page.locator('#movies .movie-card').first().locator('.movie-ticket small').innerText(), '10 sec · 180p · MP4');
    await page.click('#movie-list-view');
    assert.equal(await page.evaluate(() => localStorage.getItem('tamorix-movie-view')), 'list');
    assert.equal(await page.isVisible('#movie-list-head'), true);
    assert.equal(await page.locator('.movie-row', { hasText: 'Nearly Over' }).locator('.movie-watched').innerText(), '85% watched');
    await page.screenshot({ path: path.join(screenshots, 'movies-list.png') });
    await page.click('#movie-posters-view');
    await page.evaluate(() => {
      const select = document.querySelector('#movie-sort');
      select.value = 'duration_desc';
      select.dispatchEvent(new Event('change'));
    });
    await page.waitForFunction(() => localStorage.getItem('tamorix-movie-sort') === 'duration_desc');
    assert.ok(seen.some((call) => call.path === '/api/videos'), 'the sort reloads the list');
    await page.screenshot({ path: path.join(screenshots, 'movies-posters.png') });
  });

  test('quality rule, start positions and the original playing', async () => {
    await open('Direct Feature');
    await page.waitForFunction(() => Movies.video.currentTime > 0.3, null, { timeout: deadlineMs });
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#movie-quality').value, Movies.video.dataset.delivery]),
      ['original', 'original']);
    assert.equal(await page.textContent('#movie-status'), 'Streaming the original from your home computer');
    assert.equal(seen.some((call) => call.path.endsWith('/prepare')), false);
    await page.screenshot({ path: path.join(screenshots, 'movie-player.png') });

    await open('Halfway');
    await page.waitForFunction(() => Movies.video.currentTime >= 4, null, { timeout: deadlineMs });
    await open('Nearly Over');
    await page.waitForFunction(() => Movies.video.readyState >= 1 && !Movies.video.paused, null, { timeout: deadlineMs });
    assert.ok(await page.evaluate(() => Movies.video.currentTime < 3), 'a position within the last 20 s starts at 0');

    stand.jobs = [{ status: 'preparing', progress: 0.2 }];
    await open('Matroska Feature');
    await page.waitForFunction(() => document.querySelector('#movie-conversion').dataset.state === 'preparing');
    assert.equal(await page.evaluate(() => document.querySelector('#movie-quality').value), 'auto');
    assert.equal(await page.textContent('#conversion-title'), 'Getting your movie ready');
    assert.equal(await page.textContent('#conversion-amount'), '20%');
    await page.waitForFunction(() => true);
    await until(() => seen.filter((call) => call.path.endsWith('/job')).length >= 3);
    const polls = seen.filter((call) => call.path.endsWith('/job')).map((call) => call.at);
    const gaps = polls.slice(1).map((at, index) => at - polls[index]);
    assert.ok(polls.length >= 3 && gaps.every((gap) => gap >= 1450 && gap < 2600), `job polls ${gaps}`);

    // Stop preparing: the panel says cancelling and the polls come every 1000 ms.
    stand.jobs = [{ status: 'cancelling' }];
    seen.length = 0;
    await page.evaluate(() => document.querySelector('#movie-cancel').click());
    await until(() => seen.filter((call) => call.path.endsWith('/job')).length >= 3);
    const cancelPolls = seen.filter((call) => call.path.endsWith('/job')).map((call) => call.at);
    const cancelGaps = cancelPolls.slice(1).map((at, index) => at - cancelPolls[index]);
    assert.ok(cancelPolls.length >= 3 && cancelGaps.every((gap) => gap >= 950 && gap < 1600), `cancel polls ${cancelGaps}`);
    assert.equal(await page.textContent('#movie-status'), 'Stopping playback…');
    assert.equal(await page.evaluate(() => document.querySelector('#movie-cancel').disabled), true);

    // Closing while a poll is under way leaves no later change on screen.
    stand.jobs = [{ status: 'preparing' }];
    await open('Matroska Feature');
    await page.evaluate(() => Movies.closeMovie(false));
    const before = await page.evaluate(() => [document.querySelector('#movie-status').textContent, Movies.movieState.poll]);
    stand.jobs = [{ status: 'failed', error: 'late' }];
    await new Promise((resolve) => setTimeout(resolve, 2000));
    assert.equal(await page.evaluate(() => document.querySelector('#movie-status').textContent), before[0]);
    assert.equal(await page.isHidden('#movie-player'), true);

    // Without conversion everything opens as the original and the other qualities are disabled.
    stand.transcoding = false;
    await page.evaluate(() => App.load());
    await page.waitForFunction(() => Movies.movieState.transcodingAvailable === false);
    await open('Matroska Feature');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#movie-quality').value,
      [...document.querySelector('#movie-quality').options].map((option) => option.disabled)]),
    ['original', [false, true, true, true]]);
    await page.evaluate(() => Movies.closeMovie(false));
    stand.transcoding = true;
    await page.evaluate(() => App.load());
    await page.waitForFunction(() => Movies.movieState.transcodingAvailable === true);
  });

  test('hls.js: worker off, 30 s buffer, the stream plays, a quality switch sends no new prepare', async () => {
    stand.jobs = [{ status: 'complete', progress: 1 }];
    await open('Matroska Feature');
    const started = await page.evaluate(() => performance.now());
    await page.waitForFunction(() => Movies.video.currentTime > 1, null, { timeout: deadlineMs });
    const config = await page.evaluate(() => ({
      delivery: Movies.video.dataset.delivery,
      worker: Movies.movieState.hls.config.enableWorker,
      buffer: Movies.movieState.hls.config.maxBufferLength,
    }));
    assert.deepEqual(config, { delivery: 'hls-js', worker: false, buffer: 30 });
    assert.ok(started > 0);
    const prepares = seen.filter((call) => call.path.endsWith('/prepare')).length;
    await page.evaluate(() => {
      const select = document.querySelector('#movie-quality');
      select.value = '720';
      select.dispatchEvent(new Event('change'));
    });
    assert.equal(await page.evaluate(() => Movies.movieState.hls.currentLevel), 1);
    assert.equal(seen.filter((call) => call.path.endsWith('/prepare')).length, prepares, 'no new prepare');
    assert.equal(await page.evaluate(() => Boolean(Movies.movieState.hls)), true, 'the same player goes on');

    // One media recovery and one network reload per source, then the message.
    const recoveries = await page.evaluate(() => {
      const player = Movies.movieState.hls;
      const calls = [];
      player.recoverMediaError = () => calls.push('media');
      player.startLoad = () => calls.push('network');
      const fail = (type) => player.trigger(Hls.Events.ERROR, { type, details: 'test', fatal: true });
      fail(Hls.ErrorTypes.MEDIA_ERROR);
      fail(Hls.ErrorTypes.NETWORK_ERROR);
      fail(Hls.ErrorTypes.NETWORK_ERROR);
      fail(Hls.ErrorTypes.MEDIA_ERROR);
      return { calls, status: document.querySelector('#movie-status').textContent, error: Movies.video.dataset.playbackError };
    });
    assert.deepEqual(recoveries, {
      calls: ['media', 'network'],
      status: 'The stream was interrupted. Reopen this movie to retry, or try Original file.',
      error: 'mediaError: test',
    });
  });

  test('progress is saved every 10 s while playing and on pause', async () => {
    await open('Direct Feature');
    await page.waitForFunction(() => Movies.video.currentTime > 0.5, null, { timeout: deadlineMs });
    const saves = () => seen.filter((call) => call.path.endsWith('/progress'));
    await page.evaluate(() => {
      Movies.movieState.progressAt = Date.now();
    });
    const before = saves().length;
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(saves().length, before, 'no save within 10 s of the last');
    await page.evaluate(() => {
      Movies.movieState.progressAt = Date.now() - 10001;
    });
    await until(() => saves().length > before);
    assert.equal(saves().length, before + 1, 'the next time update saves');
    await page.evaluate(() => Movies.video.pause());
    await until(() => saves().length > before + 1);
    const last = saves().at(-1);
    assert.equal(saves().length, before + 2, 'a pause saves');
    assert.ok(last.body.seconds > 0.5);
    assert.equal(await page.evaluate(() => Movies.movieState.playIntent), false, 'the viewer paused');
  });

  test('a failing original falls back to automatic playback once', async () => {
    stand.jobs = [{ status: 'complete', progress: 1 }];
    await open('Broken Original');
    await page.waitForFunction(() => Movies.video.dataset.delivery === 'hls-js' && Movies.video.currentTime > 0.5, null, { timeout: deadlineMs });
    assert.equal(await page.evaluate(() => [Movies.movieState.fallback, document.querySelector('#movie-quality').value].join()),
      'true,auto');
    assert.equal(seen.filter((call) => call.path.endsWith('/prepare')).length, 1);
    await page.evaluate(() => Movies.closeMovie(false));
    assert.deepEqual(clean(), []);
  });
});
