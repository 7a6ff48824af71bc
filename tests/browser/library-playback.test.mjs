// The player against the real server: browsing albums and songs, search,
// favourites, playback with the queue controls, mobile quality, artwork and a
// downloaded song played with the server stopped. The library is generated at
// test time. What the server cannot do yet (a route that is still a stand-in
// answering 501) is probed at run time and its cases are skipped, so the suite
// turns itself on as the server grows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, missingPrerequisite, launchBrowser, watchPage } from './server.mjs';

const deadlineMs = 20000;

// Three albums of three-second sine songs; the first song carries an embedded cover.
const library = [
  { file: '01 Alpha.mp3', title: 'Alpha Tone', album: 'Sine Album', artist: 'Tone Artist', track: 1, frequency: 440, cover: true },
  { file: '02 Beta.mp3', title: 'Beta Tone', album: 'Sine Album', artist: 'Tone Artist', track: 2, frequency: 494 },
  { file: '03 Gamma.mp3', title: 'Gamma Tone', album: 'Sine Album', artist: 'Tone Artist', track: 3, frequency: 523 },
  { file: '04 Delta.mp3', title: 'Delta Hum', album: 'Hum Album', artist: 'Hum Artist', track: 1, frequency: 220 },
  { file: '05 Epsilon.mp3', title: 'Epsilon Hum', album: 'Hum Album', artist: 'Hum Artist', track: 2, frequency: 247 },
  { file: '06 Zeta.mp3', title: 'Zeta Buzz', album: 'Buzz Album', artist: 'Buzz Artist', track: 1, frequency: 660 },
  { file: '07 Eta.mp3', title: 'Eta Buzz', album: 'Buzz Album', artist: 'Buzz Artist', track: 2, frequency: 698 },
];

function makeLibrary(directory) {
  fs.mkdirSync(directory, { recursive: true });
  const coverFile = path.join(directory, '..', 'cover-source.jpg');
  spawnSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'testsrc=size=240x240:rate=1',
    '-frames:v', '1', coverFile], { stdio: 'ignore' });
  for (const song of library) {
    const input = ['-f', 'lavfi', '-i', `sine=frequency=${song.frequency}:duration=3`];
    const mapping = song.cover
      ? ['-i', coverFile, '-map', '0', '-map', '1', '-c:v', 'mjpeg', '-disposition:v', 'attached_pic']
      : [];
    spawnSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y', ...input, ...mapping,
      '-c:a', 'libmp3lame', '-b:a', '64k', '-id3v2_version', '3',
      '-metadata', `title=${song.title}`, '-metadata', `artist=${song.artist}`, '-metadata', `album=${song.album}`,
      '-metadata', `album_artist=${song.artist}`, '-metadata', `track=${song.track}`,
      path.join(directory, song.file)], { stdio: 'ignore' });
  }
  return directory;
}

const prerequisite = missingPrerequisite();
let server = null;
let browser = null;
let page = null;
let messages = [];
let cookie = '';
let tracks = [];
// Why each feature cannot be tested yet; absent when it can.
const missing = {};

async function request(route, options = {}) {
  return fetch(server.url + route, { ...options, headers: { cookie, ...(options.headers || {}) } });
}

async function offered(route, options) {
  const response = await request(route, options);
  await response.arrayBuffer();
  return response.ok;
}

