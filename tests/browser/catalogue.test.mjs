// The album catalogue against the real server: automatic paging near the end
// of the list (exactly one request per page, nothing while the page is hidden,
// a failed page waits for the user's retry), the persisted album sort, the
// themed selects with their list placement, typeahead and keys, and the song
// list drawn only near the viewport.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, missingPrerequisite, openSignedIn, startServer, waitForTracks, watchProblems, writeLibrary,
} from './server.mjs';

const missing = missingPrerequisite();
const deadlineMs = 20000;
const albumCount = 130;

// One song per album; album artists alternate so that the two sorts differ.
const songs = Array.from({ length: albumCount }, (_, index) => {
  const number = String(index + 1).padStart(3, '0');
  return {
    file: `album-${number}.mp3`, title: `Song ${number}`, album: `Album ${number}`,
    artist: `${index % 2 ? 'Zed' : 'Abe'} Artist ${String(albumCount - index).padStart(3, '0')}`,
  };
});

describe('album catalogue and themed selects', { skip: missing }, () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer({ makeMusic: (directory) => writeLibrary(directory, songs) });
    await waitForTracks(server, albumCount);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
  });

  // A fresh page in the album view, with every album request written down.
  async function albumPage() {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    const requests = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname === '/api/albums') requests.push(url.searchParams);
    });
    await openSignedIn(page, server);
    await page.waitForFunction(() => document.querySelectorAll('#albums .album').length === 60, null,
      { timeout: deadlineMs });
    const offsets = () => requests.map((query) => Number(query.get('offset')));
    return { page, problems, requests, offsets };
  }

  // Scrolls so that the top of the paging line lies `distance` px below the window's bottom.
  const scrollToSentinel = (page, distance) => page.evaluate((gap) => {
    const line = document.querySelector('#more');
    window.scrollBy(0, line.getBoundingClientRect().top - window.innerHeight - gap);
  }, distance);
  const cards = (page, count) => page.waitForFunction((expected) => document.querySelectorAll('#albums .album').length === expected,
    count, { timeout: deadlineMs });
  // Lets the visibility observer and the paging check run.
  const frames = (page) => page.evaluate(() => new Promise((resolve) => {
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)));
  }));
  const cleanProblems = (problems) => problems.filter((line) => !line.includes('Failed to load resource'));

  test('the next page loads once, 420 px before the end comes into view', async () => {
    const { page, problems, offsets } = await albumPage();
    assert.deepEqual(await page.evaluate(() => ({
      className: document.querySelector('#more').className,
      role: document.querySelector('#more').getAttribute('role'),
      text: document.querySelector('#more').textContent,
    })), { className: 'secondary collection-sentinel', role: 'status', text: '' });
    assert.equal(offsets().filter((offset) => offset === 60).length, 0);

    await scrollToSentinel(page, 460);
    await frames(page);
    assert.equal(offsets().filter((offset) => offset === 60).length, 0, 'not yet: the line is 460 px away');

    await scrollToSentinel(page, 380);
    await cards(page, 120);
    await scrollToSentinel(page, 300);
    await frames(page);
    assert.equal(offsets().filter((offset) => offset === 60).length, 1);
    await cards(page, 130);
    assert.equal(await page.isHidden('#more'), true, 'the paging line goes once every album is shown');
    assert.deepEqual(cleanProblems(problems), []);
    await page.close();
  });

  test('a hidden page fetches nothing and resumes when shown', async () => {
    const { page, problems, offsets } = await albumPage();
    await page.evaluate(() => {
      window.__visibility = 'hidden';
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => window.__visibility });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await scrollToSentinel(page, 100);
    await frames(page);
    await frames(page);
    assert.deepEqual(offsets().filter((offset) => offset > 0), []);
    await page.evaluate(() => {
      window.__visibility = 'visible';
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await cards(page, 120);
    assert.deepEqual(cleanProblems(problems), []);
    await page.close();
  });

  test('a failed page offers a retry, and the retry loads it', async () => {
    const { page, problems, offsets } = await albumPage();
    await page.route(/\/api\/albums\?.*offset=60/, (route) => route.fulfill({
      status: 500, contentType: 'application/json', body: '{"error":"Library is busy."}',
    }));
    await scrollToSentinel(page, 100);
    await page.waitForSelector('#more button.quiet:text-is("Couldn’t load more. Retry")', { timeout: deadlineMs });
    await frames(page);
    assert.equal(offsets().filter((offset) => offset === 60).length, 1, 'no retry on its own');
    await page.unroute(/\/api\/albums\?.*offset=60/);
    await page.click('#more button.quiet');
    await cards(page, 120);
    assert.equal(await page.locator('#more button').count(), 0);
    assert.deepEqual(cleanProblems(problems), []);
    await page.close();
  });

  test('the album sort is chosen by keyboard and persists across reloads', async () => {
    const { page, problems, requests } = await albumPage();
    const trigger = page.locator('#album-sort-label .themed-select-trigger');
    assert.equal(await trigger.getAttribute('aria-label'), 'Sort by: Album title · A–Z');
    await trigger.focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await trigger.getAttribute('aria-expanded'), 'true');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => App.state.albumSort === 'artist');
    assert.equal(await page.evaluate(() => localStorage.getItem('tamorix-album-sort')), 'artist');
    assert.equal(await trigger.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('themed-select-trigger')), true);
    const first = songs.slice().sort((a, b) => a.artist.localeCompare(b.artist) || a.album.localeCompare(b.album))[0];
    await page.waitForFunction((album) => document.querySelector('#albums .album strong')?.textContent === album,
      first.album, { timeout: deadlineMs });
    assert.equal(requests.at(-1).get('sort'), 'artist');

    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#albums .album').length === 60, null,
      { timeout: deadlineMs });
    assert.equal(await page.evaluate(() => document.querySelector('#album-sort').value), 'artist');
    assert.equal(await trigger.getAttribute('aria-label'), 'Sort by: Album artist · A–Z');
    assert.equal(requests.at(-1).get('sort'), 'artist');
    await page.evaluate(() => localStorage.removeItem('tamorix-album-sort'));
    assert.deepEqual(cleanProblems(problems), []);
    await page.close();
  });

  test('themed selects: markup, placement, 700 ms typeahead and keys inside a dialog', async () => {
    const { page, problems } = await albumPage();
    const faces = await page.evaluate(() => [...document.querySelectorAll('select')].map((select) => {
      const trigger = select.nextElementSibling && select.nextElementSibling.querySelector('.themed-select-trigger');
      const list = trigger && document.getElementById(trigger.getAttribute('aria-controls'));
      return {
        id: select.id, themed: select.dataset.themed, hidden: select.hidden, sync: typeof select.tamoSync,
        role: trigger && trigger.getAttribute('role'), popup: trigger && trigger.getAttribute('aria-haspopup'),
        list: list && list.id, listRole: list && list.getAttribute('role'), popover: list && list.popover,
        inDialog: Boolean(list && list.closest('dialog')),
      };
    }));
    const expected = (id, list, inDialog) => ({
      id, themed: 'true', hidden: true, sync: 'function', role: 'combobox', popup: 'listbox', list,
      listRole: 'listbox', popover: 'manual', inDialog,
    });
    assert.deepEqual(faces, [
      expected('movie-quality', 'choice-list-1', false),
      expected('album-sort', 'choice-list-2', false),
      expected('movie-sort', 'choice-list-3', false),
      expected('archive-folder', 'choice-list-4', false),
      expected('playback-quality', 'choice-list-5', true),
    ]);

    // Placement: below the trigger when there is room, above it near the window's bottom.
    const trigger = page.locator('#album-sort-label .themed-select-trigger');
    // Pointer clicks at the trigger's place, so that nothing scrolls it first.
    const press = async () => {
      const box = await trigger.boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    };
    const placement = async () => {
      await page.evaluate(() => window.scrollTo(0, 0));
      await frames(page);
      await press();
      const boxes = await page.evaluate(() => {
        const face = document.querySelector('#album-sort-label .themed-select-trigger').getBoundingClientRect();
        const list = document.getElementById('choice-list-2').getBoundingClientRect();
        return { face: face.toJSON(), list: list.toJSON(), width: innerWidth, height: innerHeight };
      });
      await press();
      return boxes;
    };
    const below = await placement();
    assert.equal(Math.round(below.list.top), Math.round(below.face.bottom + 6));
    assert.equal(Math.round(below.list.width), Math.round(Math.max(below.face.width, 210)));
    assert.equal(Math.round(below.list.left), Math.round(Math.max(12, Math.min(below.face.left,
      below.width - Math.max(below.face.width, 210) - 12))));
    // A window that ends just below the trigger and the transport bar under it:
    // the list no longer fits below.
    const transport = await page.evaluate(() => document.querySelector('.player').getBoundingClientRect().height);
    await page.setViewportSize({ width: 1280, height: Math.round(below.face.bottom + transport + 8) });
    await frames(page); // the resize closes open lists; let it pass first
    const above = await placement();
    assert.equal(Math.round(above.list.bottom), Math.round(above.face.top - 6));
    await page.setViewportSize({ width: 1280, height: 800 });
    await frames(page); // the resize would close the list the typeahead opens below

    // Typeahead in the movie sort: letters within 700 ms build one prefix; a
    // longer pause starts afresh. The page's clock stands still between key
    // presses and is moved by the test, so a slow machine cannot stretch a pause.
    await page.evaluate(() => {
      window.__realNow = Date.now;
      window.__clock = Date.now();
      Date.now = () => window.__clock;
      document.querySelector('#movie-library-tools').hidden = false;
    });
    const movieTrigger = page.locator('#movie-library-tools .themed-select-trigger');
    const pointed = () => page.evaluate(() => {
      const trigger = document.querySelector('#movie-library-tools .themed-select-trigger');
      return document.getElementById(trigger.getAttribute('aria-activedescendant'))?.textContent;
    });
    await movieTrigger.focus();
    await page.keyboard.press('l');
    assert.equal(await pointed(), 'Longest first');
    await page.keyboard.press('o');
    assert.equal(await pointed(), 'Longest first');
    await page.evaluate(() => {
      window.__clock += 650;
    });
    await page.keyboard.press('n');
    assert.equal(await pointed(), 'Longest first', '"lon" within 700 ms of each key');
    await page.evaluate(() => {
      window.__clock += 750;
    });
    await page.keyboard.press('o');
    assert.equal(await pointed(), 'Oldest added', 'after a pause the search starts afresh');
    await page.evaluate(() => {
      Date.now = window.__realNow;
    });
    await page.keyboard.press('End');
    assert.equal(await pointed(), 'Oldest added');
    await page.keyboard.press('ArrowDown');
    assert.equal(await pointed(), 'Title · A–Z', 'moving past the end wraps around');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press(' ');
    assert.equal(await page.evaluate(() => document.querySelector('#movie-sort').value), 'title_desc');
    await page.keyboard.press('Tab');

    // Escape inside the settings dialog closes only the list.
    await page.click('details.file-menu summary');
    await page.click('#settings');
    const qualityTrigger = page.locator('#settings-dialog .themed-select-trigger');
    await qualityTrigger.focus();
    await page.keyboard.press('Enter');
    assert.equal(await qualityTrigger.getAttribute('aria-expanded'), 'true');
    const tokens = await page.evaluate(() => document.getElementById('choice-list-5').style.getPropertyValue('--panel'));
    assert.notEqual(tokens.trim(), '', 'the list copies the palette of its trigger');
    await page.keyboard.press('Escape');
    assert.equal(await qualityTrigger.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.evaluate(() => document.querySelector('#settings-dialog').open), true);
    await page.keyboard.press('1');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.querySelector('#playback-quality').value), 'mobile');
    assert.equal(await page.evaluate(() => App.state.quality), 'mobile', 'the select\'s own change handler ran');
    assert.equal(await qualityTrigger.getAttribute('aria-label'), 'Playback quality: 192 kbps AAC · lower data use');
    assert.deepEqual(cleanProblems(problems), []);
    await page.close();
  });
  // Where the drawn song rows are: each row's list position (from its title),
  // its offset from the top of the list, the list's height, and the rows' height.
  const songRows = (page) => page.evaluate(() => {
    const list = document.querySelector('#songs');
    const top = list.getBoundingClientRect().top;
    const titles = App.state.tracks.map((track) => track.title);
    const rows = [...list.querySelectorAll('.track')].map((row) => ({
      position: titles.indexOf(row.querySelector('.track-text strong').textContent),
      offset: row.getBoundingClientRect().top - top,
      height: row.getBoundingClientRect().height,
    }));
    return { rows, height: list.getBoundingClientRect().height, focused: document.activeElement.closest('#songs .track')
      ?.querySelector('.track-text strong').textContent };
  });

  // The drawn rows are consecutive, each where the whole list would put it, and
  // the list is as tall as all its rows.
  function assertPlaced({ rows, height }, name) {
    assert.ok(rows.length > 0 && rows.length < albumCount, `${name}: ${rows.length} rows drawn`);
    const rowPx = rows[0].height;
    rows.forEach((row, index) => {
      assert.equal(row.position, rows[0].position + index, `${name}: row ${index} follows`);
      assert.ok(Math.abs(row.offset - row.position * rowPx) < 1, `${name}: row ${row.position} at ${row.offset}`);
    });
    assert.ok(Math.abs(height - albumCount * rowPx) < 1, `${name}: list height ${height} for rows of ${rowPx}`);
  }

  test('the song list draws the rows near the viewport and follows scrolling and keys', async () => {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await openSignedIn(page, server);
    await page.click('#songs-view');
    await page.waitForFunction((count) => App.state.tracks.length === count
      && document.querySelectorAll('#songs .track').length > 0, albumCount, { timeout: deadlineMs });

    for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      const name = `${viewport.width}×${viewport.height}`;
      await page.setViewportSize(viewport);
      await page.evaluate(() => window.scrollTo(0, 0));
      await frames(page);
      const atTop = await songRows(page);
      assertPlaced(atTop, `${name} top`);
      assert.equal(atTop.rows[0].position, 0, `${name}: the first row is drawn at the top`);

      // The middle of a row halfway down, then the end: the row under the
      // viewport's middle is the one the whole list would show there.
      for (const [where, share] of [['middle', (albumCount / 2 + 0.5) / albumCount], ['end', 1]]) {
        await page.evaluate((part) => {
          const list = document.querySelector('#songs');
          window.scrollTo(0, window.scrollY + list.getBoundingClientRect().top + part * list.offsetHeight - window.innerHeight / 2);
        }, share);
        await frames(page);
        const placed = await songRows(page);
        assertPlaced(placed, `${name} ${where}`);
        const middle = await page.evaluate(() => {
          const list = document.querySelector('#songs');
          const row = document.elementFromPoint(list.getBoundingClientRect().left + 30, window.innerHeight / 2)
            ?.closest('.track');
          return row ? row.querySelector('.track-text strong').textContent : null;
        });
        if (where === 'middle') {
          const rowPx = placed.rows[0].height;
          const expected = await page.evaluate((px) => {
            const top = document.querySelector('#songs').getBoundingClientRect().top;
            return App.state.tracks[Math.floor((window.innerHeight / 2 - top) / px)].title;
          }, rowPx);
          assert.equal(middle, expected, `${name}: the middle row`);
          const [before, after] = await page.evaluate(() => {
            const scrolled = window.scrollY;
            App.render();
            return [scrolled, window.scrollY];
          });
          assert.equal(after, before, `${name}: a redraw keeps the scroll position`);
          assertPlaced(await songRows(page), `${name} redrawn`);
        } else {
          assert.equal(placed.rows.at(-1).position, albumCount - 1, `${name}: the last row is drawn at the end`);
        }
      }
    }

    // Tab walks row after row past the rows first drawn: the focused row comes
    // into view, and rows further on are drawn before focus reaches them.
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await frames(page);
    const firstDrawn = (await songRows(page)).rows.length;
    await page.locator('#songs .track-main').first().focus();
    const buttonsPerRow = await page.evaluate(() => document.querySelector('#songs .track').querySelectorAll('button').length);
    const target = firstDrawn + 10;
    for (let press = 0; press < target * buttonsPerRow; press += 1) await page.keyboard.press('Tab');
    await frames(page);
    const walked = await songRows(page);
    const expected = await page.evaluate((position) => App.state.tracks[position].title, target);
    assert.equal(walked.focused, expected, `focus after ${target} rows`);
    assertPlaced(walked, 'after tabbing');
    assert.equal(await page.evaluate(() => {
      const box = document.activeElement.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    }), true, 'the focused row is in view');
    assert.deepEqual(cleanProblems(problems), []);
    await page.close();
  });
});
