// The web client as a new user meets it, on a desktop window and on a phone:
// the photo viewer fits any photo and moves by arrows and swipes, the sound,
// appearance and settings dialogs are laid out, the volume knob turns, artwork
// is asked once per missing cover and never while signed out, an unreachable
// server reads in the client's words, dismissed search suggestions stay
// closed, a late status answer does not reopen the sign-in, and a movie that
// has to wait for another's conversion waits and starts by itself. The photo
// and movie routes are stand-ins inside the page's network layer; the
// screenshots of the viewer and the sound dialog go to build/screenshots (the
// ones in docs/screenshots were copied from there).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  launchBrowser, missingPrerequisite, openSignedIn, screenshots, startServer, waitForTracks, watchProblems, writeLibrary,
} from './server.mjs';

const missing = missingPrerequisite();
const deadlineMs = 20000;
const sizes = [
  { name: 'desktop', width: 1440, height: 900 },
  { name: 'phone', width: 390, height: 844 },
];
const albumCount = 50;
const songs = Array.from({ length: albumCount }, (_, index) => ({
  file: `cover-${index}.mp3`, title: `Song ${index}`, artist: `Artist ${index % 5}`, album: `Album ${index}`, track: 1,
}));
const offlineWords = 'Home library is unavailable. You can still listen to downloaded songs.';

