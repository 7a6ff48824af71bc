// The passkey and pairing pages against the server's own relying party: the
// owner makes an invitation at home, the page opens its link as a remote
// visitor on the configured HTTPS origin, registers a passkey with chromium's
// virtual authenticator, shows the confirmation code and polls until the owner
// approves it with that code; the library then opens, and after signing out the
// page signs in again with the passkey. The origin's requests reach the server
// through its private remote backend, as a relay would deliver them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  forwardRequest, launchBrowser, missingPrerequisite, remoteBackend, sessionCookie, startWithOrigin, watchProblems,
} from './server.mjs';

const missing = missingPrerequisite();
const origin = 'https://pairing.test:8443';
const deadlineMs = 20000;

describe('passkeys and pairing on the real server', { skip: missing }, () => {
  let server;
  let browser;
  let owner;

  before(async () => {
    server = await startWithOrigin(origin);
    // The invented origin is reached only through request interception, which
    // a service worker's own script fetch bypasses; the worker is not what this
    // test is about.
    browser = await launchBrowser({ serviceWorkers: 'block' });
    owner = {
      cookie: await sessionCookie(server),
      'x-vorlin-local-key': server.localKey,
      'Content-Type': 'application/json',
    };
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
  });

  const ownerCall = async (path, body) => {
    const response = await fetch(server.url + path, { method: 'POST', headers: owner, body: JSON.stringify(body ?? {}) });
    return { status: response.status, body: await response.json() };
  };

  // A signed-out page of the public origin whose requests reach the private
  // remote backend, as a relay would deliver them, with a virtual authenticator.
  async function remotePage() {
    await browser.context.clearCookies();
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    const polls = [];
    await page.route(`${origin}/**`, async (route) => {
      const url = new URL(route.request().url());
      if (url.pathname === '/api/pairing/poll') polls.push(Date.now());
      await route.fulfill(await forwardRequest(remoteBackend, route.request(), url, { 'x-forwarded-proto': 'https' }));
    });
    await page.addInitScript(() => {
      window.historyAtStart = history.length;
    });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    await cdp.send('WebAuthn.addVirtualAuthenticator', { options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true,
      automaticPresenceSimulation: true,
    } });
    return { page, polls, clean: () => problems.filter((line) => !line.includes('Failed to load resource')) };
  }

  // The owner's invitation opened in the page and submitted with `label`; answers
  // the invitation, the confirmation code shown and the request waiting at home.
  async function enrol(page, label) {
    const invitation = await ownerCall('/api/admin/pairing/invitation');
    assert.equal(invitation.status, 200, JSON.stringify(invitation.body));
    await page.goto(invitation.body.url, { waitUntil: 'load' });
    await page.waitForSelector('#enroll-dialog[open]', { timeout: deadlineMs });
    await page.fill('#device-label', label);
    await page.click('#enroll-fields button[type="submit"]');
    await page.waitForSelector('#pairing-wait:not([hidden])', { timeout: deadlineMs });
    const confirmation = await page.textContent('#pairing-code');
    const waiting = await ownerCall('/api/admin/pairing/pending');
    const request = waiting.body.requests.find((entry) => entry.label === label);
    return { invitation: invitation.body, confirmation, request };
  }

  test('an invitation link registers a passkey, waits for approval at home, and the passkey signs in again', async () => {
    const { page, polls, clean } = await remotePage();
    const { invitation, confirmation, request } = await enrol(page, 'Travel laptop');
    assert.match(invitation.code, /^[0-9a-f]{64}$/);
    // No relay settings and an origin other than the home network's: the link
    // carries the code alone.
    assert.equal(invitation.certificate, null);
    assert.equal(invitation.url, `${origin}/#vorlin-pair=${invitation.code}`);
    assert.deepEqual(await page.evaluate(() => [location.href, history.length - window.historyAtStart]), [`${origin}/`, 0],
      'the fragment is gone, replaced in place rather than by a new history entry');
    assert.equal(await page.isHidden('#local-login'), true, 'a remote page offers no password');
    assert.equal(await page.inputValue('#enrollment-code'), '', 'the code field is cleared once used');
    assert.match(confirmation, /^\d{6}$/);

    // At home: the waiting request carries the label; a wrong code is refused,
    // the one the page shows approves it.
    assert.ok(request, 'the request waits at home under its label');
    const wrong = String((Number(confirmation) + 1) % 1000000).padStart(6, '0');
    assert.equal((await ownerCall('/api/admin/pairing/approve', { id: request.id, confirmation: wrong, approve: true }))
      .status, 403);
    assert.deepEqual((await ownerCall('/api/admin/pairing/approve',
      { id: request.id, confirmation, approve: true })).body, { ok: true });

    // The page's next poll collects the session and the library opens.
    await page.waitForSelector('#enroll-dialog:not([open])', { state: 'attached', timeout: deadlineMs });
    await page.waitForFunction(() => App.state.online && document.querySelectorAll('#albums .album').length > 0, null,
      { timeout: deadlineMs });
    assert.ok(polls.length >= 1);

    // Signed out, the passkey signs in again.
    await page.context().clearCookies();
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('#login[open]', { timeout: deadlineMs });
    assert.equal(await page.isVisible('#passkey-login'), true);
    await page.click('#passkey-login');
    await page.waitForFunction(() => App.state.online && !document.querySelector('#login').open, null, { timeout: deadlineMs });
    assert.equal(await page.textContent('#login-error'), '');

    const devices = await fetch(`${server.url}/api/security/devices`, { headers: owner });
    const listed = (await devices.json()).devices;
    assert.deepEqual(listed.map((device) => [device.kind, device.label]), [['passkey', 'Travel laptop']]);
    assert.deepEqual(clean(), []);
    await page.close();
  });

  test('a request declined at home ends the wait with the server\'s words and leaves the library locked', async () => {
    const { page, polls, clean } = await remotePage();
    const { request } = await enrol(page, 'Borrowed tablet');
    assert.deepEqual((await ownerCall('/api/admin/pairing/approve',
      { id: request.id, confirmation: '', approve: false })).body, { ok: true });
    await page.waitForFunction(() => document.querySelector('#pairing-message').textContent
      === 'The home Mac declined this pairing request.', null, { timeout: deadlineMs });
    const polled = polls.length;
    await new Promise((resolve) => setTimeout(resolve, 2500));
    assert.equal(polls.length, polled, 'the polling ended');
    assert.equal(await page.evaluate(() => [App.state.online, document.querySelector('#enroll-dialog').open].join()), 'false,true');
    const devices = await fetch(`${server.url}/api/security/devices`, { headers: owner });
    assert.equal((await devices.json()).devices.some((device) => device.label === 'Borrowed tablet'), false);
    assert.deepEqual(clean(), []);
    await page.close();
  });
});