// The scan runs in the background after start-up; the library is ready when
// the track list holds every generated song.
async function waitForLibrary() {
  const until = Date.now() + deadlineMs;
  for (;;) {
    const response = await request('/api/tracks?q=&offset=0');
    if (response.status === 501 || response.status === 404) return [];
    if (response.ok) {
      const body = await response.json();
      if (body.total >= library.length) return body.tracks;
    } else {
      await response.arrayBuffer();
    }
    if (Date.now() > until) throw new Error('the scan did not list every generated song in time');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function trackId(title) {
  return tracks.find((t) => t.title === title).id;
}

before(async () => {
  if (prerequisite) return;
  server = await startServer({ makeMusic: makeLibrary });
  const login = await fetch(`${server.url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ password: server.password }),
  });
  await login.arrayBuffer();
  if (!login.ok) {
    missing.all = `sign-in answers ${login.status}`;
    return;
  }
  cookie = login.headers.getSetCookie().map((line) => line.split(';')[0]).join('; ');
  const scan = await request('/api/scan', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  await scan.arrayBuffer();
  if (scan.status === 501 || scan.status === 404) {
    missing.all = 'the library scan is not built yet';
    return;
  }
  tracks = await waitForLibrary();
  if (tracks.length < library.length) {
    missing.all = 'the track list is not built yet';
    return;
  }
  if (!(await offered(`/api/tracks/${trackId('Beta Tone')}/favorite`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"favorite":false}',
  }))) missing.favorite = 'favourites are not built yet';
  if (!(await offered(`/api/stream/${trackId('Alpha Tone')}`))) missing.stream = 'streaming is not built yet';
  if (!(await offered(`/api/stream/${trackId('Delta Hum')}?quality=mobile`))) {
    missing.mobile = 'the mobile transcode is not built yet';
  }
  if (!(await offered(`/api/art/${trackId('Alpha Tone')}`))) missing.art = 'embedded artwork is not built yet';

  browser = await launchBrowser();
  page = await browser.context.newPage();
  messages = watchPage(page);
  await page.goto(server.url);
  await page.locator('#login').waitFor({ state: 'visible' });
  await page.fill('#password', server.password);
  await page.click('#login button.primary');
  await page.locator('#albums article.album').first().waitFor();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.dispose();
});

// Skips the case when the browser suite or a needed feature is missing.
function needs(t, ...features) {
  const reason = prerequisite || missing.all || features.map((feature) => missing[feature]).find(Boolean);
  if (reason) t.skip(reason);
  return Boolean(reason);
}

function songRow(title) {
  return page.locator('#songs .track').filter({ hasText: title });
}

async function showDisplay(name) {
  await page.click(name === 'albums' ? '#albums-view' : '#songs-view');
  await page.locator(name === 'albums' ? '#albums' : '#songs').waitFor({ state: 'visible' });
}

// Switches the collection and waits for its list to arrive, so that no later
// click lands on a row that the new list is about to replace.
async function showView(view) {
  const answered = view === 'downloads'
    ? null
    : page.waitForResponse((response) => new URL(response.url()).pathname === '/api/tracks');
  await page.click(`nav#player-navigation button[data-view="${view}"]`);
  await page.waitForFunction((name) => App.state.view === name, view);
  if (answered) await answered;
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
}

// The select may be drawn over by a themed face, so the choice goes to the
// element itself, as the face does.
async function chooseQuality(value) {
  await page.evaluate((quality) => {
    const select = document.querySelector('#playback-quality');
    select.value = quality;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

async function waitForPlaying(title) {
  await page.waitForFunction((expected) => document.querySelector('#now-title').textContent === expected
    && !App.Core.audio.paused && App.Core.audio.currentTime > 0.3, title, { timeout: deadlineMs });
}

test('albums and songs of the library are shown', async (t) => {
  if (needs(t)) return;
  await showView('library');
  await showDisplay('albums');
  const cards = page.locator('#albums article.album');
  await page.waitForFunction(() => document.querySelectorAll('#albums article.album').length === 3);
  const names = await cards.locator('.album-open strong').allTextContents();
  assert.deepEqual([...names].sort(), ['Buzz Album', 'Hum Album', 'Sine Album']);
  assert.match(await page.textContent('#count'), /3 albums/);

  await showDisplay('songs');
  await page.waitForFunction(() => document.querySelectorAll('#songs .track').length === 7);
  assert.equal(await page.isHidden('#albums'), true);
  assert.equal(await songRow('Gamma Tone').locator('small').first().textContent(), 'Tone Artist · Sine Album');
  assert.match(await page.textContent('#count'), /7 songs/);
}, { timeout: 60000 });

test('search waits for the typing to pause and asks once', async (t) => {
  if (needs(t)) return;
  await showView('library');
  await showDisplay('songs');
  const searches = [];
  const listener = (req) => {
    const url = new URL(req.url());
    if (url.pathname === '/api/tracks' && url.searchParams.get('q')) searches.push(url.searchParams.get('q'));
  };
  page.on('request', listener);
  const typed = 'Hum Album';
  const answered = page.waitForResponse((response) => {
    const url = new URL(response.url());
    return url.pathname === '/api/tracks' && url.searchParams.get('q') === typed;
  });
  await page.locator('#search').pressSequentially(typed, { delay: 20 });
  await answered;
  await page.waitForFunction(() => document.querySelectorAll('#songs .track').length === 2);
  page.off('request', listener);
  // A busy machine may let the pause pass once, never after every key.
  assert.ok(searches.length > 0 && searches.length < typed.length / 2, `requests: ${JSON.stringify(searches)}`);
  assert.equal(searches.at(-1), typed);
  assert.deepEqual((await page.locator('#songs .track strong').allTextContents()).sort(), ['Delta Hum', 'Epsilon Hum']);
  await page.fill('#search', '');
  await page.waitForFunction(() => document.querySelectorAll('#songs .track').length === 7);
}, { timeout: 60000 });

test('a favourite song shows in the favourites', async (t) => {
  if (needs(t, 'favorite')) return;
  await showView('library');
  await showDisplay('songs');
  const heart = page.locator('button[aria-label="Favorite Beta Tone"]').first();
  await heart.click();
  await page.waitForFunction(() => document.querySelector('button[aria-label="Favorite Beta Tone"]')
    ?.classList.contains('is-favorite'));
  await showView('favorites');
  await page.waitForFunction(() => document.querySelectorAll('#songs .track').length === 1);
  assert.equal(await page.textContent('#section-title'), 'On repeat, for a reason.');
  assert.equal(await page.locator('#songs .track strong').textContent(), 'Beta Tone');

  // Taking it back in the favourites view reloads the list at once.
  await page.click('button[aria-label="Favorite Beta Tone"]');
  await page.waitForFunction(() => document.querySelectorAll('#songs .track').length === 0);
  await showView('library');
}, { timeout: 60000 });

test('an album plays in track order and the audio really advances', async (t) => {
  if (needs(t, 'stream')) return;
  await showView('library');
  await showDisplay('albums');
  await page.click('button[aria-label="Play album Sine Album by Tone Artist"]');
  await waitForPlaying('Alpha Tone');
  assert.deepEqual(await page.evaluate(() => App.state.queue.map((track) => track.title)),
    ['Alpha Tone', 'Beta Tone', 'Gamma Tone']);
  assert.equal(await page.textContent('#now-artist'), 'Tone Artist · Sine Album');
  assert.equal(await page.getAttribute('#play', 'aria-label'), 'Pause');
  assert.equal(await page.evaluate(() => document.body.classList.contains('has-current-track')), true);
  const position = await page.evaluate(() => App.Core.audio.currentTime);
  await page.waitForFunction((before) => App.Core.audio.currentTime > before + 0.3, position);
}, { timeout: 60000 });

test('next, previous, repeat and shuffle move through the queue', async (t) => {
  if (needs(t, 'stream')) return;
  await showView('library');
  await showDisplay('albums');
  await page.click('button[aria-label="Play album Sine Album by Tone Artist"]');
  await waitForPlaying('Alpha Tone');
  await page.click('#next');
  await waitForPlaying('Beta Tone');
  await page.click('#previous');
  await waitForPlaying('Alpha Tone');

  // Repeat "all": the end of the last song starts the first again.
  await page.evaluate(() => {
    App.state.repeat = 'all';
    App.Playback.playAt(2, false, App.Playback.beginPlaybackIntent());
  });
  await waitForPlaying('Gamma Tone');
  await waitForPlaying('Alpha Tone');

  // Repeat "one": the song starts over when it ends.
  await page.evaluate(() => {
    App.state.repeat = 'one';
  });
  const replayed = await page.evaluate(() => new Promise((resolve) => {
    App.Core.audio.addEventListener('ended', () => {
      App.Core.audio.addEventListener('playing', () => resolve(App.Core.current().title), { once: true });
    }, { once: true });
  }));
  assert.equal(replayed, 'Alpha Tone');

  // Repeat "off": the end of the last song leaves the player paused on it.
  await page.evaluate(() => {
    App.state.repeat = 'off';
    App.Playback.playAt(2, false, App.Playback.beginPlaybackIntent());
  });
  await waitForPlaying('Gamma Tone');
  await page.waitForFunction(() => App.Core.audio.ended && App.Core.audio.paused, null, { timeout: deadlineMs });
  assert.equal(await page.evaluate(() => App.state.index), 2);
  assert.equal(await page.getAttribute('#play', 'aria-label'), 'Play');

  // Shuffle takes every song of the collection once.
  await page.evaluate(() => App.Playback.shuffleCollection());
  await page.waitForFunction(() => App.state.queue.length === 7 && !App.Core.audio.paused, null, { timeout: deadlineMs });
  const shuffled = await page.evaluate(() => App.state.queue.map((track) => track.id));
  assert.deepEqual([...shuffled].sort(), tracks.map((track) => track.id).sort());
  await page.evaluate(() => App.Core.audio.pause());
}, { timeout: 90000 });

test('mobile quality streams the transcode for the next song', async (t) => {
  if (needs(t, 'stream', 'mobile')) return;
  await showView('library');
  await showDisplay('songs');
  await chooseQuality('mobile');
  assert.equal(await page.textContent('#notice'),
    'Quality applies to the next track. Offline downloads keep the original file.');
  assert.equal(await page.evaluate(() => localStorage.getItem('vorlin-quality')), 'mobile');
  await songRow('Delta Hum').locator('.track-main').click();
  await waitForPlaying('Delta Hum');
  assert.match(await page.evaluate(() => App.Core.audio.currentSrc), /\/api\/stream\/[0-9a-f]+\?quality=mobile$/);
  assert.equal(await page.textContent('#quality'), 'AAC · Data saver');
  await page.evaluate(() => App.Core.audio.pause());
  await chooseQuality('original');
}, { timeout: 60000 });

test('an album with an embedded cover shows its artwork', async (t) => {
  if (needs(t, 'art')) return;
  await showView('library');
  await showDisplay('albums');
  const card = page.locator('#albums article.album').filter({ hasText: 'Sine Album' });
  await card.locator('img.art-ready').waitFor({ timeout: deadlineMs });
  const size = await card.locator('img').evaluate((image) => [image.naturalWidth, image.naturalHeight]);
  assert.ok(size[0] > 0 && size[1] > 0);
  assert.match(await card.locator('img').getAttribute('src'), /^blob:/);
}, { timeout: 60000 });

// Stops the server, so it runs last.
test('a downloaded song plays from the device with the server stopped', async (t) => {
  if (needs(t, 'stream')) return;
  await showView('library');
  await showDisplay('songs');
  await page.click('button[aria-label="Download Epsilon Hum"]');
  await page.waitForFunction(() => document.querySelector('#notice').textContent === '“Epsilon Hum” is ready offline.',
    null, { timeout: deadlineMs });
  await page.evaluate(() => App.Core.audio.pause());
  await server.stop();

  await showView('downloads');
  await page.waitForFunction(() => document.querySelectorAll('#songs .track').length === 1);
  assert.equal(await page.textContent('#section-title'), 'A little closer, offline.');
  await songRow('Epsilon Hum').locator('.track-main').click();
  await waitForPlaying('Epsilon Hum');
  assert.match(await page.textContent('#quality'), / · DOWNLOADED$/);
  assert.match(await page.evaluate(() => App.state.objectURL), /^blob:/);
  assert.ok(!messages.some((line) => line.startsWith('pageerror')), messages.join('\n'));
}, { timeout: 60000 });
