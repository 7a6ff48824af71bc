// The photos workspace in the page: the list with its folder facets, the
// viewer and its arrow keys, late answers dropped, a failed "more" that keeps
// the list, a private area, and the owner's permission controls (only with the
// host app's admin handler, never on a remote page). The archive list is
// answered by a stand-in inside the page's network layer, which makes late,
// failing and refused answers on cue; photos-server.test.mjs runs the page
// against the server's own archive.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import fs from 'node:fs';
import {
  launchBrowser, missingPrerequisite, openSignedIn, screenshots, startServer, watchProblems,
} from './server.mjs';

const missing = missingPrerequisite();
const deadlineMs = 20000;

const photo = (index, folder) => ({
  id: `p${index}`, name: `IMG_${1000 + index}.jpg`, folder, extension: 'jpg', size: 2400000 + index, modified: 1760000000,
  previewable: index !== 2,
});
const pageOne = Array.from({ length: 4 }, (_, index) => photo(index, index % 2 ? 'Holidays' : ''));
const pageTwo = Array.from({ length: 2 }, (_, index) => photo(4 + index, 'Holidays'));
const folders = [{ name: 'Holidays', count: 4 }, { name: '', count: 2 }];
// A 1×1 JPEG.
const pixel = Buffer.from('/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==', 'base64');

