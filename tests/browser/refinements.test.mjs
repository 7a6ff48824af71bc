// Listening refinements against the real server: the play options dialog and
// its speaker repeat, the album dialog with its rotated play order and its
// one-at-a-time download, the download summary, and album covers chosen on the
// device (type, byte and pixel limits, the IndexedDB record and its key).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import {
  launchBrowser, missingPrerequisite, openSignedIn, startServer, waitForTracks, watchProblems, writeLibrary,
} from './server.mjs';

const missing = missingPrerequisite();
const deadlineMs = 20000;

const stepSongs = ['One', 'Two', 'Three', 'Four', 'Five'].map((word, index) => ({
  file: `step-${index + 1}.mp3`, title: `Step ${word}`, artist: 'Step Artist', album: 'Five Steps', track: index + 1,
}));
const otherSongs = [
  { file: 'echo-1.mp3', title: 'Echo Call', artist: 'Echo Artist', album: 'Five Steps', track: 1 },
  { file: 'hum-1.mp3', title: 'Hum Low', artist: 'Hum Artist', album: 'Hum Album', track: 1 },
];

// A grey PNG of any size, written directly (the encoder rounds odd widths).
function greyPng(file, width, height) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const check = Buffer.alloc(4);
    check.writeUInt32BE(zlib.crc32(body) >>> 0);
    return Buffer.concat([length, body, check]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 0;
  const rows = zlib.deflateSync(Buffer.alloc((width + 1) * height, 0));
  fs.writeFileSync(file, Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', rows), chunk('IEND', Buffer.alloc(0))]));
  return file;
}

// Images made once per run: a small JPEG and PNG, a PNG at the pixel limit and
// one past it, a JPEG padded to exactly the byte limit and one byte more, and a GIF.
function makeImages(directory) {
  const image = (name, size, extra = []) => {
    const file = path.join(directory, name);
    spawnSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', `color=c=0x3366aa:s=${size}`,
      '-frames:v', '1', ...extra, file], { stdio: 'ignore' });
    return file;
  };
  const small = image('small.jpg', '38x24');
  const padded = (name, bytes) => {
    const file = path.join(directory, name);
    const source = fs.readFileSync(small);
    fs.writeFileSync(file, Buffer.concat([source, Buffer.alloc(bytes - source.length)]));
    return file;
  };
  return {
    small,
    png: image('small.png', '42x30'),
    limit: greyPng(path.join(directory, 'limit.png'), 10000, 10000),
    wide: greyPng(path.join(directory, 'wide.png'), 10001, 8),
    exact: padded('exact.jpg', 8 * 1024 * 1024),
    over: padded('over.jpg', 8 * 1024 * 1024 + 1),
    gif: image('small.gif', '16x16'),
  };
}

