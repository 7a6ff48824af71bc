// Unit tests of the library, artwork and queue sections of web/app.js in the
// stand-in page context: the artwork queue's limits and sharing, late library
// answers, the album fallback to the song search, and the queue summary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle } from './page-context.mjs';

function openPage() {
  // No device storage and no device-local covers in these tests.
  const loaded = loadPage(['audio-engine.js', 'collection-ui.js', 'app.js'], {
    indexedDB: undefined,
    posterStore: undefined,
  });
  loaded.evaluate('App.state.online = true');
  return loaded;
}

const artRequests = (loaded) => loaded.requests.filter((request) => request.url.startsWith('/api/art/'));

test('artwork loads at most four at a time, shares a key and lets now-playing go first', async () => {
  const loaded = openPage();
  const { evaluate } = loaded;
  const track = (id) => ({ id, modified: 5, size: 9 });
  const results = [];
  for (const id of ['a', 'b', 'c', 'd', 'e', 'f']) evaluate(`App.Artwork.fetchArt(${JSON.stringify(track(id))})`).then((url) => results.push([id, url]));
  const twin = evaluate(`App.Artwork.fetchArt(${JSON.stringify(track('a'))})`);
  evaluate(`App.Artwork.fetchArt(${JSON.stringify(track('now'))}, true)`);
  await settle();
  assert.deepEqual(artRequests(loaded).map((r) => r.url), ['/api/art/a', '/api/art/b', '/api/art/c', '/api/art/d']);
  assert.equal(artRequests(loaded)[0].options.cache, 'no-store');

  artRequests(loaded)[1].answer(200, 'jpeg-b');
  await settle();
  await settle();
  assert.equal(artRequests(loaded)[4].url, '/api/art/now', 'priority jumps the queue');
  artRequests(loaded)[0].answer(200, 'jpeg-a');
  await settle();
  await settle();
  assert.equal(artRequests(loaded)[5].url, '/api/art/e');
  const url = await twin;
  assert.match(url, /^blob:/);
  assert.ok(results.some(([id, shared]) => id === 'a' && shared === url), 'one request for both asks');
  assert.equal(artRequests(loaded).filter((r) => r.url === '/api/art/a').length, 1);

  // Cached and fresh: answered without a request.
  assert.equal(await evaluate(`App.Artwork.fetchArt(${JSON.stringify(track('a'))})`), url);
  // A changed file is a new key.
  evaluate(`App.Artwork.fetchArt(${JSON.stringify({ id: 'a', modified: 6, size: 9 })})`);
  await settle();
  assert.equal(artRequests(loaded).filter((r) => r.url === '/api/art/a').length, 1, 'queued behind the limit');
  assert.equal(evaluate('App.Artwork.artworkQueue.length'), 2);
});

test('artwork failures and resets', async () => {
  const loaded = openPage();
  const { evaluate } = loaded;
  const missing = evaluate('App.Artwork.fetchArt({ id: "gone" })');
  await settle();
  artRequests(loaded)[0].answer(404, { error: 'No artwork.' });
  await assert.rejects(missing, { message: 'Artwork unavailable' });

  const big = evaluate('App.Artwork.fetchArt({ id: "big" })');
  await settle();
  artRequests(loaded)[1].answer(200, 'x'.repeat(10 * 1024 * 1024 + 1));
  await assert.rejects(big, { message: 'Artwork too large' });

  // A reset during a load leaves its result out of the cache.
  const early = evaluate('App.Artwork.fetchArt({ id: "slow" })');
  await settle();
  evaluate('App.Artwork.resetArtwork()');
  artRequests(loaded)[2].answer(200, 'jpeg');
  assert.match(await early, /^blob:/);
  assert.equal(evaluate('App.Artwork.artworkCache.size'), 0);
  assert.equal(evaluate('App.Artwork.artworkBytes'), 0);
  evaluate('App.Artwork.fetchArt({ id: "slow" })');
  await settle();
  assert.equal(artRequests(loaded).filter((r) => r.url === '/api/art/slow').length, 2, 'asked again after the reset');
});

