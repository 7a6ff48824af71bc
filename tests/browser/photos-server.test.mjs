// The photos workspace against the server's own archive: a small folder of
// pictures made by ffmpeg is indexed at start-up, and the page lists it with its
// folder facet, loads the real previews, steps through the viewer, downloads an
// original byte for byte, and filters by folder and by search text.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import {
  launchBrowser, missingPrerequisite, openSignedIn, sessionCookie, startServer, watchProblems,
} from './server.mjs';

const missing = missingPrerequisite();

// [path below the photo folder, ffmpeg test pattern or null for plain bytes]
const pictures = [
  ['beach.jpg', 'testsrc=size=320x240'],
  ['raw.heic', null],
  ['Holidays/alps.jpg', 'smptebars=size=400x300'],
  ['Holidays/lake.png', 'rgbtestsrc=size=160x120'],
];

function makePhotoFolder(directory) {
  for (const [name, pattern] of pictures) {
    const file = path.join(directory, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (pattern) {
      spawnSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', pattern, '-frames:v', '1', file],
        { stdio: 'ignore' });
    } else {
      fs.writeFileSync(file, crypto.randomBytes(4096));
    }
    if (!fs.existsSync(file)) throw new Error(`could not make ${name}`);
  }
  return directory;
}

const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

describe('the photos workspace on the real archive', { skip: missing }, () => {
  let server;
  let browser;
  let photos;

  before(async () => {
    photos = makePhotoFolder(fs.mkdtempSync(path.join(os.tmpdir(), 'vorlin-photos-')));
    server = await startServer({ args: ['--photo-root', photos] });
    browser = await launchBrowser();
    // The archive is indexed after the music at start-up.
    const cookie = await sessionCookie(server);
    const until = Date.now() + 30000;
    for (;;) {
      const response = await fetch(`${server.url}/api/archive/photos?q=&offset=0`, { headers: { cookie } });
      const body = response.ok ? await response.json() : null;
      if (body && body.total === pictures.length) break;
      if (Date.now() > until) throw new Error(`the archive scan did not list the photos in time: ${JSON.stringify(body)}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
    if (photos) fs.rmSync(photos, { recursive: true, force: true });
  });

  test('list, facets, previews, viewer, download, folder and search', async () => {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await openSignedIn(page, server);
    await page.click('.workspace-button[data-workspace="photos"]');
    await page.waitForFunction((count) => document.querySelectorAll('#archive-content .photo').length === count,
      pictures.length);
    assert.equal(await page.textContent('#archive-count'), '4 photos');
    assert.deepEqual(await page.locator('#archive-content .photo strong').allTextContents(),
      ['beach.jpg', 'raw.heic', 'alps.jpg', 'lake.png']);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#archive-folder option')]
      .map((option) => option.textContent)), ['All folders', 'Holidays (2)']);
    assert.equal(await page.locator('.photo').nth(1).innerText(), 'HEIC original\nraw.heic\nSelected folder');

    // The three pictures the server can preview arrive as real images.
    await page.waitForFunction(() => {
      const images = [...document.querySelectorAll('#archive-content .photo img')];
      return images.length === 3 && images.every((image) => image.complete && image.naturalWidth > 0);
    }, null, { timeout: 20000 });

    // The viewer: the large preview, the arrow keys, the original's download.
    await page.locator('.photo').nth(2).click();
    await page.waitForSelector('#archive-dialog[open]');
    assert.equal(await page.textContent('#archive-title'), 'alps.jpg');
    await page.waitForFunction(() => {
      const image = document.querySelector('#archive-preview img');
      return image && image.complete && image.naturalWidth > 0;
    });
    // The server's large preview of the 400×300 picture keeps its shape.
    const shape = await page.evaluate(() => {
      const image = document.querySelector('#archive-preview img');
      return image.naturalWidth / image.naturalHeight;
    });
    assert.ok(Math.abs(shape - 4 / 3) < 0.01, `aspect ${shape}`);
    const download = await page.evaluate(async () => {
      const link = document.querySelector('#archive-download');
      const response = await fetch(link.href);
      const bytes = new Uint8Array(await response.arrayBuffer());
      return { name: link.getAttribute('download'), status: response.status, bytes: [...bytes] };
    });
    assert.equal(download.status, 200);
    assert.equal(download.name, 'alps.jpg');
    assert.equal(sha(Buffer.from(download.bytes)), sha(fs.readFileSync(path.join(photos, 'Holidays/alps.jpg'))));
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.textContent('#photo-position'), '4 / 4');
    assert.match(await page.textContent('#archive-details'), /^Holidays · /);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.textContent('#archive-title'), 'raw.heic');
    assert.equal(await page.textContent('#archive-preview-note'),
      'HEIC and HEIF previews need an additional photo codec. Originals are preserved.');
    await page.click('#archive-close');

    // The folder facet, then a search inside the whole area.
    await page.evaluate(() => {
      const select = document.querySelector('#archive-folder');
      select.value = 'Holidays';
      select.dispatchEvent(new Event('change'));
    });
    await page.waitForFunction(() => document.querySelectorAll('#archive-content .photo').length === 2);
    assert.equal(await page.textContent('#archive-count'), '2 photos');
    await page.evaluate(() => {
      const select = document.querySelector('#archive-folder');
      select.value = '';
      select.dispatchEvent(new Event('change'));
    });
    await page.waitForFunction(() => document.querySelectorAll('#archive-content .photo').length === 4);
    await page.fill('#search', 'lake');
    await page.waitForFunction(() => document.querySelectorAll('#archive-content .photo').length === 1);
    assert.equal(await page.textContent('#archive-content .photo strong'), 'lake.png');
    await page.fill('#search', 'nothing like it');
    await page.waitForSelector('#archive-content .archive-empty');
    assert.equal(await page.textContent('.archive-empty h3'), 'No matches in these folders.');

    // The calls made before signing in answer 401, which the browser logs.
    assert.deepEqual(problems.filter((line) => !line.includes('Failed to load resource')), []);
    await page.close();
  });
});