// Two photos made by ffmpeg: a portrait and a landscape preview.
function makePhotos(directory) {
  const photos = { portrait: [1350, 1800], landscape: [1800, 1200] };
  const files = {};
  for (const [name, [width, height]] of Object.entries(photos)) {
    files[name] = path.join(directory, `${name}.jpg`);
    spawnSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}`,
      '-frames:v', '1', files[name]], { stdio: 'ignore' });
  }
  return files;
}

const photoItems = [
  { id: 'tall', name: 'IMG_2001.jpg', folder: 'Harbour', extension: 'jpg', size: 2400000, modified: 1760000000, previewable: true },
  { id: 'wide', name: 'IMG_2002.jpg', folder: 'Harbour', extension: 'jpg', size: 2600000, modified: 1760000000, previewable: true },
];

describe('the web client as a new user meets it', { skip: missing }, () => {
  let server;
  let browser;
  let scratch;
  let photos;

  before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlin-first-use-'));
    photos = makePhotos(scratch);
    fs.mkdirSync(screenshots, { recursive: true });
    server = await startServer({ makeMusic: (directory) => writeLibrary(directory, songs) });
    await waitForTracks(server, songs.length);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  // A signed-in page at the size, with the album grid drawn and the first
  // status poll answered (so that the scan revision is known).
  async function openPage(size) {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: size.width, height: size.height });
    const problems = watchProblems(page);
    await openSignedIn(page, server);
    await page.waitForSelector('#albums .album');
    return { page, problems };
  }

  const settle = (page) => page.evaluate(() => document.getAnimations().forEach((animation) => animation.finish()));
  const clean = (problems) => problems.filter((line) => !line.includes('Failed to load resource'));

  for (const size of sizes) {
    describe(`at ${size.width}×${size.height}`, () => {
      test('the photo viewer fits a portrait and a landscape photo, keeps 44 px arrows in view, and a swipe moves', async () => {
        const { page, problems } = await openPage(size);
        try {
          await page.route('**/api/archive/photos?*', (route) => route.fulfill({
            status: 200, contentType: 'application/json', body: JSON.stringify({ items: photoItems, total: 2, folders: [] }),
          }));
          await page.route('**/api/archive/photos/*/image*', (route) => route.fulfill({
            status: 200, contentType: 'image/jpeg', path: route.request().url().includes('/tall/') ? photos.portrait : photos.landscape,
          }));
          await page.evaluate(() => Workspace.selectWorkspace('photos'));
          await page.waitForSelector('.photo-grid .photo');
          await page.locator('.photo-grid .photo').first().click();

          const measure = async () => {
            await page.waitForFunction(() => {
              const image = document.querySelector('#archive-preview img');
              return image && image.complete && image.naturalWidth > 0;
            }, null, { timeout: deadlineMs });
            await settle(page);
            return page.evaluate(() => {
              const measureBox = (selector) => document.querySelector(selector).getBoundingClientRect();
              const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.top >= outer.top - 0.5
                && inner.right <= outer.right + 0.5 && inner.bottom <= outer.bottom + 0.5;
              const image = document.querySelector('#archive-preview img');
              const frame = measureBox('#archive-preview img');
              // The drawn photo inside the image box (object-fit: contain).
              const scale = Math.min(frame.width / image.naturalWidth, frame.height / image.naturalHeight);
              const drawn = { width: image.naturalWidth * scale, height: image.naturalHeight * scale };
              const window = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
              const dialog = measureBox('#archive-dialog');
              const controls = ['#photo-previous', '#photo-next', '#photo-position', '#archive-close'].map(measureBox);
              return {
                fit: getComputedStyle(image).objectFit,
                frame, drawn, dialog,
                dialogInWindow: within(dialog, window),
                imageInDialog: within(frame, dialog),
                controlsInWindow: controls.every((control) => within(control, window)),
                buttons: ['#photo-previous', '#photo-next', '#archive-close'].map(measureBox)
                  .map((button) => [Math.round(button.width), Math.round(button.height)]),
                position: document.querySelector('#photo-position').textContent,
                innerWidth,
                innerHeight,
              };
            });
          };

          for (const [shape, position] of [['portrait', '1 / 2'], ['landscape', '2 / 2']]) {
            if (shape === 'landscape') await page.click('#photo-next');
            await page.waitForFunction((text) => document.querySelector('#photo-position').textContent === text, position);
            const look = await measure();
            const label = `${size.name} ${shape}`;
            assert.equal(look.fit, 'contain', label);
            assert.ok(look.dialogInWindow, `${label}: the dialog stays within the window ${JSON.stringify(look.dialog)}`);
            assert.ok(look.imageInDialog, `${label}: the photo stays within the dialog`);
            assert.ok(look.controlsInWindow, `${label}: the arrows, position and close stay in view`);
            for (const [width, height] of look.buttons) assert.ok(width >= 44 && height >= 44, `${label}: ${width}×${height} button`);
            // The photo is fitted to the box on its limiting side and gets most of the window.
            const fills = Math.max(look.drawn.width / look.frame.width, look.drawn.height / look.frame.height);
            assert.ok(fills > 0.99, `${label}: fitted to its box`);
            assert.ok(look.frame.height > look.innerHeight * 0.45, `${label}: the photo area takes most of the height`);
            if (size.name === 'phone') {
              assert.ok(look.frame.width >= look.innerWidth - 40, `${label}: the photo takes the phone's width (${look.frame.width})`);
            }
            await page.screenshot({ path: path.join(screenshots, `photo-viewer-${shape}-${size.name}.png`) });
          }

          // A swipe across the photo: rightwards is previous, leftwards next; a
          // mostly vertical drag or a short one moves nothing.
          const swipe = async (dx, dy) => {
            const frame = await page.evaluate(() => {
              const rect = document.querySelector('#archive-preview').getBoundingClientRect();
              return { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
            });
            const x = frame.left + frame.width / 2;
            const y = frame.top + frame.height / 2;
            await page.mouse.move(x, y);
            await page.mouse.down();
            await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 3 });
            await page.mouse.move(x + dx, y + dy, { steps: 3 });
            await page.mouse.up();
          };
          const position = () => page.textContent('#photo-position');
          await swipe(120, 0);
          await page.waitForFunction(() => document.querySelector('#photo-position').textContent === '1 / 2');
          await swipe(20, 0);
          await swipe(-60, -120);
          assert.equal(await position(), '1 / 2', 'a short or vertical drag is no swipe');
          await swipe(-120, 10);
          await page.waitForFunction(() => document.querySelector('#photo-position').textContent === '2 / 2');
          await swipe(-120, 0);
          assert.equal(await position(), '2 / 2', 'nothing after the last photo');
          await page.click('#archive-close');
          assert.deepEqual(clean(problems), []);
        } finally {
          await page.close();
        }
      });

      test('the sound, appearance and settings dialogs are laid out with their words apart', async () => {
        const { page, problems } = await openPage(size);
        try {
          await page.click('#sound-open');
          await page.waitForFunction(() => document.querySelector('#sound-dialog').open);
          await settle(page);
          const sound = await page.evaluate(() => {
            const measureBox = (selector) => document.querySelector(selector).getBoundingClientRect();
            const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.top >= outer.top - 0.5
              && inner.right <= outer.right + 0.5 && inner.bottom <= outer.bottom + 0.5;
            const name = document.querySelector('.crossfade-label span').getBoundingClientRect();
            const value = document.querySelector('#crossfade-value').getBoundingClientRect();
            const window = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
            const bands = [...document.querySelectorAll('.eq-band input')].map((input) => {
              const rect = input.getBoundingClientRect();
              return [Math.round(rect.width), Math.round(rect.height)];
            });
            const presets = [...document.querySelectorAll('.eq-presets button')].map((button) => button.getBoundingClientRect().height);
            return {
              switchLook: getComputedStyle(document.querySelector('#eq-enabled')).appearance,
              gap: value.left - name.right,
              bands,
              presets,
              dialogInWindow: within(measureBox('#sound-dialog'), window),
              bandRow: measureBox('.eq-bands').width,
            };
          });
          assert.equal(sound.switchLook, 'none', 'the equaliser switch is drawn by the page, not the native checkbox');
          assert.ok(sound.gap >= 12, `"Crossfade" and its value stand apart (${sound.gap} px)`);
          assert.equal(new Set(sound.bands.map(String)).size, 1, `every band has the same size: ${JSON.stringify(sound.bands)}`);
          assert.ok(sound.bands[0][1] >= 110 && sound.bands[0][1] > sound.bands[0][0], 'the bands stand upright');
          assert.ok(sound.presets.every((height) => height >= 44), 'presets are 44 px targets');
          assert.ok(sound.dialogInWindow, 'the sound dialog stays within the window');
          assert.ok(sound.bandRow <= 502, 'the band row is at most 500 px wide');
          await page.screenshot({ path: path.join(screenshots, `sound-dialog-${size.name}.png`) });
          await page.click('.sound-close');

          await page.evaluate(() => window.tamorixAppearance());
          await settle(page);
          const appearance = await page.evaluate(() => {
            const rect = (node) => node.getBoundingClientRect();
            const swatches = [...document.querySelectorAll('#appearance-dialog .finish-swatch')]
              .map((swatch) => ({ text: swatch.innerText.trim(), height: rect(swatch).height }));
            const clear = rect([...document.querySelectorAll('#appearance-dialog button')]
              .find((button) => button.textContent === 'Clear listening history'));
            const others = [...document.querySelectorAll('#appearance-dialog button:not(.finish-swatch)')]
              .filter((button) => button.textContent !== 'Clear listening history').map(rect);
            const done = rect(ListeningRoom.appearanceClose);
            return {
              swatches,
              clearShares: others.filter((other) => other.top < clear.bottom && other.bottom > clear.top).length,
              doneAlone: others.filter((other) => other !== done && other.top < done.bottom && other.bottom > done.top).length,
              doneRight: done.right,
              dialogRight: rect(ListeningRoom.appearanceDialog).right,
            };
          });
          assert.deepEqual(appearance.swatches.map((swatch) => swatch.text), ['Green', 'Brown', 'Red', 'Navy']);
          assert.ok(appearance.swatches.every((swatch) => swatch.height >= 44), 'swatches are 44 px targets');
          assert.equal(appearance.clearShares, 0, '"Clear listening history" has its own row');
          assert.ok(appearance.dialogRight - appearance.doneRight < 40, '"Done" closes the dialog at its end');
          await page.click('#appearance-dialog .appearance-done');

          await page.evaluate(() => document.querySelector('#settings-dialog').showModal());
          await settle(page);
          const header = await page.evaluate(() => {
            const heading = document.querySelector('#settings-dialog .section-top h2').getBoundingClientRect();
            const close = document.querySelector('#settings-close').getBoundingClientRect();
            return { besides: close.top < heading.bottom && close.left >= heading.right - 1 };
          });
          assert.ok(header.besides, 'the settings close button sits beside the heading');
          await page.click('#settings-close');
          assert.deepEqual(clean(problems), []);
        } finally {
          await page.close();
        }
      });

      test('the volume knob turns by drag, wheel and arrow keys and reads its percentage', async () => {
        const { page, problems } = await openPage(size);
        try {
          const knob = () => page.evaluate(() => {
            const input = document.querySelector('#volume');
            const rect = input.closest('.rotary-control').getBoundingClientRect();
            return {
              value: Number(input.value), text: input.getAttribute('aria-valuetext'), engine: App.Core.audio.volume,
              x: rect.left + rect.width / 2, y: rect.top + rect.height / 2,
            };
          });
          await page.evaluate(() => {
            const input = document.querySelector('#volume');
            input.value = '0.5';
            input.dispatchEvent(new Event('input', { bubbles: true }));
          });
          let start = await knob();
          assert.equal(start.text, '50 percent');

          // Pressing the centre holds the value instead of jumping to it.
          await page.mouse.move(start.x + 8, start.y + 8);
          await page.mouse.down();
          await page.mouse.up();
          assert.equal((await knob()).value, 0.5, 'a press without a drag changes nothing');

          const drag = async (dx, dy) => {
            const at = await knob();
            await page.mouse.move(at.x, at.y);
            await page.mouse.down();
            await page.mouse.move(at.x + dx / 2, at.y + dy / 2, { steps: 4 });
            await page.mouse.move(at.x + dx, at.y + dy, { steps: 4 });
            await page.mouse.up();
            return knob();
          };
          let turned = await drag(0, -45);
          assert.ok(turned.value >= 0.7 && turned.value <= 0.8, `an upward drag raises the volume (${turned.value})`);
          assert.equal(turned.text, `${Math.round(turned.value * 100)} percent`);
          assert.ok(Math.abs(turned.engine - turned.value) < 0.011, 'the player follows the knob');
          turned = await drag(0, 90);
          assert.ok(turned.value >= 0.2 && turned.value <= 0.3, `a downward drag lowers it (${turned.value})`);
          turned = await drag(36, 0);
          assert.ok(turned.value >= 0.4 && turned.value <= 0.5, `a drag to the right raises it (${turned.value})`);
          turned = await drag(0, -400);
          assert.equal(turned.value, 1, 'the volume stops at the top');

          start = await knob();
          await page.mouse.move(start.x, start.y);
          await page.mouse.wheel(0, 120);
          await page.waitForFunction(() => Number(document.querySelector('#volume').value) < 1);
          assert.equal((await knob()).value, 0.98, 'a wheel notch down is a small step');
          await page.mouse.wheel(0, -120);
          await page.waitForFunction(() => Number(document.querySelector('#volume').value) === 1);

          await page.focus('#volume');
          await page.keyboard.press('ArrowDown');
          await page.keyboard.press('ArrowLeft');
          const keyed = await knob();
          assert.equal(keyed.value, 0.98, 'the arrow keys step the volume');
          assert.equal(keyed.text, '98 percent');
          assert.deepEqual(clean(problems), []);
        } finally {
          await page.close();
        }
      });

      test('a page of 50 coverless albums asks for each cover once, and nothing while signed out', async () => {
        const page = await browser.context.newPage();
        await page.setViewportSize({ width: size.width, height: size.height });
        const problems = watchProblems(page);
        const asked = [];
        page.on('request', (request) => {
          const url = new URL(request.url());
          if (url.pathname.startsWith('/api/art/')) asked.push(url.pathname);
        });
        // The first cover asked for exists (a stand-in image); the others are missing.
        let covered = null;
        await page.route('**/api/art/*', (route) => {
          const id = decodeURIComponent(new URL(route.request().url()).pathname.split('/')[3]);
          if (covered === null) covered = id;
          if (id === covered) return route.fulfill({ status: 200, contentType: 'image/jpeg', path: photos.landscape });
          return route.continue();
        });
        try {
          await openSignedIn(page, server);
          await page.waitForSelector('#albums .album');
          // The first poll's scan revision is known, so no scan counts as ended later.
          await page.waitForFunction(() => App.state.scanRevision !== undefined && App.state.wasScanning === false,
            null, { timeout: deadlineMs });
          const scrollThrough = async () => {
            for (let step = 0; step < 60; step += 1) {
              const done = await page.evaluate(() => {
                window.scrollBy(0, innerHeight * 0.8);
                return innerHeight + scrollY >= document.documentElement.scrollHeight - 2;
              });
              await page.waitForTimeout(60);
              if (done && await page.locator('#albums .album').count() >= albumCount) break;
            }
            await page.evaluate(() => window.scrollTo(0, 0));
          };
          await scrollThrough();
          assert.equal(await page.locator('#albums .album').count(), albumCount);
          for (const until = Date.now() + deadlineMs; new Set(asked).size < albumCount && Date.now() < until;) {
            await page.waitForTimeout(100);
          }

          // Redraws, a display change there and back, and the retry delays.
          await page.evaluate(() => {
            App.render();
            App.render();
          });
          await page.click('#songs-view');
          await page.click('#albums-view');
          await page.waitForSelector('#albums .album');
          await scrollThrough();
          await page.waitForTimeout(4000);
          const counts = new Map();
          for (const name of asked) counts.set(name, (counts.get(name) || 0) + 1);
          assert.equal(counts.size, albumCount, 'every album was asked for its cover');
          // The one cover that exists is kept per file version, which a song row
          // and an album card may name differently; a missing one is asked once.
          assert.deepEqual([...counts].filter(([name, count]) => count > 1 && !name.endsWith(`/${covered}`)), [],
            'no missing cover was asked twice');

          // A loaded cover shows at once in a new box, also after a reset (a
          // scan's end, say), instead of the placeholder until it loads again.
          const shownAtOnce = await page.evaluate((id) => {
            const track = { id, modified: 0, size: 0 };
            const known = App.state.tracks.find((entry) => String(entry.id) === id)
              || [...document.querySelectorAll('[data-artwork]')].map((node) => App.Artwork.artworkBoxes.get(node)?.track)
                .find((entry) => entry && String(entry.id) === id);
            const source = (subject) => Boolean(App.Artwork.artwork(subject, 'cover').querySelector('img').getAttribute('src'));
            const before = source(known || track);
            App.Artwork.resetArtwork();
            return [Boolean(known), before, source(known || track)];
          }, covered);
          assert.deepEqual(shownAtOnce, [true, true, true]);
          await page.waitForTimeout(500);

          // Signed out (the session ended on the server's side): the poll opens
          // the sign-in, and redraws behind it ask for nothing.
          await browser.context.clearCookies();
          await page.evaluate(() => {
            window.tamorixCancelStatus();
            App.Status.refreshStatus();
          });
          await page.waitForFunction(() => document.querySelector('#login').open, null, { timeout: deadlineMs });
          asked.length = 0;
          await page.evaluate(() => {
            App.state.tracks = App.state.tracks.slice();
            App.render();
            App.Artwork.resetArtwork();
          });
          await page.waitForTimeout(4000);
          assert.deepEqual(asked, [], 'nothing is asked while signed out');
          assert.deepEqual(clean(problems), []);
        } finally {
          await page.close();
        }
      });

      test('an album opened while the server cannot be reached reads in the client\'s words', async () => {
        const { page, problems } = await openPage(size);
        try {
          await page.route(/\/api\/(albums\/|tracks\?)/, (route) => route.abort('connectionrefused'));
          await page.locator('#albums .album-open').first().click();
          await page.waitForFunction(() => document.querySelector('#album-feedback').textContent !== 'Opening this record…',
            null, { timeout: deadlineMs });
          assert.equal(await page.textContent('#album-feedback'), offlineWords);
          await settle(page);
          assert.ok(await page.isVisible('#album-feedback'));
          await page.click('.album-close');
          await page.unroute(/\/api\/(albums\/|tracks\?)/);
          assert.deepEqual(clean(problems).filter((line) => !line.includes('ERR_CONNECTION_REFUSED')), []);
        } finally {
          await page.close();
        }
      });

      test('suggestions dismissed by Escape or a press outside stay closed when a slow answer arrives', async () => {
        const { page, problems } = await openPage(size);
        try {
          const answered = [];
          // One second of latency on every search answer.
          await page.route((url) => url.pathname === '/api/tracks' && url.searchParams.get('q'), async (route) => {
            await new Promise((resolve) => setTimeout(resolve, 1000));
            await route.continue().catch(() => {});
            answered.push(new URL(route.request().url()).searchParams.get('q'));
          });
          const shown = () => page.evaluate(() => !document.querySelector('#search-suggestions').hidden);
          const type = async (text) => {
            await page.fill('#search', '');
            await page.waitForTimeout(200);
            answered.length = 0;
            await page.focus('#search');
            await page.keyboard.type(text, { delay: 30 });
          };

          await page.click('#songs-view');
          await page.waitForFunction(() => App.state.display === 'songs' && App.state.tracks.length > 0);
          await type('Alb');
          assert.equal(await shown(), true, 'the loaded matches show at once');
          await page.keyboard.press('Escape');
          assert.equal(await shown(), false);
          await page.waitForFunction(() => App.state.searchResultTotal !== null, null, { timeout: deadlineMs });
          await page.waitForTimeout(300);
          assert.equal(await shown(), false, 'the late answer draws no suggestions after Escape');
          assert.equal(await page.getAttribute('#search', 'aria-expanded'), 'false');
          assert.ok(await page.evaluate(() => App.state.tracks.every((track) => track.album.startsWith('Alb'))),
            'the answer still fills the song list');

          await type('Son');
          assert.equal(await shown(), true);
          // A press elsewhere on the page (the suggestions may cover the heading on a phone).
          await page.dispatchEvent('#heading', 'pointerdown', { isPrimary: true, button: 0 });
          await page.waitForFunction(() => App.state.searchResultTotal !== null, null, { timeout: deadlineMs });
          await page.waitForTimeout(300);
          assert.equal(await shown(), false, 'the late answer draws no suggestions after a press outside');

          // Undismissed, the same slow answer draws them.
          await type('Art');
          await page.waitForFunction(() => App.state.searchResultTotal !== null, null, { timeout: deadlineMs });
          await page.waitForFunction(() => !document.querySelector('#search-suggestions').hidden);
          assert.ok(await page.locator('#search-suggestions .suggestion').count() > 0);
          await page.keyboard.press('Escape');
          assert.deepEqual(clean(problems), []);
        } finally {
          await page.close();
        }
      });

      test('a status poll held across a sign-in does not reopen the sign-in dialog', async () => {
        await browser.context.clearCookies();
        const page = await browser.context.newPage();
        await page.setViewportSize({ width: size.width, height: size.height });
        const problems = watchProblems(page);
        // Status polls sent while `holding` are kept unanswered; the test answers
        // them 401 once the sign-in has opened the library.
        let holding = true;
        const held = [];
        await page.route('**/api/status', (route) => {
          if (holding) held.push(route);
          else route.continue();
        });
        // Starts a poll of the page's own now (its timer may have sent and given up
        // on one already) and waits until the route holds it; later polls go through.
        const holdPoll = async () => {
          holding = true;
          const before = held.length;
          await page.evaluate(() => {
            window.tamorixCancelStatus();
            App.Status.refreshStatus();
          });
          for (const until = Date.now() + deadlineMs; held.length === before && Date.now() < until;) {
            await new Promise((resolve) => setTimeout(resolve, 20));
          }
          assert.ok(held.length > before, 'the poll reached the route');
          holding = false;
        };
        const answerHeld = async () => {
          for (const route of held.splice(0)) {
            await route.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"Sign in to continue."}' })
              .catch(() => {}); // the page may have dropped the request already
          }
        };
        try {
          // A poll sent signed out is held until after the sign-in.
          await page.goto(`${server.url}/`, { waitUntil: 'load' });
          await page.waitForFunction(() => document.querySelector('#login').open, null, { timeout: deadlineMs });
          await holdPoll();
          await page.fill('#password', server.password);
          await page.click('#local-login button[type="submit"]');
          await page.waitForFunction(() => App.state.online && !document.querySelector('#login').open, null, { timeout: deadlineMs });
          await answerHeld();
          await page.waitForTimeout(800);
          assert.equal(await page.evaluate(() => document.querySelector('#login').open), false, 'password sign-in');
          assert.equal(await page.textContent('#connection'), 'Connected to Home Library');

          // The same for a passkey sign-in or an approved pairing, which open the
          // library through unlock().
          await browser.context.clearCookies();
          await holdPoll();
          assert.equal(await page.evaluate(() => document.querySelector('#login').open), false);
          await page.evaluate(async (password) => {
            await App.Api.post('/api/login', { password });
            Security.unlock();
          }, server.password);
          await page.waitForFunction(() => App.state.online, null, { timeout: deadlineMs });
          await answerHeld();
          await page.waitForTimeout(800);
          assert.equal(await page.evaluate(() => document.querySelector('#login').open), false, 'unlock');
          assert.equal(await page.textContent('#connection'), 'Connected to Home Library');
          assert.deepEqual(clean(problems), []);
        } finally {
          await page.close();
        }
      });

      test('a movie that has to wait for another conversion says so and starts by itself', async () => {
        const { page, problems } = await openPage(size);
        try {
          const prepares = [];
          const movie = {
            id: 'waits', title: 'The Second Feature', duration: 600, width: 1280, height: 720, video_codec: 'hevc',
            audio_codec: 'aac', format: 'MKV', progress: 0, captions: [],
          };
          await page.route(/\/api\/videos?(\/|\?)/, (route) => {
            const url = new URL(route.request().url());
            const json = (value, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(value) });
            if (url.pathname === '/api/videos') {
              return json({ videos: [movie], total: 1, metadata_available: true, transcoding_available: true });
            }
            const action = url.pathname.split('/')[4];
            if (action === 'poster') return route.fulfill({ status: 404, body: '' });
            if (action === 'prepare') {
              prepares.push(Date.now());
              if (prepares.length <= 2) {
                return json({ error: 'Another movie is preparing. Try again shortly or use original playback.' }, 429);
              }
              return json({ status: 'preparing' });
            }
            if (action === 'job') return json({ status: 'preparing', progress: 0.1 });
            if (action === 'progress') return json({ ok: true });
            return json({ error: 'unexpected' }, 404);
          });
          await page.evaluate(() => App.setView('movies'));
          await page.waitForSelector('#movies .movie-card');
          await page.getByRole('button', { name: 'Watch The Second Feature' }).click();
          await page.waitForFunction(() => document.querySelector('#conversion-title').textContent === 'Waiting for another movie',
            null, { timeout: deadlineMs });
          assert.equal(await page.getAttribute('#movie-conversion', 'data-state'), 'queued');
          assert.match(await page.textContent('#movie-status'), /Another movie is being prepared/);
          assert.equal(await page.isVisible('#movie-retry'), false, 'waiting is no failure to retry');
          await page.waitForFunction(() => document.querySelector('#conversion-title').textContent === 'Getting your movie ready',
            null, { timeout: deadlineMs });
          assert.equal(prepares.length, 3, 'asked again until the slot was free, then no more');
          assert.ok(prepares[1] - prepares[0] >= 1000, 'the retries wait between asks');
          await page.evaluate(() => Movies.closeMovie(false));
          await page.waitForTimeout(1700);
          assert.equal(prepares.length, 3);
          assert.deepEqual(clean(problems), []);
        } finally {
          await page.close();
        }
      });
    });
  }
});
