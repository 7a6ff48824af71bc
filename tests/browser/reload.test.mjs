// A reload of the signed-in page whose collection script arrives late: the
// first library answer overtakes /collection-ui.js, and the page must still show
// the albums, the online state and no offline notice.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, missingPrerequisite, serverOffers, startServer, watchPage,
} from './server.mjs';

const waitMs = 30000;
const missing = missingPrerequisite();

describe('web client reload', { skip: missing }, () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer();
    // Requests a service worker answers are hidden from the page's routes, and
    // the delay below must apply: the worker stays off in this browser.
    browser = await launchBrowser({ serviceWorkers: 'block' });
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
  });

  test('a late collection script neither hides the albums nor shows a false offline notice', async (t) => {
    if (!(await serverOffers(server, 'POST', '/api/login', { password: '' }))) {
      t.skip('the server does not offer password sign-in yet');
      return;
    }
    const page = await browser.context.newPage();
    const messages = watchPage(page);
    await page.goto(server.url + '/');
    await page.waitForSelector('dialog#login[open]', { timeout: waitMs });
    await page.fill('#password', server.password);
    await page.click('#local-login button[type="submit"]');
    await page.waitForFunction(() => App.state.online && document.querySelectorAll('#albums .album').length > 0, null,
      { timeout: waitMs });

    // The script is held until the first library answer has been read, however
    // long the server takes to give it.
    let libraryRead;
    const libraryAnswer = new Promise((resolve) => { libraryRead = resolve; });
    page.on('requestfinished', (request) => {
      if (new URL(request.url()).pathname === '/api/tracks') libraryRead();
    });
    await page.route('**/collection-ui.js*', async (route) => {
      await libraryAnswer;
      await route.continue();
    });
    const order = [];
    page.on('response', (response) => {
      const name = new URL(response.url()).pathname;
      if (name === '/api/tracks' || name === '/collection-ui.js') order.push(name);
    });
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#albums .album').length > 0, null, { timeout: waitMs });
    assert.equal(order[0], '/api/tracks', 'the library answer came before the collection script');
    assert.equal(await page.textContent('#connection'), 'Connected to Home Library');
    assert.equal(await page.evaluate(() => document.querySelector('#notice').hidden), true, 'no notice is shown');
    assert.deepEqual(messages.filter((line) => line.startsWith('pageerror')), []);
    await page.close();
  });
});
