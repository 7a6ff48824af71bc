// The listening room against the real server: search suggestions, mood tags,
// the finish, the visualiser's pace under reduced motion, the crossfade on an
// eight-second song, the hand-over to a speaker (the speaker routes answered
// by a stand-in inside the page's network layer), the host app's audio bridge,
// and screenshots of the room in every finish.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  launchBrowser, missingPrerequisite, openSignedIn, screenshots, startServer, waitForTracks, watchProblems, writeLibrary,
} from './server.mjs';

const missing = missingPrerequisite();
const deadlineMs = 20000;
const finishes = ['brown', 'green', 'red', 'navy'];

const songs = [
  ...['Alpha', 'Beta', 'Gamma'].map((word, index) => ({
    file: `long-${index}.mp3`, title: `Long ${word}`, artist: 'Fade Artist', album: 'Long Fades', track: index + 1, seconds: 8,
  })),
  ...['Amber', 'Ambient', 'Amble', 'Among', 'Amount', 'Ample', 'Amulet'].map((word, index) => ({
    file: `am-${index}.mp3`, title: `${word} Song`, artist: 'Am Artist', album: 'Am Album', track: index + 1,
  })),
  // Longer than a hand-over may take, so that the song does not end during one.
  { file: 'hold.mp3', title: 'Hold Tone', artist: 'Hold Artist', album: 'Hold Album', track: 1, seconds: 40 },
];

