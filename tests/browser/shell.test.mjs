// The web client in headless Chromium against the real server: the page shell,
// sign-in, the status poll and the installed app's offline start. Tests that
// need a server route that is not built yet (it answers 501) skip themselves,
// so the suite turns them on as the routes land.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import {
  artifacts, launchBrowser, missingPrerequisite, serverOffers, startServer, watchPage,
} from './server.mjs';

const waitMs = 30000;
const missing = missingPrerequisite();

// What the server under test offers, probed once before the tests are defined.
async function probeFeatures() {
  if (missing) return {};
  const server = await startServer();
  try {
    const features = { login: await serverOffers(server, 'POST', '/api/login', { password: '' }) };
    if (features.login) {
      const login = await fetch(`${server.url}/api/login`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: server.password }),
      });
      const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
      // A route counts as offered unless it answers 501. One that breaks the
      // connection is offered too, so that its tests run and show the fault.
      const signedIn = async (method, route) => {
        try {
          const response = await fetch(server.url + route, {
            method, headers: { cookie, 'Content-Type': 'application/json' }, body: method === 'POST' ? '{}' : undefined,
          });
          await response.arrayBuffer();
          return response.status !== 501;
        } catch {
          return true;
        }
      };
      features.status = await signedIn('GET', '/api/status');
      features.scan = await signedIn('POST', '/api/scan');
      features.tracks = await signedIn('GET', '/api/tracks?q=&offset=0');
    }
    return features;
  } finally {
    await server.dispose();
  }
}

const features = await probeFeatures();
const needs = (...names) => {
  if (missing) return missing;
  const absent = names.filter((name) => !features[name]);
  return absent.length ? `the server does not offer ${absent.join(', ')} yet` : false;
};

async function openLoginDialog(page) {
  await page.waitForSelector('dialog#login[open]', { timeout: waitMs });
}

// A page of a browser that signed in before is online once its first load
// answers; otherwise sign-in opens. Wait for one of the two, then sign in if asked.
async function ensureSignedIn(page, password) {
  await page.waitForFunction(() => App.state.online || document.querySelector('#login').open, null, { timeout: waitMs });
  if (await page.evaluate(() => document.querySelector('#login').open)) {
    await signIn(page, password);
  }
  await page.waitForFunction(() => App.state.online, null, { timeout: waitMs });
}

async function signIn(page, password) {
  await openLoginDialog(page);
  await page.fill('#password', password);
  await page.click('#local-login button[type="submit"]');
}

