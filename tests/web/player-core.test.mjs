// Unit tests of the player core in web/app.js: its pure helpers, the one error
// rule of the API client, the status poll's single flight, cancellation and
// scan detection, and sign-in. The script runs in a stand-in page context.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle } from './page-context.mjs';

function pending(page, path) {
  return page.requests.filter((request) => request.url.startsWith(path));
}

test('time gives minutes past 59 and reads 0:00 for anything not a finite number', () => {
  const { app } = loadPage();
  const cases = [
    [0, '0:00'], [5.9, '0:05'], [65, '1:05'], [3662, '61:02'], [-3, '0:00'],
    [Number.NaN, '0:00'], [Number.POSITIVE_INFINITY, '0:00'], ['12', '0:00'], [undefined, '0:00'], [null, '0:00'],
  ];
  for (const [seconds, expected] of cases) assert.equal(app.Core.time(seconds), expected, `time(${seconds})`);
});

test('api resolves 2xx bodies and rejects others with the status and the error text', async () => {
  const page = loadPage();
  const cases = [
    { status: 401, body: { error: 'Sign in to your library.' }, message: 'Sign in to your library.' },
    { status: 400, body: { detail: 'no error member' }, message: '' },
    { status: 500, body: 'null', message: '' },
    { status: 502, body: '<html>Bad gateway</html>', message: 'Request failed (502)' },
  ];
  for (const { status, body, message } of cases) {
    const answer = page.app.Api.api('/api/example');
    page.requests.at(-1).answer(status, body);
    await assert.rejects(answer, (error) => {
      assert.equal(error.status, status, `status ${status}`);
      assert.equal(error.message, message, `message for ${status}`);
      return true;
    });
  }

  const success = page.app.Api.api('/api/example', { method: 'GET' });
  const request = page.requests.at(-1);
  assert.equal(request.options.credentials, 'same-origin');
  request.answer(200, { tracks: [1, 2] });
  assert.deepEqual(JSON.parse(JSON.stringify(await success)), { tracks: [1, 2] });

  const offline = page.app.Api.api('/api/example');
  page.requests.at(-1).fail();
  await assert.rejects(offline, (error) => error.status === undefined);
});

test('post sends JSON with an empty object when no body is given', async () => {
  const page = loadPage();
  page.app.Api.post('/api/scan');
  page.app.Api.post('/api/login', { password: 'secret' });
  const [scan, login] = page.requests.slice(-2);
  for (const request of [scan, login]) {
    assert.equal(request.options.method, 'POST');
    assert.equal(request.options.headers['Content-Type'], 'application/json');
  }
  assert.equal(scan.options.body, '{}');
  assert.equal(login.options.body, '{"password":"secret"}');
});

test('folder lines list music, then movies, then photos, and tolerate missing lists', () => {
  const { app } = loadPage();
  assert.deepEqual([...app.Status.rootLines({
    roots: [{ name: 'Music', online: true }, { name: 'Vinyl rips', online: false }],
    video_roots: [{ name: 'Films', online: true }],
    photo_roots: [{ name: 'Pictures', online: false }],
  })], [
    'Music · Music · Connected',
    'Vinyl rips · Music · Drive offline',
    'Films · Movies · Connected',
    'Pictures · Photos · read-only · Drive offline',
  ]);
  assert.deepEqual([...app.Status.rootLines({ roots: [{ name: 'Only', online: true }] })], ['Only · Music · Connected']);
  assert.deepEqual([...app.Status.rootLines({})], []);
});

test('a scan counts as ended only when the server is idle after a running scan or a changed revision', () => {
  const { app } = loadPage();
  const cases = [
    ['still scanning', { scanning: true, revision: 1 }, { scanning: true, scan_revision: 2 }, false],
    ['was scanning, now idle', { scanning: true, revision: 1 }, { scanning: false, scan_revision: 1 }, true],
    ['revision moved between polls', { scanning: false, revision: 1 }, { scanning: false, scan_revision: 2 }, true],
    ['same revision', { scanning: false, revision: 2 }, { scanning: false, scan_revision: 2 }, false],
    ['first poll', { scanning: undefined, revision: undefined }, { scanning: false, scan_revision: 7 }, false],
    ['revision missing now', { scanning: false, revision: 3 }, { scanning: false }, false],
  ];
  for (const [name, previous, status, expected] of cases) assert.equal(app.Status.scanEnded(previous, status), expected, name);
});