describe('the listening room', { skip: missing }, () => {
  let server;
  let browser;
  let page;
  let problems;
  let cookie;

  before(async () => {
    fs.mkdirSync(screenshots, { recursive: true });
    server = await startServer({ makeMusic: (directory) => writeLibrary(directory, songs) });
    cookie = await waitForTracks(server, songs.length);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    problems = watchProblems(page);
    await openSignedIn(page, server);
    await page.waitForSelector('#albums .album');
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
  });

  const clean = () => problems.filter((line) => !line.includes('Failed to load resource'));

  test('three letters show at most six suggestions with combobox roles and keys', async () => {
    await page.click('#songs-view');
    await page.fill('#search', 'am');
    assert.equal(await page.isHidden('#search-suggestions'), true, 'two letters change nothing');
    const answered = page.waitForResponse((response) => response.url().includes('/api/tracks?q=amb'));
    await page.type('#search', 'b');
    await answered;
    await page.waitForFunction(() => document.querySelectorAll('#search-suggestions .suggestion').length === 3);
    const aria = await page.evaluate(() => ({
      role: document.querySelector('#search').getAttribute('role'),
      expanded: document.querySelector('#search').getAttribute('aria-expanded'),
      list: document.querySelector('#search-suggestions').getAttribute('role'),
      option: document.querySelector('.suggestion').getAttribute('role'),
      titles: [...document.querySelectorAll('.suggestion strong')].map((node) => node.textContent),
    }));
    assert.deepEqual(aria, { role: 'combobox', expanded: 'true', list: 'listbox', option: 'option',
      titles: ['Amber Song', 'Ambient Song', 'Amble Song'] });
    await page.fill('#search', 'song');
    await page.waitForFunction(() => document.querySelectorAll('#search-suggestions .suggestion').length === 6);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.querySelector('#search').getAttribute('aria-activedescendant')),
      'search-option-1');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => App.state.queue.length === 1 && App.state.index === 0, null, { timeout: deadlineMs });
    await page.evaluate(() => App.Core.audio.pause());
    assert.equal(await page.isHidden('#search-suggestions'), true);
    await page.fill('#search', '');
    await page.click('#albums-view');
  });

  test('moods saved in the dialog are stored on the server', async () => {
    const id = await page.evaluate(() => App.Core.current().id);
    await page.click('#mood-open');
    await page.waitForSelector('#mood-choices .mood-chip');
    await page.click('.mood-chip:text-is("Calm")');
    await page.click('.mood-chip:text-is("Late night")');
    await page.click('#mood-save');
    await page.waitForFunction(() => document.querySelector('#notice').textContent === 'Mood tags saved in your home library.');
    const stored = await (await fetch(`${server.url}/api/tracks/${id}/moods`, { headers: { cookie } })).json();
    assert.deepEqual(stored.moods, ['Calm', 'Late night']);
  });

  test('the chosen finish persists across reloads', async () => {
    await page.click('details.file-menu summary');
    await page.click('#file-appearance');
    await page.click('.finish-swatch[data-finish="navy"]');
    assert.equal(await page.evaluate(() => document.querySelector('.finish-swatch[data-finish="navy"]')
      .getAttribute('aria-pressed')), 'true');
    await page.click('.appearance-dialog .secondary:text-is("Done")');
    await page.reload();
    await page.waitForFunction(() => App.state.online);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.finish), 'navy');
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()),
      '#1c2226');
    await page.evaluate(() => ListeningRoom.setFinish('plum'));
    assert.equal(await page.evaluate(() => localStorage.getItem('tamorix-finish')), 'brown');
  });

  test('a crossfade of 5 s on an 8 s song starts at 5 s and skips no song', async () => {
    await page.waitForSelector('#albums .album');
    await page.evaluate(() => {
      const engine = App.Core.audio;
      engine.configure({ crossfade: 5 });
      window.__starts = [];
      // Every start of a crossfade, with the queue position of the song it
      // fades into and the time of the song it leaves.
      const previous = engine.transitionTo;
      engine.transitionTo = function (source, seconds) {
        const index = App.state.queue.findIndex((track) => source.includes(`/api/stream/${encodeURIComponent(track.id)}`));
        window.__starts.push({ index, transition: true, at: engine.currentTime });
        return previous.call(this, source, seconds);
      };
    });
    await page.locator('#albums .album', { hasText: 'Long Fades' }).locator('.album-play-key').click();
    await page.waitForFunction(() => App.state.index === 1 && App.state.queue.length === 3, null, { timeout: deadlineMs });
    const fade = await page.evaluate(() => window.__starts.filter((start) => start.transition));
    assert.equal(fade.length, 1);
    assert.equal(fade[0].index, 1);
    assert.ok(fade[0].at >= 5 && fade[0].at < 5.6, `started at ${fade[0].at}`);
    // The old deck ends about three seconds later; the queue stays on the second song.
    await page.waitForFunction(() => !App.Core.audio.isTransitioning(), null, { timeout: deadlineMs });
    assert.equal(await page.evaluate(() => App.state.index), 1);
    await page.evaluate(() => {
      App.Core.audio.pause();
      App.Core.audio.configure({ crossfade: 0 });
    });
  });

  test('reduced motion slows the visualiser to a frame every 500 ms', async () => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.evaluate(() => {
      window.__paints = [];
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...values) {
        // The frame's own time: a busy machine may run a frame's callback late,
        // which says nothing about how often the visualiser draws.
        if (this.canvas.closest('.transport-spectrum')) window.__paints.push(document.timeline.currentTime);
        return clear.apply(this, values);
      };
    });
    await page.click('#play');
    await page.waitForFunction(() => document.querySelector('.transport-spectrum').dataset.signal === 'measured', null,
      { timeout: deadlineMs });
    const gaps = await page.evaluate(async () => {
      window.__paints.length = 0;
      await new Promise((resolve) => setTimeout(resolve, 1600));
      App.Core.audio.pause();
      return window.__paints.slice(1).map((time, index) => time - window.__paints[index]);
    });
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.ok(gaps.length >= 2 && gaps.length <= 4, `${gaps.length + 1} frames in 1.6 s`);
    assert.ok(gaps.every((gap) => gap >= 480), `frame gaps ${gaps.map(Math.round)}`);
  });

  test('hand-over to a speaker, a speaker that never starts, and the volume debounce', async () => {
    const calls = [];
    let started = true;
    await page.route('**/api/heos/**', async (route) => {
      const url = new URL(route.request().url());
      const body = route.request().postDataJSON();
      calls.push({ path: url.pathname, body });
      const reply = (value) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value) });
      if (url.pathname === '/api/heos/discover') return reply({ players: [{ pid: 11, name: 'Kitchen', model: 'HEOS 1' }] });
      if (url.pathname === '/api/heos/play') return reply({ queue: { version: 5 } });
      if (url.pathname === '/api/heos/status') {
        return reply({ state: started ? 'play' : 'stop',
          queue: { version: 5, index: 0, state: started ? 'play' : 'loading', stream_ready: started } });
      }
      return reply({ ok: true });
    });
    await page.route('**/api/status', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      await route.fulfill({ response, json: { ...body, heos_resume: true } });
    });
    await page.locator('#albums .album', { hasText: 'Hold Album' }).locator('.album-play-key').click();
    await page.waitForFunction(() => !App.Core.audio.paused && App.Core.audio.currentTime > 0.2, null, { timeout: deadlineMs });
    await page.click('#cast');
    await page.waitForSelector('#heos-players .output-choice');
    await page.click('#heos-players .output-choice');
    await page.waitForFunction(() => App.state.heosFeedback === 'Playing · HEOS', null, { timeout: deadlineMs });
    assert.equal(await page.evaluate(() => App.Core.audio.paused), true, 'the page stops once the speaker plays');
    assert.equal(await page.evaluate(() => document.querySelector('#play').getAttribute('aria-label')), 'Pause HEOS');

    // Volume: a second of continuous moves sends one request 250 ms after the last.
    const before = calls.filter((call) => call.body && call.body.action === 'volume').length;
    await page.evaluate(async () => {
      const volume = document.querySelector('#volume');
      for (let step = 0; step < 10; step += 1) {
        volume.value = String(0.5 + step / 100);
        volume.dispatchEvent(new Event('input'));
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    });
    // The one request may reach the test late on a busy machine: wait for it,
    // then long enough for a second one to show if it were sent.
    const volumeCalls = () => calls.filter((call) => call.body && call.body.action === 'volume').slice(before);
    for (const until = Date.now() + deadlineMs; !volumeCalls().length && Date.now() < until;) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await new Promise((resolve) => setTimeout(resolve, 600));
    const volumes = volumeCalls();
    assert.deepEqual(volumes.map((call) => call.body), [{ pid: 11, action: 'volume', level: 59 }]);

    // Back to this device, then a speaker that never starts.
    await page.click('#cast');
    await page.click('#output-local');
    await page.waitForFunction(() => !App.state.heos && !App.Core.audio.paused && !App.Output.speakerOutput.busy, null, { timeout: deadlineMs });
    started = false;
    await page.click('#cast');
    await page.click('#heos-players .output-choice');
    await page.waitForFunction(() => document.querySelector('#output-message').textContent
      === 'The speaker did not start. Playback continues here.', null, { timeout: 25000 });
    assert.equal(await page.evaluate(() => App.state.heos), null);
    assert.equal(await page.evaluate(() => App.Core.audio.paused), false, 'the page kept playing');
    const stop = calls.filter((call) => call.body && call.body.action === 'stop').at(-1);
    assert.deepEqual(stop.body, { pid: 11, action: 'stop', version: 5 });
    await page.keyboard.press('Escape');
    await page.evaluate(() => App.Core.audio.pause());
    // A status poll may still be inside its handler; its late answer is of no
    // interest once the routes are gone.
    await page.unrouteAll({ behavior: 'ignoreErrors' });
  });

  test('the host app receives load, prepare and handoff in order and its events drive the page', async () => {
    const host = await browser.context.newPage();
    const hostProblems = watchProblems(host);
    await host.addInitScript(() => {
      window.__messages = [];
      window.webkit = { messageHandlers: { tamorixAudio: { postMessage: (message) => window.__messages.push(message) } } };
    });
    await openSignedIn(host, server);
    await host.waitForSelector('#albums .album');
    await host.locator('#albums .album', { hasText: 'Am Album' }).locator('.album-play-key').click();
    await host.waitForFunction(() => !App.Core.audio.paused && App.Core.audio.currentTime > 0.2, null, { timeout: deadlineMs });
    await host.click('#cast');
    await host.click('#airplay-picker');
    const id = await host.evaluate(() => App.Core.current().id);
    // The host answers what the page sent: handoff-ready once it was asked to
    // prepare, position reports once the page handed the sound over.
    const sent = (action) => host.waitForFunction(
      (name) => window.__messages.some((message) => message.action === name), action, { timeout: deadlineMs });
    await sent('prepare');
    await host.evaluate((track) => window.tamorixAudioEvent({ track, event: 'handoff-ready' }), id);
    await sent('handoff');
    await host.evaluate((track) => window.tamorixAudioEvent({ track, seconds: 12, duration: 40, playing: true }), id);
    assert.equal(await host.evaluate(() => document.querySelector('#elapsed').textContent), '0:12');
    assert.equal(await host.evaluate(() => document.querySelector('#play').getAttribute('aria-label')), 'Pause');
    await host.evaluate(() => App.Playback.playAt(1, false));
    const actions = await host.evaluate(() => window.__messages.map((message) => message.action));
    assert.deepEqual(actions.filter((action) => ['load', 'prepare', 'handoff'].includes(action)), ['prepare', 'handoff', 'load']);
    const prepare = await host.evaluate(() => window.__messages.find((message) => message.action === 'prepare'));
    assert.equal(prepare.showOutput, true);
    assert.equal(prepare.paused, true);
    assert.equal(await host.evaluate(() => App.Core.audio.paused), true, 'the page is silent while the host plays');
    assert.deepEqual(hostProblems.filter((line) => !line.includes('Failed to load resource')), []);
    await host.close();
  });

  test('screenshots of the room in every finish; every control reachable', async () => {
    const failures = [];
    for (const [width, height] of [[1440, 900], [1024, 768], [390, 844]]) {
      await page.setViewportSize({ width, height });
      for (const finish of finishes) {
        await page.evaluate((name) => ListeningRoom.setFinish(name), finish);
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.screenshot({ path: path.join(screenshots, `listening-room-${width}x${height}-${finish}.png`) });
        const unreachable = await page.evaluate(() => [...document.querySelectorAll('.player button, .player input')]
          .filter((node) => getComputedStyle(node).display !== 'none' && node.closest('[hidden]') === null)
          .filter((node) => {
            const box = node.getBoundingClientRect();
            if (!box.width || !box.height) return false;
            const x = Math.min(innerWidth - 1, box.left + box.width / 2);
            const y = Math.min(innerHeight - 1, box.top + box.height / 2);
            const top = document.elementFromPoint(x, y);
            return !(top && (top === node || node.contains(top) || top.closest('.rotary-control') === node.closest('.rotary-control')));
          })
          .map((node) => node.id || node.className));
        failures.push(...unreachable.map((name) => `${width}x${height} ${finish}: ${name} is covered`));
      }
    }
    await page.evaluate(() => ListeningRoom.setFinish('brown'));
    assert.deepEqual(failures, []);
    assert.deepEqual(clean(), []);
  });
});
