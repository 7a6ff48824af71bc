// Passkeys and pairing in the page, with chromium's virtual authenticator: the
// invitation link (64 hex digits, removed from the address at once, ignored at
// home or when malformed), the enrolment and its approval polling (1500 ms,
// then every 2000 ms, until the expiry), passkey sign-in, and the owner's
// requests to the host app (15000 ms limit, unknown answers ignored). The
// passkey routes are answered by a stand-in inside the page's network layer
// until the server's side is built. WebAuthn needs a host name, so the page
// is opened as localhost.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { launchBrowser, missingPrerequisite, startServer, watchProblems } from './server.mjs';

const missing = missingPrerequisite();
const deadlineMs = 20000;
const code = 'a1B2'.repeat(16);
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');

describe('passkeys and pairing', { skip: missing }, () => {
  let server;
  let browser;
  let origin;

  before(async () => {
    server = await startServer();
    origin = server.url.replace('127.0.0.1', 'localhost');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.dispose();
  });

  // A page with the stand-in routes; `pairing` decides the answers.
  async function pairingPage(fragment, pairing) {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    const calls = [];
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    await cdp.send('WebAuthn.addVirtualAuthenticator', { options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true,
      automaticPresenceSimulation: true,
    } });
    const json = (route, value, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(value) });
    await page.route('**/api/auth/mode', (route) => json(route, { remote: pairing.remote, passkeys: true, origin }));
    await page.route(/\/api\/(passkeys|pairing)\//, (route) => {
      const url = new URL(route.request().url());
      const body = route.request().postDataJSON();
      calls.push({ at: Date.now(), path: url.pathname, body });
      if (url.pathname.endsWith('/register/start')) {
        return json(route, { ceremony: 'c-register', options: { publicKey: {
          challenge: b64url(crypto.randomBytes(32)), rp: { name: 'Home library', id: 'localhost' },
          user: { id: b64url(Buffer.from('device-1')), name: body.label, displayName: body.label },
          pubKeyCredParams: [{ type: 'public-key', alg: -7 }], timeout: 60000, attestation: 'none',
          authenticatorSelection: { residentKey: 'required', userVerification: 'preferred' }, excludeCredentials: [],
        } } });
      }
      if (url.pathname.endsWith('/register/finish')) {
        return json(route, { pending: true, poll_token: 'poll-1', confirmation: '482913', expires_in: pairing.expires });
      }
      if (url.pathname.endsWith('/authenticate/start')) {
        return json(route, { ceremony: 'c-sign', options: { publicKey: {
          challenge: b64url(crypto.randomBytes(32)), rpId: 'localhost', allowCredentials: [], userVerification: 'preferred',
        } } });
      }
      if (url.pathname.endsWith('/authenticate/finish')) return json(route, { ok: true });
      if (url.pathname === '/api/pairing/poll') return json(route, { pending: pairing.polls-- > 1 });
      return json(route, { error: 'unexpected' }, 404);
    });
    await page.goto(`${origin}/${fragment}`, { waitUntil: 'load' });
    return { page, calls, clean: () => problems.filter((line) => !line.includes('Failed to load resource')) };
  }

  test('the fragment is always removed; only 64 hex digits on a remote page open the enrolment', async () => {
    const cases = [
      { name: '63 digits', fragment: `#vorlin-pair=${code.slice(1)}`, remote: true, opens: false },
      { name: 'a non-hex digit', fragment: `#vorlin-pair=${code.slice(1)}g`, remote: true, opens: false },
      { name: 'at home', fragment: `#vorlin-pair=${code}`, remote: false, opens: false },
      { name: 'remote with passkeys', fragment: `#vorlin-pair=${code}`, remote: true, opens: true },
      { name: 'with a certificate', fragment: `#vorlin-pair=${code}&cert=${'0f'.repeat(32)}`, remote: true, opens: true },
    ];
    for (const { name, fragment, remote, opens } of cases) {
      const { page, clean } = await pairingPage(fragment, { remote, expires: 60, polls: 2 });
      await page.waitForFunction(() => !location.hash && document.querySelector('#login-description').textContent
        !== 'Enter the local library password from this Mac.', null, { timeout: deadlineMs });
      if (opens) await page.waitForSelector('#enroll-dialog[open]');
      assert.equal(await page.evaluate(() => location.href.includes('vorlin-pair')), false, name);
      assert.equal(await page.evaluate(() => document.querySelector('#enroll-dialog').open), opens, name);
      if (opens) assert.equal(await page.inputValue('#enrollment-code'), code, name);
      assert.deepEqual(clean(), [], name);
      await page.close();
    }
  });

  test('a passkey registered through an invitation link waits for approval, then signs in', async () => {
    const { page, calls, clean } = await pairingPage(`#vorlin-pair=${code}`, { remote: true, expires: 60, polls: 3 });
    await page.waitForSelector('#enroll-dialog[open]');
    assert.equal(await page.isHidden('#local-login'), true, 'a remote page hides the password');
    await page.fill('#device-label', '  Travel laptop  ');
    await page.click('#enroll-fields button[type="submit"]');
    await page.waitForSelector('#pairing-wait:not([hidden])');
    assert.equal(await page.textContent('#pairing-code'), '482913');
    const start = calls.find((call) => call.path.endsWith('/register/start'));
    assert.deepEqual(start.body, { code, label: 'Travel laptop' });
    assert.equal(await page.inputValue('#enrollment-code'), '', 'the code field is cleared');
    const finish = calls.find((call) => call.path.endsWith('/register/finish'));
    assert.equal(finish.body.ceremony, 'c-register');
    const credential = finish.body.credential;
    assert.equal(credential.type, 'public-key');
    assert.equal(credential.rawId, credential.id);
    assert.match(credential.rawId, /^[A-Za-z0-9_-]+$/, 'base64url without padding');
    assert.deepEqual(Object.keys(credential.response).sort(), ['attestationObject', 'clientDataJSON', 'transports']);
    assert.equal(JSON.parse(Buffer.from(credential.response.clientDataJSON, 'base64url')).type, 'webauthn.create');

    await page.waitForSelector('#enroll-dialog:not([open])', { state: 'attached', timeout: deadlineMs });
    const polls = calls.filter((call) => call.path === '/api/pairing/poll');
    assert.equal(polls.length, 3);
    assert.deepEqual(polls[0].body, { token: 'poll-1' });
    const gaps = [polls[0].at - finish.at, polls[1].at - polls[0].at, polls[2].at - polls[1].at];
    assert.ok(gaps[0] >= 1450 && gaps[0] < 2300 && gaps.slice(1).every((gap) => gap >= 1950 && gap < 2900), `gaps ${gaps}`);

    // Passkey sign-in with the credential just made.
    await page.evaluate(() => App.showLogin());
    await page.click('#passkey-login');
    await page.waitForFunction(() => document.querySelector('#passkey-login').disabled === false
      && [...document.querySelectorAll('#login-error')].every((node) => node.textContent === ''), null, { timeout: deadlineMs });
    const signIn = calls.find((call) => call.path.endsWith('/authenticate/finish'));
    assert.equal(signIn.body.ceremony, 'c-sign');
    assert.deepEqual(Object.keys(signIn.body.credential.response).sort(),
      ['authenticatorData', 'clientDataJSON', 'signature', 'userHandle']);
    assert.equal(Buffer.from(signIn.body.credential.response.userHandle, 'base64url').toString(), 'device-1');
    assert.deepEqual(clean(), []);
    await page.close();
  });

  test('an expired request stops without asking the server; closing stops the polling', async () => {
    const expired = await pairingPage(`#vorlin-pair=${code}`, { remote: true, expires: 1, polls: 5 });
    await expired.page.waitForSelector('#enroll-dialog[open]');
    await expired.page.click('#enroll-fields button[type="submit"]');
    await expired.page.waitForFunction(() => document.querySelector('#pairing-message').textContent
      === 'This pairing request expired. Create a new invitation at home.', null, { timeout: deadlineMs });
    assert.equal(expired.calls.filter((call) => call.path === '/api/pairing/poll').length, 0);
    await expired.page.close();

    const closing = await pairingPage(`#vorlin-pair=${code}`, { remote: true, expires: 60, polls: 5 });
    await closing.page.waitForSelector('#enroll-dialog[open]');
    await closing.page.click('#enroll-fields button[type="submit"]');
    await closing.page.waitForSelector('#pairing-wait:not([hidden])');
    await closing.page.evaluate(() => document.querySelector('#enroll-close').click());
    const polled = closing.calls.filter((call) => call.path === '/api/pairing/poll').length;
    await new Promise((resolve) => setTimeout(resolve, 4500));
    assert.equal(closing.calls.filter((call) => call.path === '/api/pairing/poll').length, polled, 'no poll after closing');
    assert.equal(await closing.page.evaluate(() => document.querySelector('#login').open), true, 'the sign-in comes back');
    await closing.page.close();
  });

  test('owner requests to the host app: 15000 ms limit, answers by id, unknown ids ignored', async () => {
    const page = await browser.context.newPage();
    await page.clock.install();
    await page.addInitScript(() => {
      window.__admin = [];
      window.webkit = { messageHandlers: { vorlinAdmin: { postMessage: (message) => window.__admin.push(message) } } };
    });
    await page.goto(`${server.url}/`, { waitUntil: 'load' });
    await page.waitForFunction(() => typeof Security === 'object' && typeof Security.nativeAdmin === 'function');
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.evaluate(() => {
      window.__settled = [];
      const track = (name, promise) => promise.then((value) => window.__settled.push([name, 'ok', value]),
        (error) => window.__settled.push([name, 'error', error.message]));
      track('slow', Security.nativeAdmin('revoke', { device: 'd1' }));
      track('answered', Security.nativeAdmin('permissions', { device: 'd2', photos: true, files: false }));
      track('refused', Security.nativeAdmin('revoke', { device: 'd3' }));
    });
    const [slow, answered, refused] = await page.evaluate(() => window.__admin);
    assert.deepEqual({ action: slow.action, body: slow.body }, { action: 'revoke', body: { device: 'd1' } });
    await page.evaluate(([one, two]) => {
      window.vorlinAdminResult('unknown-id', { ok: true });
      window.vorlinAdminResult(one, { ok: true });
      window.vorlinAdminResult(one, { error: 'second answer' });
      window.vorlinAdminResult(two, { error: 'The home Mac refused.' });
    }, [answered.id, refused.id]);
    await page.clock.runFor(14999);
    assert.deepEqual(await page.evaluate(() => window.__settled), [
      ['answered', 'ok', { ok: true }], ['refused', 'error', 'The home Mac refused.'],
    ]);
    await page.clock.runFor(2);
    assert.deepEqual((await page.evaluate(() => window.__settled))[2], ['slow', 'error', 'The Mac request timed out.']);
    await page.close();
  });
});
