// The finished look: screenshots at the widths where the layout changes, in
// every finish and with reduced motion, kept under build/screenshots; and the
// measured boxes of the transport controls and of the dialog buttons, which
// must neither overlap nor clip their text at any of those widths.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  launchBrowser, missingPrerequisite, openSignedIn, screenshots, startServer, waitForTracks, watchProblems, writeLibrary,
} from './server.mjs';

const missing = missingPrerequisite();
const widths = [700, 701, 1000, 1001, 1440];
const finishes = ['brown', 'green', 'red', 'navy'];

const songs = Array.from({ length: 8 }, (_, index) => ({
  file: `look-${index}.mp3`,
  title: index === 0 ? 'A rather long song title that has to end in an ellipsis somewhere' : `Song ${index}`,
  artist: `Artist ${index % 3}`, album: `Album ${index % 4}`, track: index + 1,
}));

// Boxes of the visible elements matched by each selector, and the texts that
// do not fit their box (an ellipsis that is meant to cut is allowed).
function measure(selectors) {
  const boxes = [];
  const clipped = [];
  for (const selector of selectors) {
    for (const node of document.querySelectorAll(selector)) {
      const box = node.getBoundingClientRect();
      if (!box.width || !box.height || getComputedStyle(node).visibility === 'hidden') continue;
      const name = `${selector}${node.id ? `#${node.id}` : ''}:${(node.textContent || node.getAttribute('aria-label') || '').trim().slice(0, 30)}`;
      boxes.push({ name, left: box.left, top: box.top, right: box.right, bottom: box.bottom });
      // Text wider than its box, or taller than a box that hides overflow;
      // controls draw their own inside and an ellipsis is meant to cut.
      const style = getComputedStyle(node);
      if (node.tagName === 'INPUT' || node.querySelector('input') || style.textOverflow === 'ellipsis') continue;
      const wide = node.scrollWidth > node.clientWidth + 1;
      const tall = style.overflowY !== 'visible' && node.scrollHeight > node.clientHeight + 1;
      if (wide || tall) clipped.push(`${name} ${node.scrollWidth}x${node.scrollHeight} in ${node.clientWidth}x${node.clientHeight}`);
    }
  }
  return { boxes, clipped, width: innerWidth, height: innerHeight };
}

function overlaps(boxes) {
  const found = [];
  for (let first = 0; first < boxes.length; first += 1) {
    for (let second = first + 1; second < boxes.length; second += 1) {
      const a = boxes[first];
      const b = boxes[second];
      const across = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const down = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (across > 0.5 && down > 0.5) found.push(`${a.name} overlaps ${b.name}`);
    }
  }
  return found;
}

function outside(measured) {
  return measured.boxes.filter((box) => box.left < -0.5 || box.top < -0.5 || box.right > measured.width + 0.5
    || box.bottom > measured.height + 0.5).map((box) => `${box.name} leaves the window`);
}

const transportControls = ['#repeat', '#previous', '#play', '#next', '#queue', '#seek', '#elapsed', '#duration',
  '.player-extra > button', '.player-extra > label', '#now-title', '#now-favorite'];

describe('the finished look', { skip: missing }, () => {
  let server;
  let browser;
  let page;
  let problems;

  before(async () => {
    fs.mkdirSync(screenshots, { recursive: true });
    console.log(`screenshots: ${screenshots}`);
    server = await startServer({ makeMusic: (directory) => writeLibrary(directory, songs) });
    await waitForTracks(server, songs.length);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    problems = watchProblems(page);
    await openSignedIn(page, server);
    await page.waitForSelector('#albums .album');
    // A current song, so that the transport shows its full state.
    await page.evaluate(async () => {
      await App.Playback.playTracks(App.state.tracks.slice());
      App.Core.audio.pause();
    });
    await page.waitForFunction(() => document.body.classList.contains('has-current-track'));
    await page.evaluate(() => document.fonts.ready);
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
  });

  test('the play key and the transport are opaque and visible in every finish', async () => {
    for (const finish of finishes) {
      await page.evaluate((name) => {
        document.documentElement.dataset.finish = name;
      }, finish);
      const look = await page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        return {
          play: style('#play').backgroundImage,
          ink: style('#play').color,
          player: style('.player').backgroundColor,
          queue: style('#queue-panel').backgroundColor,
          password: style('#password').backgroundColor,
          font: document.fonts.check('16px Besley'),
        };
      });
      assert.match(look.play, /linear-gradient/, finish);
      assert.equal(look.ink, 'rgb(44, 33, 21)', finish);
      assert.notEqual(look.player, 'rgba(0, 0, 0, 0)', `${finish}: the transport bar is opaque`);
      assert.notEqual(look.queue, 'rgba(0, 0, 0, 0)', `${finish}: the queue panel has a surface`);
      assert.notEqual(look.password, 'rgba(0, 0, 0, 0)', `${finish}: the password field has a well`);
      assert.equal(look.font, true, 'Besley is loaded');
    }
    await page.evaluate(() => delete document.documentElement.dataset.finish);
  });

  test('screenshots at every width, finish and with reduced motion; no overlap or clipped text', async () => {
    const failures = [];
    const looks = [...finishes.map((finish) => ({ finish, motion: 'no-preference' })),
      { finish: 'brown', motion: 'reduce' }];
    for (const width of widths) {
      await page.setViewportSize({ width, height: 900 });
      for (const look of looks) {
        await page.emulateMedia({ reducedMotion: look.motion });
        await page.evaluate((name) => {
          document.documentElement.dataset.finish = name;
          window.scrollTo(0, 0);
        }, look.finish);
        const label = `${width}-${look.finish}${look.motion === 'reduce' ? '-reduced-motion' : ''}`;
        await page.screenshot({ path: path.join(screenshots, `room-${label}.png`) });

        const transport = await page.evaluate(measure, transportControls);
        failures.push(...overlaps(transport.boxes).map((line) => `${label}: ${line}`));
        failures.push(...outside(transport).map((line) => `${label}: ${line}`));
        failures.push(...transport.clipped.map((line) => `${label}: ${line}`));

        // Dialog geometry does not change with the finish: measured once per width and motion.
        if (look.finish !== 'brown') continue;
        for (const [name, open, close] of [
          ['play-options', () => page.click('#shuffle'), () => page.click('.order-close')],
          ['album', () => page.locator('#albums .album-open').first().click(), () => page.click('.album-close')],
        ]) {
          await open();
          await page.waitForFunction(() => document.querySelector('dialog[open]'));
          if (name === 'album') {
            await page.waitForFunction(() => !document.querySelector('#album-play').disabled);
          }
          await page.evaluate(() => document.getAnimations().forEach((animation) => animation.finish()));
          await page.screenshot({ path: path.join(screenshots, `${name}-${label}.png`) });
          const dialog = await page.evaluate(measure, ['dialog[open] .dialog-top button', 'dialog[open] .order-actions button',
            'dialog[open] .album-actions button:not([hidden])', 'dialog[open] fieldset label', 'dialog[open] h2']);
          failures.push(...overlaps(dialog.boxes).map((line) => `${label} ${name}: ${line}`));
          failures.push(...outside(dialog).map((line) => `${label} ${name}: ${line}`));
          failures.push(...dialog.clipped.map((line) => `${label} ${name}: ${line}`));
          await close();
        }
      }
    }
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(failures, []);
    assert.deepEqual(problems.filter((line) => !line.includes('Failed to load resource')), []);
  });
});