describe('web client shell', { skip: missing }, () => {
  let server;
  let browser;

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    server = await startServer();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
  });

  test('the shell renders its regions, scripts in order and no inline code', async () => {
    const page = await browser.context.newPage();
    const messages = watchPage(page);
    const failed = [];
    page.on('response', (response) => {
      if (!response.url().includes('/api/') && response.status() !== 200) failed.push(`${response.status()} ${response.url()}`);
    });
    await page.goto(server.url + '/', { waitUntil: 'load' });
    await page.waitForFunction(() => typeof App === 'object' && typeof App.Status.refreshStatus === 'function' && typeof App.state === 'object');

    assert.equal(await page.title(), 'Tamorix — A place for what matters.');
    const shell = await page.evaluate(() => ({
      frame: [...document.querySelector('div.app').children].map((node) => node.tagName.toLowerCase() + (node.id ? `#${node.id}` : '')),
      dialogs: [...document.querySelectorAll('body > dialog')].map((dialog) => dialog.id),
      scripts: [...document.scripts].map((script) => new URL(script.src).pathname + (script.defer ? ' defer' : '')),
      sheets: [...document.querySelectorAll('link[rel=stylesheet]')].map((link) => new URL(link.href).pathname),
      queries: [...document.querySelectorAll('script, link[rel=stylesheet]')]
        .every((node) => new URL(node.src || node.href).search === '?v=room-cohesion-1'),
      inline: {
        scripts: document.querySelectorAll('script:not([src])').length,
        // Style elements anywhere, and style attributes other than the single
        // properties scripts set through the style object (which the policy allows).
        styles: document.querySelectorAll('style').length
          + [...document.querySelectorAll('[style]')].filter((node) => !node.closest('.player, .themed-select-list')).length,
        handlers: [...document.querySelectorAll('*')].flatMap((node) => [...node.attributes])
          .filter((attribute) => attribute.name.startsWith('on')).map((attribute) => attribute.name),
      },
      symbols: document.querySelectorAll('svg.icon-sprite > symbol').length,
      texts: {
        connection: document.querySelector('#connection').textContent,
        heading: document.querySelector('#heading').textContent,
        login: document.querySelector('#local-login button').textContent,
      },
      queueHidden: document.querySelector('#queue-panel').hidden,
      online: App.state.online,
    }));
    assert.deepEqual(shell.frame, ['aside', 'main', 'section#queue-panel', 'div']);
    // The document's own dialogs come first; later scripts append theirs after them.
    assert.deepEqual(shell.dialogs.slice(0, 6),
      ['login', 'settings-dialog', 'cast-dialog', 'enroll-dialog', 'archive-dialog', 'mood-dialog']);
    assert.deepEqual(shell.scripts, [
      '/audio-engine.js', '/app.js defer', '/security.js defer', '/hls.min.js defer', '/movies.js defer',
      '/roaming.js defer', '/workspace.js defer', '/tube-visualizer.js defer', '/listening-room.js defer',
      '/refinement.js defer', '/collection-ui.js defer', '/ai-host.js defer',
    ]);
    assert.deepEqual(shell.sheets, ['/style.css', '/listening-room.css', '/radio.css', '/theater.css', '/refinement.css']);
    assert.equal(shell.queries, true);
    assert.deepEqual(shell.inline, { scripts: 0, styles: 0, handlers: [] });
    assert.equal(shell.symbols, 34);
    // The welcome greets in the library view once the refinements run (by the
    // time of day once the personalisation script is in); the markup's own
    // heading shows only until then.
    const greetings = ['Your collection,close by.', 'Welcome back.', 'A little late-night listening.', 'Good morning.',
      'Good afternoon.', 'Good evening.'];
    assert.ok(greetings.includes(shell.texts.heading), shell.texts.heading);
    assert.equal(shell.texts.login, 'Open my library →');
    assert.equal(shell.queueHidden, true);
    assert.equal(shell.online, false, 'the page starts offline');

    await page.screenshot({ path: path.join(artifacts, 'shell.png') });
    assert.deepEqual(failed, [], 'every asset of the page loads');
    const violations = messages.filter((line) => /Content Security Policy|pageerror/i.test(line));
    assert.deepEqual(violations, [], 'no script error and no content-security-policy violation');
    await page.close();
  });

  test('the phone layout starts at 700 px and hidden elements stay hidden', async () => {
    const page = await browser.context.newPage();
    await page.goto(server.url + '/', { waitUntil: 'load' });
    const layout = async (width) => {
      await page.setViewportSize({ width, height: 800 });
      return page.evaluate(() => ({
        sidebar: getComputedStyle(document.querySelector('aside')).position,
        transportHeight: getComputedStyle(document.querySelector('.player')).height,
        previous: getComputedStyle(document.querySelector('#previous')).display,
        // A component rule gives this element a display value; the hidden attribute wins.
        hiddenTools: getComputedStyle(document.querySelector('#movie-library-tools')).display,
      }));
    };
    // The transport's height at each width comes from the refinement sheet (medium and narrow layouts).
    assert.deepEqual(await layout(701), { sidebar: 'fixed', transportHeight: '154px', previous: 'grid', hiddenTools: 'none' });
    assert.deepEqual(await layout(700), { sidebar: 'static', transportHeight: '162px', previous: 'none', hiddenTools: 'none' });
    await page.screenshot({ path: path.join(artifacts, 'phone.png') });
    await page.close();
  });

  test('sign-in refuses a wrong password, then opens the library', { skip: needs('login', 'status') }, async () => {
    const page = await browser.context.newPage();
    await page.goto(server.url + '/');
    await signIn(page, 'not the password');
    await page.waitForFunction(() => document.querySelector('#login-error').textContent !== '', null, { timeout: waitMs });
    assert.equal(await page.textContent('#login-error'), 'Incorrect library password.');
    assert.equal(await page.evaluate(() => document.querySelector('#login').open), true);
    assert.equal(await page.inputValue('#password'), '', 'the field is emptied after each try');

    await page.fill('#password', server.password);
    await page.click('#local-login button[type="submit"]');
    await page.waitForSelector('dialog#login:not([open])', { state: 'attached', timeout: waitMs });
    await page.waitForFunction(() => App.state.online === true, null, { timeout: waitMs });
    assert.equal(await page.textContent('#connection'), 'Connected to Home Library');
    assert.equal(await page.getAttribute('#connection-dot', 'data-status'), 'online');
    await page.screenshot({ path: path.join(artifacts, 'signed-in.png') });
    await page.close();
  });

  test('a 401 from the server reopens sign-in', { skip: needs('login', 'status') }, async () => {
    const page = await browser.context.newPage();
    await page.goto(server.url + '/');
    await ensureSignedIn(page, server.password);
    // Ending the session behind the page's back: its next status poll answers 401.
    await page.evaluate(() => fetch('/api/logout', { method: 'POST', credentials: 'same-origin' }));
    await openLoginDialog(page);
    assert.equal(await page.evaluate(() => App.state.online), false);
    assert.equal(await page.textContent('#connection'), 'Disconnected from Home Library');
    await page.close();
  });

  test('the status poll notices a finished scan and reloads the library', { skip: needs('login', 'status', 'scan', 'tracks') },
    async () => {
      const page = await browser.context.newPage();
      await page.goto(server.url + '/');
      await ensureSignedIn(page, server.password);
      await page.waitForFunction(() => typeof App.state.scanRevision === 'number' && App.state.wasScanning === false, null,
        { timeout: waitMs });

      // A new song makes the scan change the library, so its revision moves even
      // when the whole scan falls between two polls.
      const music = path.join(path.dirname(server.stateDirectory), 'music');
      spawnSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'sine=frequency=550:duration=2',
        '-metadata', 'title=Night Tone', '-metadata', 'artist=Vorlin Test', '-metadata', 'album=Test Tones',
        '-codec:a', 'libmp3lame', '-b:a', '64k', path.join(music, '03 Night Tone.mp3')], { stdio: 'ignore' });

      const revision = await page.evaluate(() => App.state.scanRevision);
      let reloads = 0;
      page.on('request', (request) => {
        if (new URL(request.url()).pathname === '/api/tracks') reloads += 1;
      });
      await page.click('details.file-menu > summary');
      await page.click('#settings');
      await page.waitForSelector('dialog#settings-dialog[open]');
      await page.click('#rescan');
      await page.waitForFunction((before) => App.state.scanRevision !== before && App.state.wasScanning === false, revision,
        { timeout: 30000 });
      await page.waitForFunction(() => !document.querySelector('#rescan').disabled);
      assert.equal(await page.textContent('#rescan'), 'Rescan folders');
      assert.ok(reloads >= 1, 'the library was requested again after the scan');
      await page.waitForFunction(() => App.state.total === 3, null, { timeout: waitMs });
      await page.close();
    });
});

