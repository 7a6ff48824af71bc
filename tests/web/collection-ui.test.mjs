// Unit tests of the collection helpers, loaded as the CommonJS module that the
// page script also exports when there is no document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const TamoCollections = require('../../web/collection-ui.js');

function streamOf(chunks, { failAfter } = {}) {
  let index = 0;
  const state = { cancelled: false };
  const stream = new ReadableStream({
    pull(controller) {
      if (failAfter !== undefined && index === failAfter) {
        controller.error(new Error('connection reset'));
        return;
      }
      if (index < chunks.length) controller.enqueue(new Uint8Array(chunks[index++]));
      else controller.close();
    },
    cancel() {
      state.cancelled = true;
    },
  });
  return { stream, state };
}

test('readMedia reports byte-exact progress and returns one typed blob', async () => {
  const { stream } = streamOf([[1, 2, 3], [4, 5]]);
  const response = new Response(stream, { headers: { 'Content-Length': '5', 'Content-Type': 'audio/flac' } });
  const reports = [];
  const blob = await TamoCollections.readMedia(response, (record) => reports.push({ ...record }));
  assert.deepEqual(reports, [
    { received: 0, total: 5, complete: false },
    { received: 3, total: 5, complete: false },
    { received: 5, total: 5, complete: false },
    { received: 5, total: 5, complete: true },
  ]);
  assert.equal(blob.size, 5);
  assert.equal(blob.type, 'audio/flac');
  assert.deepEqual([...new Uint8Array(await blob.arrayBuffer())], [1, 2, 3, 4, 5]);
});

test('readMedia ignores lengths it cannot trust', async () => {
  const cases = [
    { name: 'gzip encoding', headers: { 'Content-Length': '3', 'Content-Encoding': 'gzip' } },
    { name: 'no length', headers: {} },
    { name: 'zero length', headers: { 'Content-Length': '0' } },
    { name: 'text length', headers: { 'Content-Length': 'many' } },
  ];
  for (const { name, headers } of cases) {
    const { stream } = streamOf([[9, 9]]);
    const reports = [];
    const blob = await TamoCollections.readMedia(new Response(stream, { headers }), (r) => reports.push(r));
    assert.ok(reports.every((r) => r.total === null), name);
    assert.equal(reports.at(-1).complete, true, name);
    assert.equal(blob.size, 2, name);
    assert.equal(blob.type, 'application/octet-stream', name);
  }
  const { stream } = streamOf([[1, 2, 3]]);
  const identity = new Response(stream, { headers: { 'Content-Length': '3', 'Content-Encoding': 'identity' } });
  const reports = [];
  await TamoCollections.readMedia(identity, (r) => reports.push(r));
  assert.equal(reports[0].total, 3);
});

test('readMedia fails a short or broken body and cancels the stream', async () => {
  const short = streamOf([[1, 2]]);
  const reports = [];
  await assert.rejects(
    TamoCollections.readMedia(new Response(short.stream, { headers: { 'Content-Length': '10' } }),
      (r) => reports.push(r)),
    { message: 'The download was interrupted. Try again.' });
  assert.ok(!reports.some((r) => r.complete), 'never reports completion');

  const broken = streamOf([[1], [2]], { failAfter: 1 });
  await assert.rejects(TamoCollections.readMedia(new Response(broken.stream)), { message: 'connection reset' });

  // A body that cannot be read as a stream is read whole and checked the same way.
  const whole = (size, length) => ({
    headers: new Headers({ 'Content-Length': String(length) }),
    body: null,
    blob: async () => new Blob([new Uint8Array(size)]),
  });
  const done = [];
  const blob = await TamoCollections.readMedia(whole(4, 4), (r) => done.push(r));
  assert.equal(blob.size, 4);
  assert.deepEqual(done.at(-1), { received: 4, total: 4, complete: true });
  await assert.rejects(TamoCollections.readMedia(whole(3, 4)), { message: 'The download was interrupted. Try again.' });
});

// Just enough of an element for the progress ring.
function fakeButton(attributes = {}) {
  const created = (tag) => ({
    tag,
    attributes: {},
    children: [],
    parent: null,
    setAttribute(name, value) { this.attributes[name] = String(value); },
    appendChild(child) { child.parent = this; this.children.push(child); },
    remove() {
      if (this.parent) this.parent.children.splice(this.parent.children.indexOf(this), 1);
      this.parent = null;
    },
  });
  const button = created('button');
  Object.assign(button.attributes, attributes);
  button.title = attributes.title || '';
  button.classes = new Set();
  button.classList = {
    add: (...names) => names.forEach((n) => button.classes.add(n)),
    remove: (...names) => names.forEach((n) => button.classes.delete(n)),
    toggle: (name, on) => (on ? button.classes.add(name) : button.classes.delete(name)),
  };
  button.styles = {};
  button.style = { setProperty: (name, value) => { button.styles[name] = value; } };
  button.getAttribute = (name) => (name in button.attributes ? button.attributes[name] : null);
  button.removeAttribute = (name) => { delete button.attributes[name]; };
  button.ownerDocument = { createElementNS: (namespace, tag) => created(tag) };
  return button;
}