describe('listening refinements', { skip: missing }, () => {
  let server;
  let browser;
  let page;
  let problems;
  let images;

  before(async () => {
    server = await startServer({ makeMusic: (directory) => writeLibrary(directory, [...stepSongs, ...otherSongs]) });
    images = makeImages(path.dirname(server.stateDirectory));
    await waitForTracks(server, stepSongs.length + otherSongs.length);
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

  const openStepAlbum = async () => {
    await page.locator('#albums .album', { hasText: 'Step Artist' }).locator('.album-open').click();
    await page.waitForFunction(() => document.querySelector('.album-dialog').open
      && document.querySelectorAll('#album-tracks .track').length === 5, null, { timeout: deadlineMs });
  };

  test('play options open with the current mode and push a changed repeat to the speaker once', async () => {
    await page.click('#repeat');
    assert.equal(await page.evaluate(() => document.querySelector('.order-dialog').open), true);
    assert.equal(await page.evaluate(() => App.state.repeat), 'off', 'opening never changes the mode');
    assert.equal(await page.isChecked('input[name="repeat-mode"][value="off"]'), true);

    const controls = [];
    await page.route('**/api/heos/control', async (route) => {
      controls.push(route.request().postDataJSON());
      await route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
    });
    await page.evaluate(() => {
      App.state.heos = { pid: 7, name: 'Kitchen' };
    });
    await page.check('input[name="repeat-mode"][value="one"]');
    await page.waitForFunction(() => document.querySelector('#repeat').dataset.mode === 'one');
    // Choosing the same mode again sends nothing: a later request has been
    // routed by the time it answers.
    await page.evaluate(() => Refinement.repeatMode('one'));
    await page.evaluate(() => fetch('/api/status').then((response) => response.arrayBuffer()));
    assert.deepEqual(controls, [{ pid: 7, action: 'repeat', repeat: 'one' }]);
    assert.deepEqual(await page.evaluate(() => ({
      label: document.querySelector('#repeat').getAttribute('aria-label'),
      pressed: document.querySelector('#repeat').getAttribute('aria-pressed'),
    })), { label: 'Repeat this song · play options', pressed: 'true' });

    await page.evaluate(() => {
      App.state.heos = null;
    });
    await page.unroute('**/api/heos/control');
    await page.check('input[name="repeat-mode"][value="off"]');
    await page.click('.order-close');
    await page.click('#shuffle');
    assert.equal(await page.isChecked('input[name="repeat-mode"][value="off"]'), true);
    await page.keyboard.press('Escape');
  });

  test('the album dialog lists the album, and row 3 of 5 plays 3, 4, 5, 1, 2', async () => {
    await openStepAlbum();
    const heading = await page.evaluate(() => ({
      title: document.querySelector('#album-title').textContent,
      artist: document.querySelector('#album-artist').textContent,
      status: document.querySelector('#album-feedback').textContent,
      play: document.querySelector('#album-play').disabled,
      covers: [...document.querySelectorAll('.album-art-action')].map((button) => [button.textContent, button.hidden]),
    }));
    assert.equal(heading.title, 'Five Steps');
    assert.equal(heading.artist, 'Step Artist');
    assert.match(heading.status, /^5 songs · \d+:\d\d$/);
    assert.equal(heading.play, false);
    assert.deepEqual(heading.covers, [['Choose cover', false], ['Find cover', false]]);

    await page.locator('#album-tracks .track').nth(2).locator('.track-main').click();
    await page.waitForFunction(() => App.state.queue.length === 5 && App.state.index === 0, null, { timeout: deadlineMs });
    assert.deepEqual(await page.evaluate(() => App.state.queue.map((t) => t.title)),
      ['Step Three', 'Step Four', 'Step Five', 'Step One', 'Step Two']);
    assert.equal(await page.evaluate(() => document.querySelector('.album-dialog').open), false);
    await page.evaluate(() => App.Core.audio.pause());
  });

  test('an album download saves one song at a time and the summary counts them', async () => {
    let inFlight = 0;
    let peak = 0;
    const streams = [];
    const started = (request) => {
      if (!request.url().includes('/api/stream/')) return;
      inFlight += 1;
      peak = Math.max(peak, inFlight);
      streams.push(request.url());
    };
    const ended = (request) => {
      if (request.url().includes('/api/stream/')) inFlight -= 1;
    };
    page.on('request', started);
    page.on('requestfinished', ended);
    page.on('requestfailed', ended);
    await openStepAlbum();
    await page.click('#album-download');
    await page.waitForFunction(() => document.querySelector('#album-feedback').textContent === 'This album is ready offline.',
      null, { timeout: deadlineMs });
    page.off('request', started);
    page.off('requestfinished', ended);
    page.off('requestfailed', ended);
    assert.equal(streams.filter((url) => !url.includes('quality=')).length, 5);
    assert.equal(peak, 1, 'the songs are fetched one after the other');
    await page.click('.album-close');

    await page.click('.nav[data-view="downloads"]');
    await page.waitForFunction(() => !document.querySelector('#download-summary').hidden
      && document.querySelector('#download-summary strong')?.textContent === '5 songs ready offline', null,
    { timeout: deadlineMs });
    const summary = await page.evaluate(() => ({
      line: document.querySelector('#download-summary p').textContent,
      remove: document.querySelector('#download-summary button').disabled,
    }));
    assert.match(summary.line, / saved on this device\. Removing a download leaves your home library unchanged\.$/);
    assert.equal(summary.remove, false);
    await page.click('.nav[data-view="library"]');
    await page.waitForSelector('#albums .album');
  });

  test('album covers chosen on the device: limits, the stored record and its key', async () => {
    const storedKeys = () => page.evaluate(() => ListeningRoom.posterStore('readonly', (store) => store.getAllKeys()));
    // The button opens the chooser; the files are then given to its input.
    const choose = (file) => page.setInputFiles('body > input[type="file"]:not(#poster-file)', file);
    const feedback = (text) => page.waitForFunction((expected) => document.querySelector('#album-feedback').textContent === expected,
      text, { timeout: deadlineMs });

    await openStepAlbum();
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'),
      page.click('.album-art-action:text-is("Choose cover")')]);
    assert.equal(chooser.isMultiple(), false);
    const cases = [
      { name: 'one byte past 8 MiB', file: images.over, message: 'Choose a JPG, PNG or WebP smaller than 8 MB.' },
      { name: 'a GIF', file: images.gif, message: 'Choose a JPG, PNG or WebP smaller than 8 MB.' },
      { name: '10001 pixels wide', file: images.wide, message: 'Choose an image smaller than 10,000 pixels on either side.' },
    ];
    for (const refused of cases) {
      await choose(refused.file);
      await feedback(refused.message);
      assert.deepEqual(await storedKeys(), [], `${refused.name} stores nothing`);
    }

    const saved = 'Cover saved on this device. Original files are unchanged.';
    const key = `album:${JSON.stringify(['Step Artist', 'Five Steps'])}`;
    const accept = async (file) => {
      await page.evaluate(() => {
        document.querySelector('#album-feedback').textContent = '';
      });
      await choose(file);
      await feedback(saved);
      const record = await page.evaluate((name) => ListeningRoom.posterStore('readonly', (store) => store.get(name))
        .then((blob) => ({ size: blob.size, type: blob.type })), key);
      assert.equal(record.size, fs.statSync(file).size, path.basename(file));
    };
    // Exactly 8 MiB, then the same small file twice in a row.
    for (const file of [images.exact, images.small, images.small]) await accept(file);
    assert.deepEqual(await storedKeys(), [key], 'the other album of the same title keeps no cover');

    // The album's card now shows the chosen 38 × 24 image.
    const shown = await page.waitForFunction(() => {
      const card = [...document.querySelectorAll('#albums .album')].find((node) => node.textContent.includes('Step Artist'));
      const image = card && card.querySelector('.cover img.art-ready');
      return image && image.naturalWidth === 38 ? `${image.naturalWidth}x${image.naturalHeight}` : false;
    }, null, { timeout: deadlineMs });
    assert.equal(await shown.jsonValue(), '38x24');

    // An image of 10000 × 10000 pixels is accepted (last: the page then draws it everywhere).
    await accept(images.limit);
    assert.deepEqual(problems.filter((line) => !line.includes('Failed to load resource')), []);
  });
});
