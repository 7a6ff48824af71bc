// Unit tests of the service worker web/sw.js, run in a vm context with a
// stand-in worker scope: what it precaches, which caches activation keeps, and
// which requests it answers network first with the cache as the fallback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const source = fs.readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'sw.js'), 'utf8');
const origin = 'http://127.0.0.1:19473';

function loadWorker({ network, stored = {}, cacheNames = [] }) {
  const listeners = {};
  const log = { added: null, deleted: [], skipped: false, claimed: false, matched: [] };
  const cache = {
    addAll: async (paths) => {
      log.added = paths;
    },
  };
  const scope = {
    location: new URL(`${origin}/sw.js`),
    addEventListener: (type, listener) => {
      listeners[type] = listener;
    },
    skipWaiting: async () => {
      log.skipped = true;
    },
    clients: {
      claim: async () => {
        log.claimed = true;
      },
    },
    caches: {
      open: async (name) => {
        log.opened = name;
        return cache;
      },
      keys: async () => cacheNames,
      delete: async (name) => {
        log.deleted.push(name);
        return true;
      },
      match: async (request, options) => {
        log.matched.push({ url: request.url, options });
        const url = new URL(request.url);
        return stored[options && options.ignoreSearch ? url.pathname : url.pathname + url.search];
      },
    },
    fetch: network,
    URL,
    Response,
    Promise,
  };
  scope.self = scope;
  vm.runInContext(source, vm.createContext(scope));

  // Dispatches one event and returns what the worker did with it.
  const dispatch = async (type, request) => {
    let waited = null;
    let answer = null;
    const event = {
      request,
      waitUntil: (promise) => {
        waited = promise;
      },
      respondWith: (promise) => {
        answer = promise;
      },
    };
    listeners[type](event);
    if (waited) await waited;
    return { answered: answer !== null, response: answer && (await answer) };
  };
  return { dispatch, log };
}

test('installing precaches the 26 shell paths under the current name, then skips waiting', async () => {
  const { dispatch, log } = loadWorker({ network: async () => new Response('') });
  await dispatch('install');
  assert.equal(log.opened, 'tamorix-shell-v28');
  assert.equal(log.added.length, 26);
  assert.equal(new Set(log.added).size, 26);
  for (const required of ['/', '/app.js', '/style.css', '/hls.min.js', '/brand/besley.ttf', '/brand/mark.png', '/ai.mjs']) {
    assert.ok(log.added.includes(required), required);
  }
  for (const excluded of ['/sw.js', '/brand/tmdb.svg', '/brand/Besley-OFL.txt', '/brand/tamorix.png', '/brand/mark.svg']) {
    assert.ok(!log.added.includes(excluded), excluded);
  }
  assert.equal(log.skipped, true);
});

test('activating deletes every other cache and claims the open pages', async () => {
  const { dispatch, log } = loadWorker({
    network: async () => new Response(''),
    cacheNames: ['tamorix-shell-v27', 'tamorix-shell-v28', 'something-else'],
  });
  await dispatch('activate');
  assert.deepEqual(log.deleted, ['tamorix-shell-v27', 'something-else']);
  assert.equal(log.claimed, true);
});

test('only same-origin GET requests outside /api/ are answered by the worker', async () => {
  const { dispatch } = loadWorker({ network: async () => new Response('network') });
  const cases = [
    ['page', new Request(`${origin}/`), true],
    ['script with query', new Request(`${origin}/app.js?v=room-cohesion-1`), true],
    ['api', new Request(`${origin}/api/status`), false],
    ['stream', new Request(`${origin}/api/stream/abc`), false],
    ['post', new Request(`${origin}/`, { method: 'POST', body: '{}' }), false],
    ['other origin', new Request('http://127.0.0.2:19473/app.js'), false],
  ];
  for (const [name, request, answered] of cases) {
    assert.equal((await dispatch('fetch', request)).answered, answered, name);
  }
});

test('the network answer wins whatever its status; the cache answers only when the network fails', async () => {
  let networkUp = true;
  const stored = { '/app.js': new Response('cached app') };
  const { dispatch, log } = loadWorker({
    network: async () => {
      if (!networkUp) throw new TypeError('Failed to fetch');
      return new Response('missing', { status: 404 });
    },
    stored,
  });
  const online = await dispatch('fetch', new Request(`${origin}/app.js?v=room-cohesion-1`));
  assert.equal(online.response.status, 404);
  assert.deepEqual(log.matched, [], 'the cache is not read while the network answers');

  networkUp = false;
  const offline = await dispatch('fetch', new Request(`${origin}/app.js?v=room-cohesion-1`));
  assert.equal(await offline.response.text(), 'cached app');
  assert.equal(log.matched.at(-1).options.ignoreSearch, true);

  const unknown = await dispatch('fetch', new Request(`${origin}/brand/tmdb.svg`));
  assert.equal(unknown.response.type, 'error', 'nothing stored answers with a network error');
});