test('downloadRing shows percent, kilobytes and saving, then restores the button', () => {
  for (const former of [{ 'aria-label': 'Download Song' }, {}]) {
    const button = fakeButton(former);
    button.title = 'Save';
    const update = TamoCollections.downloadRing(button, 'Song');
    const [ring] = button.children;
    assert.equal(ring.attributes.class, 'download-ring');
    assert.equal(ring.attributes.viewBox, '0 0 36 36');
    assert.deepEqual(ring.children.map((c) => c.attributes.class), ['download-ring-track', 'download-ring-value']);
    assert.ok(button.classes.has('downloading'));
    assert.equal(button.attributes['aria-busy'], 'true');

    const cases = [
      { record: { received: 0, total: 200, complete: false }, percent: '0', text: '0% downloaded', indeterminate: false },
      { record: { received: 199, total: 200, complete: false }, percent: '99', text: '99% downloaded', indeterminate: false },
      { record: { received: 200, total: 200, complete: false }, percent: '99', text: '99% downloaded', indeterminate: false },
      { record: { received: 1536, total: null, complete: false }, percent: '0', text: '2 KB downloaded', indeterminate: true },
      { record: { received: 1536, total: null, complete: true }, percent: '100', text: 'Saving on this device…', indeterminate: false },
    ];
    for (const { record, percent, text, indeterminate } of cases) {
      update(record);
      assert.equal(button.styles['--download-progress'], percent, text);
      assert.equal(button.attributes['aria-label'], `Song: ${text}`);
      assert.equal(button.title, text);
      assert.equal(button.classes.has('download-indeterminate'), indeterminate, text);
    }
    update(null);
    assert.equal(button.children.length, 0);
    assert.deepEqual([...button.classes], []);
    assert.equal(button.getAttribute('aria-busy'), null);
    assert.equal(button.getAttribute('aria-label'), former['aria-label'] ?? null);
    assert.equal(button.title, 'Save');
  }
  const noop = TamoCollections.downloadRing(null, 'Song');
  noop({ received: 1, total: 2, complete: false });
  noop(null);
});

test('groupAlbums keeps one representative per album in locale order', () => {
  const track = (id, album, album_artist, extra = {}) => ({ id, album, album_artist, ...extra });
  const tracks = [
    track('1', 'Volume 10', 'A'),
    track('2', 'Volume 2', 'A'),
    track('3', 'Same', 'Zed'),
    track('4', 'Same', 'Amy'),
    track('5', 'same', 'Amy'),
    track('6', 'Café', 'Bo'),
    track('7', 'Cafe', 'bo'),
    track('8', 'Volume 2', 'A'),
    track('9', undefined, undefined, { album_unknown: true }),
    track('10', undefined, undefined, { album_unknown: true }),
  ];
  const byTitle = TamoCollections.groupAlbums(tracks);
  assert.deepEqual(byTitle.map((t) => t.id), ['9', '10', '6', '7', '4', '5', '3', '2', '1']);
  const byArtist = TamoCollections.groupAlbums(tracks, 'artist');
  assert.deepEqual(byArtist.map((t) => t.id), ['9', '10', '2', '1', '4', '5', '6', '7', '3']);
  assert.equal(byTitle.find((t) => t.id === '2'), tracks[1], 'the first track represents the album');
});

test('albumRecord points the id at the artwork track and keeps the album id', () => {
  const album = { id: 'a1', album: 'X', album_artist: 'Y', artwork_track_id: 't9', track_count: 3 };
  assert.deepEqual(TamoCollections.albumRecord(album),
    { id: 't9', album_id: 'a1', album: 'X', album_artist: 'Y', artwork_track_id: 't9', track_count: 3 });
  assert.equal(album.id, 'a1');
});

test('albumEndpointUnsupported recognises old servers only', () => {
  const cases = [[{ status: 404 }, true], [{ status: 405 }, true], [{ status: 501 }, true],
    [{ albumUnsupported: true }, true], [{ status: 500 }, false], [{ status: 401 }, false], [new Error('x'), false],
    [null, false]];
  for (const [error, expected] of cases) assert.equal(TamoCollections.albumEndpointUnsupported(error), expected);
});

// A request function whose answers the test releases one by one.
function controlledRequest() {
  const calls = [];
  const request = (path) => new Promise((resolve, reject) => calls.push({ path, resolve, reject }));
  const next = async (path) => {
    for (let i = 0; i < 20 && !calls.some((c) => c.path.startsWith(path)); i += 1) await new Promise(setImmediate);
    const index = calls.findIndex((c) => c.path.startsWith(path));
    assert.notEqual(index, -1, `a request for ${path}`);
    return calls.splice(index, 1)[0];
  };
  return { request, calls, next };
}

function failure(status) {
  return Object.assign(new Error(`status ${status}`), { status });
}

