// A passkey made by Chromium's own WebAuthn stack: the DevTools virtual
// authenticator registers through register/start -> register/finish, the owner
// approves at home, the page's poll collects the device session, and the page
// signs in with the passkey. The page is served as the configured HTTPS origin
// through request interception, so that the browser's origin, RP ID and secure
// context are those of a real deployment while the server listens on loopback.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  forwardRequest, launchBrowser, missingPrerequisite, startWithOrigin, watchPage,
} from './server.mjs';

const origin = 'https://home.test:8443';
const missing = missingPrerequisite();

describe('passkeys in Chromium', { skip: missing }, () => {
  let server;
  let browser;
  let owner;

  before(async () => {
    server = await startWithOrigin(origin);
    browser = await launchBrowser();
    const login = await fetch(`${server.url}/api/login`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: server.password }),
    });
    owner = {
      cookie: (login.headers.get('set-cookie') || '').split(';')[0],
      'x-vorlin-local-key': server.localKey,
      'Content-Type': 'application/json',
    };
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
  });

  test('registers, is approved at home and signs in', async () => {
    const page = await browser.context.newPage();
    const messages = watchPage(page);
    // The page's own document is blank; its API calls go to the real server with
    // the browser's headers, the Origin header among them.
    await page.route(`${origin}/**`, async (route) => {
      const request = route.request();
      const url = new URL(request.url());
      if (!url.pathname.startsWith('/api/')) {
        await route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>pairing</title>' });
        return;
      }
      // node:http keeps the Host header of the public origin, which the server's
      // Origin check compares with the Origin header.
      const answer = await forwardRequest(server.url, request, url);
      await route.fulfill(answer);
    });
    await page.goto(`${origin}/`);

    const session = await page.context().newCDPSession(page);
    await session.send('WebAuthn.enable');
    await session.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
        isUserVerified: true, automaticPresenceSimulation: true,
      },
    });

    const made = await fetch(`${server.url}/api/admin/enrollment`, { method: 'POST', headers: owner });
    assert.equal(made.status, 200);
    const { code } = await made.json();

    const queued = await page.evaluate(async (enrollmentCode) => {
      const post = async (path, body) => {
        const response = await fetch(path, {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}),
        });
        return { status: response.status, body: await response.json() };
      };
      const start = await post('/api/passkeys/register/start', { code: enrollmentCode, label: 'Chromium' });
      if (start.status !== 200) return start;
      const publicKey = PublicKeyCredential.parseCreationOptionsFromJSON(start.body.options.publicKey);
      const credential = await navigator.credentials.create({ publicKey });
      return post('/api/passkeys/register/finish', { ceremony: start.body.ceremony, credential: credential.toJSON() });
    }, code);
    assert.equal(queued.status, 200, JSON.stringify(queued.body) + messages.join('\n'));
    assert.match(queued.body.confirmation, /^\d{6}$/);

    const approved = await fetch(`${server.url}/api/admin/pairing/approve`, {
      method: 'POST', headers: owner,
      body: JSON.stringify({ id: queued.body.request, confirmation: queued.body.confirmation, approve: true }),
    });
    assert.deepEqual(await approved.json(), { ok: true });

    const signedIn = await page.evaluate(async (token) => {
      const post = async (path, body) => {
        const response = await fetch(path, {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}),
        });
        return { status: response.status, body: await response.json() };
      };
      const polled = await post('/api/pairing/poll', { token });
      const start = await post('/api/passkeys/authenticate/start');
      if (start.status !== 200) return { polled, start };
      const publicKey = PublicKeyCredential.parseRequestOptionsFromJSON(start.body.options.publicKey);
      const assertion = await navigator.credentials.get({ publicKey });
      const finish = await post('/api/passkeys/authenticate/finish', {
        ceremony: start.body.ceremony, credential: assertion.toJSON(),
      });
      const again = await post('/api/passkeys/authenticate/finish', {
        ceremony: start.body.ceremony, credential: assertion.toJSON(),
      });
      return { polled, finish, again };
    }, queued.body.poll_token);
    assert.deepEqual(signedIn.polled.body, { ok: true }, JSON.stringify(signedIn));
    assert.deepEqual(signedIn.finish?.body, { ok: true }, JSON.stringify(signedIn));
    assert.equal(signedIn.again.body.error, 'This sign-in challenge expired or was already used.');

    const devices = await fetch(`${server.url}/api/security/devices`, { headers: owner });
    const listed = await devices.json();
    assert.equal(listed.devices.length, 1);
    assert.equal(listed.devices[0].kind, 'passkey');
    assert.equal(listed.devices[0].label, 'Chromium');
    await page.close();
  });
});
