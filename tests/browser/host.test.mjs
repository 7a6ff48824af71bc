// The page's side of the host app against the real server: personalisation
// through a stand-in personalisation handler (the state, sync and recommend
// requests, picks, the switch, the mood section), reconnection through a
// stand-in reconnect handler (the ticket and restore rules), the page functions
// the host calls, and the output dialog's shared hint. The host handlers are
// installed by the tests; the movie list is answered by a stand-in while the
// movie routes are not built.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, missingPrerequisite, openSignedIn, startServer, waitForTracks, watchProblems, writeLibrary,
} from './server.mjs';

const missing = missingPrerequisite();
const deadlineMs = 20000;

const songs = [
  { file: 'calm-1.mp3', title: 'Calm One', artist: 'Mood Artist', album: 'Moods', track: 1, seconds: 12 },
  { file: 'calm-2.mp3', title: 'Calm Two', artist: 'Mood Artist', album: 'Moods', track: 2, seconds: 12 },
  { file: 'other.mp3', title: 'Other Song', artist: 'Other Artist', album: 'Other', track: 1 },
  { file: 'hold.mp3', title: 'Hold Tone', artist: 'Hold Artist', album: 'Hold Album', track: 1, seconds: 40 },
];

// The personalisation handler of a host app: answers every request on the next
// tick through the page's result function and keeps what it was sent.
function installAIHost(account) {
  window.__ai = { messages: [], account };
  const answer = (message) => {
    const { action } = message.body;
    if (action === 'state') return window.__ai.account;
    if (action === 'settings') {
      window.__ai.account = { ...window.__ai.account, enabled: message.body.enabled };
      return {};
    }
    if (action === 'recommend') {
      const synced = window.__ai.messages.findLast((sent) => sent.body.action === 'sync');
      const song = synced.body.items.find((item) => item.title === 'Calm Two');
      return { picks: [{ id: song.id, kind: 'song', title: song.title, reason: 'A quiet one for the evening.' },
        { id: 'gone', kind: 'song', title: 'Gone', reason: 'Not here any more.' }] };
    }
    return {};
  };
  const handler = {
    postMessage(message) {
      window.__ai.messages.push(message);
      setTimeout(() => window.tamorixAIResult(message.id, answer(message)), 0);
    },
  };
  window.webkit = { messageHandlers: { tamorixAI: handler } };
}