test('album pager asks the status once and shares identical pending loads', async () => {
  const server = controlledRequest();
  const pager = TamoCollections.createAlbumPager(server.request);
  const first = pager.load({ query: 'ab c' });
  assert.equal(pager.load({ query: 'ab c', append: true }), first, 'same key shares the task');
  assert.equal(pager.state.loading, true);
  (await server.next('/api/status')).resolve({ album_catalog: 1 });
  const page = await server.next('/api/albums');
  assert.equal(page.path, '/api/albums?q=ab%20c&offset=0&sort=title');
  page.resolve({ albums: [{ id: 'a' }, { id: 'b' }], total: 3 });
  assert.deepEqual(await first, { ok: true });
  assert.deepEqual(pager.state.items.map((a) => a.id), ['a', 'b']);
  assert.equal(pager.state.total, 3);
  assert.equal(pager.state.supported, true);
  assert.equal(pager.state.loading, false);

  const more = pager.load({ query: 'ab c', append: true });
  const second = await server.next('/api/albums');
  assert.equal(second.path, '/api/albums?q=ab%20c&offset=2&sort=title');
  second.resolve({ albums: [{ id: 'c' }], total: 3 });
  assert.deepEqual(await more, { ok: true });
  assert.deepEqual(pager.state.items.map((a) => a.id), ['a', 'b', 'c']);

  // Appending under another sort starts a fresh list.
  const other = pager.load({ query: 'ab c', sort: 'artist', append: true });
  assert.deepEqual(pager.state.items, []);
  const third = await server.next('/api/albums');
  assert.equal(third.path, '/api/albums?q=ab%20c&offset=0&sort=artist');
  third.resolve({ albums: [{ id: 'z' }], total: 1 });
  await other;
  assert.equal(server.calls.length, 0);
  assert.equal(pager.state.sort, 'artist');
});

test('album pager drops answers of older epochs', async () => {
  const server = controlledRequest();
  const pager = TamoCollections.createAlbumPager(server.request);
  pager.load({ query: 'x' });
  (await server.next('/api/status')).resolve({ album_catalog: 1 });
  const held = pager.load({ query: 'x' });
  (await server.next('/api/albums')).resolve({ albums: [{ id: 'kept' }], total: 1 });
  await held;

  // invalidate during an append: the late answer leaves the list untouched.
  const late = pager.load({ query: 'x', append: true });
  const lateCall = await server.next('/api/albums');
  assert.equal(lateCall.path, '/api/albums?q=x&offset=1&sort=title');
  pager.invalidate();
  assert.equal(pager.state.loading, false);
  lateCall.resolve({ albums: [{ id: 'late' }], total: 9 });
  assert.deepEqual(await late, { stale: true });
  assert.deepEqual(pager.state.items.map((a) => a.id), ['kept']);
  assert.equal(pager.state.total, 1);

  // A newer query wins over an older one answering last, also with a failure.
  const older = pager.load({ query: 'old' });
  const olderCall = await server.next('/api/albums?q=old');
  const newer = pager.load({ query: 'new' });
  const newerCall = await server.next('/api/albums?q=new');
  newerCall.resolve({ albums: [{ id: 'n' }], total: 1 });
  olderCall.reject(failure(500));
  assert.deepEqual(await newer, { ok: true });
  assert.deepEqual(await older, { stale: true });
  assert.deepEqual(pager.state.items.map((a) => a.id), ['n']);
  assert.equal(pager.state.error, '');
});

test('album pager failures: errors stay retryable, old servers turn the catalogue off for good', async () => {
  const server = controlledRequest();
  const pager = TamoCollections.createAlbumPager(server.request);
  const statusFails = pager.load();
  (await server.next('/api/status')).reject(failure(502));
  assert.equal((await statusFails).error.status, 502);
  assert.equal(pager.state.supported, null, 'a failed status leaves the capability unknown');
  assert.equal(pager.state.error, 'Albums could not load. Try again.');

  const retry = pager.load();
  assert.equal(pager.state.error, '');
  (await server.next('/api/status')).resolve({ album_catalog: 1 });
  (await server.next('/api/albums')).reject(failure(500));
  assert.equal((await retry).error.status, 500);
  assert.equal(pager.state.supported, true);
  assert.equal(pager.state.error, 'Albums could not load. Try again.');

  for (const answer of [{ albums: [], total: -1 }, { albums: [], total: 1.5 }, { total: 2 }, failure(404), failure(501)]) {
    const fresh = TamoCollections.createAlbumPager(async (path) => {
      if (path === '/api/status') return { album_catalog: 1 };
      if (answer instanceof Error) throw answer;
      return answer;
    });
    assert.deepEqual(await fresh.load(), { unsupported: true }, JSON.stringify(answer));
    assert.equal(fresh.state.supported, false);
    assert.deepEqual(await fresh.load({ query: 'again' }), { unsupported: true });
  }

  let requests = 0;
  const noCatalogue = TamoCollections.createAlbumPager(async () => {
    requests += 1;
    return { album_catalog: 0 };
  });
  assert.deepEqual(await noCatalogue.load(), { unsupported: true });
  assert.deepEqual(await noCatalogue.load(), { unsupported: true });
  assert.equal(requests, 1, 'only the status call is made');
});