test('setOnline writes the connection lines and tells the host hook before going offline', () => {
  const { page, element, evaluate, app } = loadPage();
  const cases = [
    [false, true, 'Connected to Home Library', 'Ready to stream', 'online'],
    [false, false, 'Disconnected from Home Library', 'Saved music is available offline', 'offline'],
    [true, true, 'Demo library', 'Local sample collection', 'online'],
    [true, false, 'Demo library', 'Demo host unavailable', 'offline'],
  ];
  for (const [demo, online, connection, source, dot] of cases) {
    evaluate(`App.state.demo = ${demo}`);
    app.Connection.setOnline(online);
    assert.equal(element('#connection').textContent, connection);
    assert.equal(element('#source').textContent, source);
    assert.equal(element('#connection-dot').dataset.status, dot);
  }

  let changing = 0;
  page.tamorixConnectionChanging = () => {
    changing += 1;
  };
  app.Connection.setOnline(true);
  app.Connection.setOnline(true);
  app.Connection.setOnline(false);
  app.Connection.setOnline(false);
  assert.equal(changing, 1);
});

test('the status poll runs one request at a time and applies the answer', async () => {
  const { page, element, evaluate, requests, app } = loadPage();
  evaluate('App.state.online = true');
  const first = app.Status.refreshStatus();
  app.Status.refreshStatus();
  assert.equal(pending({ requests }, '/api/status').length, 1, 'a tick during a running poll is skipped');
  pending({ requests }, '/api/status')[0].answer(200, {
    demo: true, roots: [{ name: 'Music', online: true }], warning: 'One drive is asleep.',
    scanning: true, scan_revision: 4,
  });
  await first;
  assert.equal(element('#demo-banner').hidden, false);
  assert.equal(element('#connection').textContent, 'Demo library');
  assert.equal(element('#source').textContent, 'Local sample collection');
  assert.deepEqual(element('#roots').children.map((line) => line.textContent), ['Music · Music · Connected']);
  assert.equal(element('#scan-warning').textContent, 'One drive is asleep.');
  assert.equal(element('#rescan').textContent, 'Scanning your collection…');
  assert.equal(element('#rescan').disabled, true);

  app.Status.refreshStatus();
  assert.equal(pending({ requests }, '/api/status').length, 2, 'the next poll runs once the first has ended');
});

test('the status poll reloads the library once a scan has ended', async () => {
  const { page, evaluate, requests, app } = loadPage();
  evaluate('App.state.online = true');
  const tracksBefore = () => pending({ requests }, '/api/tracks').length;
  const poll = async (status) => {
    const running = app.Status.refreshStatus();
    pending({ requests }, '/api/status').at(-1).answer(200, status);
    await running;
  };
  const loads = tracksBefore();
  await poll({ scanning: true, scan_revision: 1 });
  await poll({ scanning: true, scan_revision: 1 });
  assert.equal(tracksBefore(), loads, 'no reload while the scan runs');
  await poll({ scanning: false, scan_revision: 2 });
  assert.equal(tracksBefore(), loads + 1, 'the end of the scan reloads once');
  await poll({ scanning: false, scan_revision: 2 });
  assert.equal(tracksBefore(), loads + 1, 'an unchanged idle server reloads nothing');
  await poll({ scanning: false, scan_revision: 3 });
  assert.equal(tracksBefore(), loads + 2, 'a scan between two polls is noticed by its revision');
});