describe('the photos workspace', { skip: missing }, () => {
  let server;
  let browser;

  before(async () => {
    fs.mkdirSync(screenshots, { recursive: true });
    server = await startServer();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
  });

  async function photosPage({ failMore = false, status = 200, remote = false, host = false } = {}) {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    const lists = [];
    if (host) {
      await page.addInitScript(() => {
        window.__admin = [];
        window.webkit = { messageHandlers: { vorlinAdmin: { postMessage: (message) => window.__admin.push(message) } } };
      });
    }
    await page.route('**/api/archive/photos?*', (route) => {
      const url = new URL(route.request().url());
      lists.push(url.search);
      const offset = Number(url.searchParams.get('offset'));
      if (status !== 200) {
        return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify({ error: 'No grant for Photos.' }) });
      }
      if (offset > 0 && failMore) return route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"x"}' });
      const items = offset > 0 ? pageTwo : pageOne;
      return route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify({ items, total: 6, folders }),
      });
    });
    await page.route('**/api/archive/photos/*/image*', (route) => {
      if (route.request().url().includes('/p3/')) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({ status: 200, contentType: 'image/jpeg', body: pixel });
    });
    await page.route('**/api/auth/mode', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ remote, passkeys: false, origin: null }),
    }));
    await page.route('**/api/security/devices', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ devices: [
        { id: 'd1', label: 'Travel laptop', kind: 'computer', last_seen: 1760000000, personal_access: ['photos'] },
        { id: 'd2', label: 'Phone', kind: 'passkey', last_seen: 1760000000, personal_access: [] },
      ] }),
    }));
    await openSignedIn(page, server);
    await page.click('.workspace-button[data-workspace="photos"]');
    await page.waitForSelector('#archive-content .photo, #archive-content .archive-empty');
    return { page, lists, clean: () => problems.filter((line) => !line.includes('Failed to load resource')) };
  }

  test('list, facets, the viewer and its keys, paging', async () => {
    const { page, lists, clean } = await photosPage();
    assert.equal(await page.textContent('#heading'), 'The moments you keep.');
    assert.equal(await page.textContent('#archive-count'), '6 photos');
    // The paging line is in view, so the second page follows by itself.
    await page.waitForFunction(() => document.querySelectorAll('.photo').length === 6);
    assert.deepEqual(lists, ['?q=&offset=0', '?q=&offset=4']);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#archive-folder option')]
      .map((option) => option.textContent)), ['All folders', 'Holidays (4)']);
    assert.equal(await page.locator('.photo').nth(2).innerText(), 'JPG original\nIMG_1002.jpg\nSelected folder');
    await page.waitForFunction(() => document.querySelectorAll('.photo')[3].textContent.includes('Original available'));
    await page.screenshot({ path: path.join(screenshots, 'photos.png') });

    await page.locator('.photo').first().click();
    await page.waitForSelector('#archive-dialog[open]');
    assert.equal(await page.textContent('#photo-position'), '1 / 6');
    assert.equal(await page.evaluate(() => document.querySelector('#photo-previous').disabled), true);
    assert.match(await page.textContent('#archive-details'), /^2\.3 MB · /);
    assert.equal(await page.getAttribute('#archive-download', 'download'), 'IMG_1000.jpg');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.textContent('#archive-title'), 'IMG_1001.jpg');
    assert.equal(await page.textContent('#archive-details').then((text) => text.startsWith('Holidays · ')), true);
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.textContent('#archive-preview-note'),
      'HEIC and HEIF previews need an additional photo codec. Originals are preserved.');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.textContent('#photo-position'), '2 / 6');
    await page.screenshot({ path: path.join(screenshots, 'photo-viewer.png') });

    // A late image failure of an earlier preview changes nothing.
    const late = await page.evaluate(() => {
      Workspace.openArchive(3);
      const stale = document.querySelector('#archive-preview img');
      Workspace.openArchive(0);
      stale.dispatchEvent(new Event('error'));
      return document.querySelector('#archive-preview img') !== null;
    });
    assert.equal(late, true);
    await page.click('#archive-close');
    assert.equal(await page.evaluate(() => Workspace.archiveState.previewVersion > 0 && Workspace.archiveState.current), -1);

    // The folder filter reloads with the folder.
    await page.evaluate(() => {
      const select = document.querySelector('#archive-folder');
      select.value = 'Holidays';
      select.dispatchEvent(new Event('change'));
    });
    await page.waitForFunction(() => Workspace.archiveState.folder === 'Holidays');
    await page.waitForFunction(() => document.querySelector('#archive-content').getAttribute('aria-busy') === null);
    assert.ok(lists.includes('?q=&offset=0&folder=Holidays'), lists.join(' '));

    // Arrow keys do nothing while the search field has focus.
    await page.click('.photo >> nth=0');
    await page.evaluate(() => document.querySelector('#archive-dialog').append(document.querySelector('#search').cloneNode()));
    await page.focus('#archive-dialog input');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.textContent('#photo-position'), '1 / 6');
    await page.evaluate(() => document.querySelector('#archive-dialog input').remove());
    await page.click('#archive-close');

    // A late list answer after going back to the player is dropped.
    // The list answer is held until the page is back at the player, then the
    // page has a frame to handle it.
    let wentBack;
    const back = new Promise((resolve) => { wentBack = resolve; });
    await page.route('**/api/archive/photos?*', async (route) => {
      await back;
      await route.fallback();
    });
    const lateAnswer = page.waitForEvent('requestfinished',
      { predicate: (request) => request.url().includes('/api/archive/photos?'), timeout: deadlineMs });
    await page.evaluate(() => { App.load(); });
    await page.click('.workspace-button[data-player-view="library"]');
    wentBack();
    await lateAnswer;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
    assert.equal(await page.evaluate(() => [App.state.workspace, document.querySelector('#archive-content').hidden].join()),
      'player,true');
    assert.equal(await page.isVisible('#albums'), true);
    assert.deepEqual(clean(), []);
    await page.close();
  });

  test('a failed "more" keeps the list; a private area says so', async () => {
    const failing = await photosPage({ failMore: true });
    await failing.page.evaluate(() => App.load(true));
    await failing.page.waitForFunction(() => document.querySelector('#notice').textContent
      === 'More photos could not load. Try again below.');
    assert.equal(await failing.page.locator('.photo').count(), 4);
    await failing.page.close();

    const closed = await photosPage({ status: 403 });
    assert.equal(await closed.page.textContent('.archive-empty h3'), 'This area stays private.');
    assert.equal(await closed.page.textContent('.archive-empty p'), 'No grant for Photos.');
    await closed.page.close();
  });

  test('permission controls appear only with the host app at home; saving always sends files false', async () => {
    for (const options of [{ host: false }, { host: true, remote: true }]) {
      const { page } = await photosPage(options);
      await page.evaluate(() => Security.refreshDevices());
      await page.waitForSelector('#devices .device', { state: 'attached' });
      assert.equal(await page.locator('.device-permission').count(), 0, JSON.stringify(options));
      assert.equal(await page.locator('#devices .device button', { hasText: 'Revoke' }).first().isDisabled(), true);
      await page.close();
    }
    const { page, clean } = await photosPage({ host: true });
    await page.evaluate(() => document.querySelector('#settings-dialog').showModal());
    await page.evaluate(() => Security.refreshDevices());
    await page.waitForSelector('.device-permission', { state: 'attached' });
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.device-permission input')].map((box) => box.checked)),
      [true, false]);
    await page.locator('.device-permission input').nth(1).check();
    await page.locator('#devices .device').nth(1).getByRole('button', { name: 'Save personal access' }).click();
    const sent = await page.evaluate(() => window.__admin.at(-1));
    assert.deepEqual({ action: sent.action, body: sent.body }, { action: 'permissions', body: { device: 'd2', photos: true, files: false } });
    await page.evaluate((id) => window.vorlinAdminResult(id, { ok: true }), sent.id);
    await page.waitForFunction(() => document.querySelector('#security-message').textContent === 'Personal access updated for Phone.');
    assert.deepEqual(clean(), []);
    await page.close();
  });
});
