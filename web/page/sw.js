// The page's service worker: every file of the page is kept at install, and
// served from that store from then on, so the page works offline and makes
// no request once loaded. The store's name changes with the files
// (scripts/web.sh writes their hash here), so a new build replaces it whole.
'use strict';

const STORE = 'dotveil-@FILES_HASH@';
const FILES = [
  './', 'index.html', 'app.js', 'worker.js', 'style.css', 'manifest.webmanifest',
  'dotveil_core.js', 'dotveil_core.wasm', 'icon-128.png', 'icon-256.png',
];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(STORE).then((store) => store.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((name) => name.startsWith('dotveil-') && name !== STORE)
      .map((name) => caches.delete(name))))
    .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  if (event.request.method !== 'GET') return;
  event.respondWith(caches.open(STORE)
    .then((store) => store.match(event.request, { ignoreSearch: true }))
    .then((hit) => hit || fetch(event.request)));
});
