'use strict';

// The installed app's service worker. It keeps one copy of the page's shell and
// answers from it only when the network fails; API answers and music never
// enter the cache. A new shell generation takes a new cache name, and
// activation removes every other cache.
const SHELL_CACHE = 'tamorix-shell-v28';
const SHELL_FILES = [
  '/', '/app.js', '/roaming.js', '/audio-engine.js', '/collection-ui.js', '/refinement.js',
  '/refinement.css', '/security.js', '/movies.js', '/workspace.js', '/listening-room.js',
  '/listening-room.css', '/radio.css', '/theater.css', '/tube-visualizer.js', '/ai.mjs',
  '/ai-host.js', '/brand/tube-cabinet.webp', '/brand/walnut.webp', '/brand/besley.ttf',
  '/hls.min.js', '/style.css', '/manifest.webmanifest', '/icon.svg', '/brand/tamorix.svg',
  '/brand/mark.png',
];

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches.open(SHELL_CACHE)
      .then((cache) => cache.addAll(SHELL_FILES))
      .then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((name) => name !== SHELL_CACHE).map((name) => caches.delete(name))))
      .then(() => self.clients.claim()));
});

// Network first: the network's answer goes back unchanged whatever its status.
// Only a failed request looks in the cache, ignoring the query, so that
// "/app.js?v=..." finds the stored "/app.js".
self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin || url.pathname.startsWith('/api/') || request.method !== 'GET') return;
  event.respondWith(
    fetch(request).catch(() =>
      caches.match(request, { ignoreSearch: true }).then((stored) => stored || Response.error())));
});