describe('installed web app', { skip: missing }, () => {
  test('reloads from the service worker cache when the server is unreachable', async () => {
    const server = await startServer();
    const browser = await launchBrowser();
    try {
      const page = await browser.context.newPage();
      await page.goto(server.url + '/');
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: waitMs });
      const cached = await page.evaluate(async () => {
        const cache = await caches.open('tamorix-shell-v28');
        return { names: await caches.keys(), entries: (await cache.keys()).length };
      });
      assert.deepEqual(cached, { names: ['tamorix-shell-v28'], entries: 26 });

      await server.stop();
      await page.reload({ waitUntil: 'load' });
      await page.waitForFunction(() => typeof App === 'object' && typeof App.Status.refreshStatus === 'function', null, { timeout: waitMs });
      assert.equal(await page.title(), 'Tamorix — A place for what matters.');
      const offline = await page.evaluate(async () => ({
        script: await fetch('/app.js?v=room-cohesion-1').then((response) => response.ok, () => false),
        api: await fetch('/api/status').then(() => 'answered', () => 'failed'),
      }));
      assert.deepEqual(offline, { script: true, api: 'failed' });
      await page.waitForFunction(() => document.querySelector('#connection').textContent === 'Disconnected from Home Library',
        null, { timeout: waitMs });
      await page.screenshot({ path: path.join(artifacts, 'offline.png') });
    } finally {
      await browser.close();
      await server.dispose();
    }
  });
});