test('a library answer that arrives after a newer load is dropped', async () => {
  const loaded = openPage();
  const { evaluate, element } = loaded;
  evaluate('App.state.display = "songs"');
  const start = loaded.requests.length;
  element('#search').value = 'first';
  const first = evaluate('App.load()');
  element('#search').value = 'second';
  const second = evaluate('App.load()');
  await settle();
  const [older, newer] = loaded.requests.slice(start);
  assert.equal(older.url, '/api/tracks?q=first&offset=0');
  assert.equal(newer.url, '/api/tracks?q=second&offset=0');
  newer.answer(200, { tracks: [{ id: 'n', title: 'New' }], total: 1 });
  await second;
  older.answer(200, { tracks: [{ id: 'o', title: 'Old' }], total: 1 });
  await first;
  assert.deepEqual(evaluate('App.state.tracks.map((t) => t.id)'), ['n']);

  // The favourites view asks for favourites only; an appended page extends the list.
  evaluate('App.state.view = "favorites"');
  element('#search').value = 'a b';
  const more = evaluate('App.load(true)');
  await settle();
  assert.equal(loaded.requests.at(-1).url, '/api/tracks?q=a%20b&offset=1&favorite=true');
  loaded.requests.at(-1).answer(200, { tracks: [{ id: 'm' }], total: 2 });
  await more;
  assert.deepEqual(evaluate('App.state.tracks.map((t) => t.id)'), ['n', 'm']);
});

test('an album without the album call plays from the song search in disc and track order', async () => {
  const loaded = openPage();
  const { evaluate } = loaded;
  const record = { id: 'art', album_id: 'alb', album: 'Same', album_artist: 'Band' };
  const answer = evaluate(`App.Library.albumTracks(${JSON.stringify(record)})`);
  await settle();
  assert.equal(loaded.requests.at(-1).url, '/api/albums/alb/tracks');
  loaded.requests.at(-1).answer(404, { error: 'Not found.' });
  await settle();
  await settle();
  const song = (id, disc, track_no, album_artist = 'Band') => ({ id, album: 'Same', album_artist, disc, track_no });
  assert.equal(loaded.requests.at(-1).url, '/api/tracks?q=Same&offset=0');
  loaded.requests.at(-1).answer(200, { tracks: [song('d2t1', 2, 1), song('other', 1, 1, 'Else'), song('d1t2', 1, 2)], total: 4 });
  await settle();
  await settle();
  assert.equal(loaded.requests.at(-1).url, '/api/tracks?q=Same&offset=3');
  loaded.requests.at(-1).answer(200, { tracks: [song('d1t1', 1, 1)], total: 4 });
  assert.deepEqual([...(await answer)].map((t) => t.id), ['d1t1', 'd1t2', 'd2t1']);

  // Other failures of the album call reach the caller.
  const failing = evaluate(`App.Library.albumTracks(${JSON.stringify(record)})`);
  await settle();
  loaded.requests.at(-1).answer(500, { error: 'Operation failed; see the server log.' });
  await assert.rejects(failing, { message: 'Operation failed; see the server log.' });
});

test('queue summary counts the upcoming songs and their known time', () => {
  const { evaluate } = openPage();
  const cases = [
    { queue: [], index: -1, text: '0 songs' },
    { queue: [180], index: 0, text: '0 songs' },
    { queue: [180, 60], index: 0, text: '1 song · 1:00' },
    { queue: [180, 60, 65.5], index: 0, text: '2 songs · 2:05' },
    { queue: [180, null, 0], index: 0, text: '2 songs · duration unavailable' },
    { queue: [180, 3600, null], index: 0, text: '2 songs · 60:00 + unknown time' },
    { queue: [10, 20], index: -1, text: '2 songs · 0:30' },
  ];
  for (const { queue, index, text } of cases) {
    const tracks = JSON.stringify(queue.map((duration, position) => ({ id: String(position), duration })));
    assert.equal(evaluate(`App.Playback.queueSummaryText(App.Playback.queueSnapshot(${tracks}, ${index}))`), text, JSON.stringify(queue));
  }
});