test('status failures: 401 opens sign-in, a network failure or time-out asks the host to reconnect', async () => {
  const { page, element, evaluate, requests, timers, app } = loadPage();
  let reconnects = 0;
  page.tamorixRequestReconnect = () => {
    reconnects += 1;
  };
  const poll = async (settleRequest) => {
    evaluate('App.state.online = true');
    const running = app.Status.refreshStatus();
    settleRequest(pending({ requests }, '/api/status').at(-1));
    await running;
  };

  await poll((request) => request.answer(500, { error: 'Operation failed; see the server log.' }));
  assert.equal(evaluate('App.state.online'), false);
  assert.equal(element('#login').open, false);
  assert.equal(reconnects, 0);

  await poll((request) => request.answer(401, { error: 'Sign in to your library.' }));
  assert.equal(element('#login').open, true);
  assert.equal(reconnects, 0);

  await poll((request) => request.fail());
  assert.equal(reconnects, 1);

  // The poll's own 8000 ms limit aborts the request, which counts as a network failure.
  await poll(() => {
    const limit = timers.filter((timer) => timer.delay === 8000).at(-1);
    limit.callback();
  });
  assert.equal(reconnects, 2);
});

test('a cancelled poll is ignored and never clears the running mark of the next one', async () => {
  const { page, element, evaluate, requests, app } = loadPage();
  evaluate('App.state.online = true');
  const cancelled = app.Status.refreshStatus();
  page.tamorixCancelStatus();
  const next = app.Status.refreshStatus();
  assert.equal(pending({ requests }, '/api/status').length, 2, 'the next poll starts at once');
  await cancelled;
  assert.equal(evaluate('App.state.online'), true, 'the aborted answer changes nothing');
  app.Status.refreshStatus();
  assert.equal(pending({ requests }, '/api/status').length, 2, 'the next poll is still marked as running');
  pending({ requests }, '/api/status')[1].answer(200, { scanning: false, scan_revision: 1 });
  await next;
  assert.equal(element('#rescan').textContent, 'Rescan folders');
});

test('sign-in shows the server error, keeps the dialog open, and on success closes it and reloads', async () => {
  const { page, element, requests } = loadPage();
  const wrong = page.nativeLogin('guess');
  pending({ requests }, '/api/login').at(-1).answer(401, { error: 'Incorrect library password.' });
  await wrong;
  assert.equal(element('#login-error').textContent, 'Incorrect library password.');
  assert.equal(element('#login').open, true);

  const statusBefore = pending({ requests }, '/api/status').length;
  const tracksBefore = pending({ requests }, '/api/tracks').length;
  const right = page.nativeLogin('correct horse');
  const login = pending({ requests }, '/api/login').at(-1);
  assert.equal(login.options.body, '{"password":"correct horse"}');
  login.answer(200, { ok: true });
  await settle();
  assert.equal(element('#login').open, false);
  assert.equal(element('#connection').textContent, 'Connected to Home Library');
  assert.equal(pending({ requests }, '/api/tracks').length, tracksBefore + 1, 'the view reloads');
  pending({ requests }, '/api/tracks').at(-1).answer(200, { tracks: [], total: 0 });
  await right;
  assert.equal(pending({ requests }, '/api/status').length, statusBefore + 1, 'then the status is refreshed');
});

test('the sign-in form sends the password and empties the field', () => {
  const { element, requests } = loadPage();
  element('#password').value = 'hunter2';
  let prevented = false;
  element('#login-form').dispatch('submit', { preventDefault: () => { prevented = true; } });
  assert.equal(prevented, true);
  assert.equal(pending({ requests }, '/api/login').at(-1).options.body, '{"password":"hunter2"}');
  assert.equal(element('#password').value, '');
});

test('inside the host app sign-in asks the host to restore the connection instead', () => {
  const { page, element, app } = loadPage();
  const posted = [];
  page.webkit = { messageHandlers: { tamorixReconnect: { postMessage: (message) => posted.push(message) } } };
  app.showLogin();
  assert.deepEqual(posted, ['restore']);
  assert.equal(element('#login').open, false);
});