describe('the host app contract', { skip: missing }, () => {
  let server;
  let browser;
  let cookie;
  let songIds;

  before(async () => {
    server = await startServer({ makeMusic: (directory) => writeLibrary(directory, songs) });
    cookie = await waitForTracks(server, songs.length);
    const list = await (await fetch(`${server.url}/api/tracks?q=&offset=0`, { headers: { cookie } })).json();
    songIds = Object.fromEntries(list.tracks.map((track) => [track.title, track.id]));
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
  });

  async function hostPage(install, argument) {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await page.route('**/api/videos?*', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ videos: [], total: 0 }),
    }));
    if (install) await page.addInitScript(install, argument);
    await openSignedIn(page, server);
    await page.waitForSelector('#albums .album');
    const clean = () => problems.filter((line) => !line.includes('Failed to load resource'));
    return { page, clean };
  }

  test('personalisation: state, sync and recommend; picks on the home screen; the switch; the mood section', async () => {
    await fetch(`${server.url}/api/tracks/${encodeURIComponent(songIds['Calm One'])}/moods`, {
      method: 'POST', headers: { cookie, 'Content-Type': 'application/json' }, body: JSON.stringify({ moods: ['Calm'] }),
    });
    await fetch(`${server.url}/api/tracks/${encodeURIComponent(songIds['Calm Two'])}/moods`, {
      method: 'POST', headers: { cookie, 'Content-Type': 'application/json' }, body: JSON.stringify({ moods: ['Calm', 'Warm'] }),
    });
    const { page, clean } = await hostPage(installAIHost,
      { enabled: true, userId: 'user-1', route: 'home-1', available: true });
    // The refresh at load ran before the sign-in; the host opens "For you" once signed in.
    await page.evaluate(() => {
      window.__ai.messages = [];
      window.tamorixAI();
    });
    await page.waitForFunction(() => Array.isArray(window.tamorixPersonalPicks) && window.tamorixPersonalPicks.length === 1,
      null, { timeout: deadlineMs });
    const sent = await page.evaluate(() => window.__ai.messages.map((message) => message.body));
    assert.deepEqual(sent.map((body) => body.action), ['state', 'sync', 'recommend']);
    const sync = sent[1];
    assert.equal(sync.route, 'home-1');
    assert.match(sync.client, /^[0-9a-f-]{36}$/);
    assert.deepEqual(sync.totals, { songs: songs.length, movies: 0 });
    assert.equal(sync.items.length, songs.length);
    assert.deepEqual(Object.keys(sync.items[0]).sort(),
      ['album', 'artist', 'completions', 'favorite', 'id', 'kind', 'plays', 'seconds', 'skips', 'title']);
    assert.match(sent[2].mood, /^Suggest music and movies for .+ Do not assume the weather\.$/);
    assert.equal(await page.evaluate(() => localStorage.getItem('tamorix-ai-client')), sync.client);
    // The pick that is still in the library reaches the home screen with its record.
    assert.deepEqual(await page.evaluate(() => window.tamorixPersonalPicks.map((pick) => [pick.title, pick.item.title])),
      [['Calm Two', 'Calm Two']]);
    assert.equal(await page.evaluate(() => document.querySelector('#description').textContent), 'A quiet one for the evening.');
    assert.match(await page.locator('.listening-return').first().innerText(), /For you[\s\S]*Calm Two/);

    // The dialog holds the picks and the mood section.
    await page.waitForFunction(() => document.querySelector('#ai-status').textContent === 'Picked from your collection.',
      null, { timeout: deadlineMs });
    await page.waitForSelector('#ai-result .local-moods button');
    assert.deepEqual(await page.locator('#ai-result .local-moods button').allInnerTexts(), ['Calm', 'Warm']);
    assert.equal(await page.locator('#ai-result .local-moods h3').innerText(), 'Play one of your moods.');
    assert.deepEqual(await page.locator('.ai-pick .ai-kind').allInnerTexts(), ['Song', 'Song']);
    await page.locator('.ai-pick', { hasText: 'Gone' }).getByRole('button', { name: 'Play song' }).click();
    assert.equal(await page.locator('#ai-status').innerText(),
      'This item is no longer in the current library. Refresh your suggestions.');
    assert.equal(await page.evaluate(() => document.querySelector('#ai-dialog').open), true);

    await page.locator('#ai-result .local-moods button', { hasText: 'Calm' }).click();
    await page.waitForFunction(() => App.state.queue.length === 2, null, { timeout: deadlineMs });
    assert.deepEqual(await page.evaluate(() => App.state.queue.map((track) => track.title)), ['Calm One', 'Calm Two']);
    assert.equal(await page.evaluate(() => document.querySelector('#ai-dialog').open), false, 'playing closes the dialog');

    // Listening while enabled is kept on this device under the account's key.
    await page.waitForFunction(() => {
      const stored = JSON.parse(localStorage.getItem('tamorix-ai-history:user-1:home-1') || '{}');
      return Object.values(stored).some((entry) => entry.seconds > 1);
    }, null, { timeout: deadlineMs });
    await page.evaluate(() => App.Core.audio.pause());

    // Turning the switch off saves the setting, refreshes, and clears the stored
    // history, also when a throttled save of the history is still waiting.
    await page.evaluate(() => window.tamorixAI());
    await page.waitForFunction(() => !document.querySelector('#ai-enabled').disabled, null, { timeout: deadlineMs });
    await page.evaluate(() => {
      AIHost.aiHost.savedAt = Date.now();
      AIHost.aiSaveHistory();
    });
    await page.click('#ai-enabled');
    await page.waitForFunction(() => document.querySelector('#ai-status').textContent === 'Personalized suggestions are off.',
      null, { timeout: deadlineMs });
    const settings = await page.evaluate(() => window.__ai.messages.map((message) => message.body)
      .filter((body) => body.action === 'settings'));
    assert.deepEqual(settings, [{ action: 'settings', enabled: false }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('tamorix-ai-history:user-1:home-1')), null);
    await new Promise((resolve) => setTimeout(resolve, 2200)); // past the waiting save
    assert.equal(await page.evaluate(() => localStorage.getItem('tamorix-ai-history:user-1:home-1')), null);
    assert.deepEqual(clean(), []);
    await page.close();
  });

  test('personalisation without the host app and a host that does not answer', async () => {
    const { page, clean } = await hostPage();
    await page.click('.hero-actions .ai-open');
    await page.waitForFunction(() => document.querySelector('#ai-status').textContent.startsWith('Sign in in the Tamorix'),
      null, { timeout: deadlineMs });
    assert.equal(await page.isVisible('#ai-signin'), true);
    assert.equal(await page.evaluate(() => document.querySelector('#ai-enabled').disabled), true);
    await page.click('#ai-dialog .ai-close');
    // The appearance dialog's entry sits before its Done button.
    const order = await page.evaluate(() => [...ListeningRoom.appearanceDialog.querySelectorAll('button')].map((b) => b.textContent).slice(-2));
    assert.deepEqual(order, ['For you & personalization', 'Done']);
    assert.deepEqual(clean(), []);
    await page.close();

    const silent = await hostPage(() => {
      window.webkit = { messageHandlers: { tamorixAI: { postMessage() {} } } };
    });
    await silent.page.clock.install();
    await silent.page.evaluate(() => window.tamorixAI());
    await silent.page.clock.runFor(35001);
    await silent.page.waitForFunction(() => document.querySelector('#ai-status').textContent === 'AI took too long. Try again.',
      null, { timeout: deadlineMs });
    await silent.page.close();
  });

  test('reconnection: inert in a plain browser; with the host, the ticket and restore rules', async () => {
    const plain = await hostPage();
    assert.equal(await plain.page.evaluate(() => window.tamorixConnectionChanging()), false);
    await plain.page.close();

    const { page, clean } = await hostPage(() => {
      window.__restores = 0;
      window.webkit = { messageHandlers: { tamorixReconnect: { postMessage: (message) => {
        if (message === 'restore') window.__restores += 1;
      } } } };
    });
    // Progress lines from the host.
    for (const [value, connection, source] of [
      [{ blocked: true }, 'Connection needs attention', 'Review Connections in Settings'],
      [{ waiting: true }, 'Waiting for a network', 'Reconnecting when you’re online'],
      [{}, 'Connecting to Home Library…', 'Reconnecting automatically'],
    ]) {
      await page.evaluate((progress) => window.tamorixConnectionProgress(progress), value);
      assert.deepEqual(await page.evaluate(() => [document.querySelector('#connection').textContent,
        document.querySelector('#source').textContent]), [connection, source]);
    }

    // At most one restore request per 3000 ms.
    const restores = await page.evaluate(() => {
      const before = window.__restores;
      window.tamorixRequestReconnect();
      window.tamorixRequestReconnect();
      return window.__restores - before;
    });
    assert.equal(restores, 1);

    await page.locator('#albums .album', { hasText: 'Hold Album' }).locator('.album-play-key').click();
    await page.waitForFunction(() => !App.Core.audio.paused && App.Core.audio.currentTime > 1, null, { timeout: deadlineMs });
    const captured = await page.evaluate(() => {
      const first = window.tamorixConnectionChanging();
      const position = App.Core.audio.currentTime;
      App.Core.audio.currentTime = 0.1; // a second change must not take a new ticket
      const second = window.tamorixConnectionChanging();
      return { first, second, position };
    });
    assert.deepEqual([captured.first, captured.second], [true, true]);
    const answer = await page.evaluate(() => window.tamorixConnectionRestored());
    await page.waitForFunction((position) => !App.Core.audio.paused && App.Core.audio.currentTime >= position, captured.position,
      { timeout: deadlineMs });
    const resumed = await page.evaluate((value) => ({ answer: value, paused: App.Core.audio.paused, time: App.Core.audio.currentTime }),
      answer);
    assert.equal(resumed.answer, true);
    assert.equal(resumed.paused, false);
    assert.ok(resumed.time >= captured.position, `resumed at ${resumed.time}, captured ${captured.position}`);

    // A listener who pauses during the reconnection stays paused.
    const stayed = await page.evaluate(async () => {
      window.tamorixConnectionChanging();
      App.Core.audio.pause();
      await window.tamorixConnectionRestored();
      await new Promise((resolve) => setTimeout(resolve, 300));
      return App.Core.audio.paused;
    });
    assert.equal(stayed, true);

    // A restore that finds the library offline asks again, but not within 3000 ms of the last request.
    await new Promise((resolve) => setTimeout(resolve, 3100));
    await page.route('**/api/status', (route) => route.abort());
    const offline = await page.evaluate(async () => {
      window.tamorixConnectionChanging();
      const before = window.__restores;
      await window.tamorixConnectionRestored();
      const first = window.__restores - before;
      await window.tamorixConnectionRestored();
      return { first, second: window.__restores - before, online: App.state.online };
    });
    assert.deepEqual(offline, { first: 1, second: 1, online: false });
    await page.unroute('**/api/status');
    assert.deepEqual(clean(), []);
    await page.close();
  });

  test('the output dialog shows one shared hint on hover and visible focus; Escape closes only the hint', async () => {
    const { page, clean } = await hostPage();
    await page.route('**/api/heos/**', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ players: [] }),
    }));
    await page.click('#cast');
    await page.mouse.move(5, 5);
    await page.hover('#output-help');
    await page.waitForSelector('#output-hint:not([hidden])');
    const placed = await page.evaluate(() => {
      const dialog = document.querySelector('#cast-dialog').getBoundingClientRect();
      const control = document.querySelector('#output-help').getBoundingClientRect();
      const hint = document.querySelector('#output-hint').getBoundingClientRect();
      return {
        text: document.querySelector('#output-hint').textContent,
        described: document.querySelector('#output-help').getAttribute('aria-describedby'),
        below: Math.round(hint.top - control.bottom),
        inside: hint.left >= dialog.left + 11.5 && hint.right <= dialog.right - 11.5,
      };
    });
    assert.deepEqual(placed, { text: 'About sound output', described: 'output-hint', below: 6, inside: true });
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#output-hint'), true);
    assert.equal(await page.evaluate(() => document.querySelector('#cast-dialog').open), true, 'the dialog stays open');
    assert.equal(await page.evaluate(() => document.querySelector('#output-help').hasAttribute('aria-describedby')), false);

    // Leaving the control hides the hint after a short delay.
    await page.mouse.move(5, 5);
    await page.hover('#heos-discover');
    await page.waitForSelector('#output-hint:not([hidden])');
    assert.equal(await page.locator('#output-hint').innerText(), 'Refresh speakers on your home library’s network');
    await page.mouse.move(5, 5);
    await page.waitForSelector('#output-hint', { state: 'hidden' });

    // Keyboard focus shows it too.
    await page.focus('#cast-close');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    await page.waitForSelector('#output-hint:not([hidden])');
    assert.equal(await page.locator('#output-hint').innerText(), 'Close speaker picker');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.querySelector('#cast-dialog').open), false);
    assert.deepEqual(clean(), []);
    await page.close();
  });
});
