'use strict';

// The player core and the page's shell. Later scripts extend the page only
// through the frozen shell object `App` (see its section below): they register
// views and hooks with it instead of replacing functions of this script, so no
// behaviour depends on which script installed its change last.

const App = (() => {
  // ==== Shell ====
  // The one object through which later scripts extend the page. A view (the
  // music collection, the movie theatre, the photos area) registers its load,
  // render, enter and leave; the shell runs those of the active view. A named
  // hook runs its functions in the order they were registered, which is the
  // order of the scripts. This script runs "rendered" after every render,
  // "view-shown" after a change of view, "display-changing", "session-began",
  // "login-opening", "signing-out", "scan-state", "album-cover", "search-typed"
  // and "host-audio-event"; the script that runs any other hook names it at the
  // top. One script may page the lists: its function receives every load and
  // the active view's own load. The state is shared here, and the storage
  // helper is the page's one reader and writer of localStorage.
  const Shell = (() => {
    const settingsStorage = Object.freeze({
      read(key) {
        try {
          return localStorage.getItem(key);
        } catch {
          return null;
        }
      },
      // The stored JSON value, or null when there is none or it does not parse.
      readJSON(key) {
        try {
          return JSON.parse(localStorage.getItem(key));
        } catch {
          return null;
        }
      },
      // Answers whether the value was stored; a refused write still leaves the
      // choice in effect for this page.
      write(key, value) {
        try {
          localStorage.setItem(key, value);
          return true;
        } catch {
          return false;
        }
      },
      remove(key) {
        try {
          localStorage.removeItem(key);
        } catch {
          // Nothing stored to remove.
        }
      },
    });

    const state = {
      tracks: [],
      total: 0,
      workspace: 'player',
      view: 'library',
      display: 'albums',
      queue: [],
      index: -1,
      repeat: 'off',
      online: false,
      objectURL: null,
      loadVersion: 0,
      heos: null,
      heosPaused: false,
      nativeAudio: false,
      nativePlaying: false,
      demo: false,
      quality: settingsStorage.read('vorlin-quality') || 'original',
    };

    const views = new Map();
    const hooks = new Map();
    let pager = null;

    function view(name, parts) {
      if (views.has(name)) throw new Error(`The view "${name}" is registered twice.`);
      views.set(name, Object.freeze({ load: parts.load, render: parts.render, enter: parts.enter, leave: parts.leave }));
    }

    function on(name, hook) {
      if (!hooks.has(name)) hooks.set(name, []);
      hooks.get(name).push(hook);
    }

    // Runs the hooks of the name in order and answers their results.
    function run(name, ...values) {
      return (hooks.get(name) || []).map((hook) => hook(...values));
    }

    function pageWith(paging) {
      if (pager) throw new Error('The lists are paged twice.');
      pager = paging;
    }

    function paged() {
      return pager !== null;
    }

    // The photos area, else the movie theatre or the music collection of the
    // player; a view no script registered falls back to the music.
    function activeName() {
      const area = state.workspace || 'player';
      let name = 'music';
      if (area !== 'player') name = area;
      else if (state.view === 'movies') name = 'movies';
      return views.has(name) ? name : 'music';
    }

    function load(append) {
      const viewLoad = (more) => views.get(activeName()).load(more);
      return pager ? pager(append, viewLoad) : viewLoad(append);
    }

    function render() {
      const name = activeName();
      views.get(name).render();
      run('rendered', name);
    }

    function leave() {
      const current = views.get(activeName());
      if (current && current.leave) current.leave();
    }

    function setView(name) {
      leave();
      state.workspace = 'player';
      Core.notice('');
      state.view = name;
      Core.$('#crumb').textContent = String(name).toUpperCase();
      for (const button of document.querySelectorAll('.nav')) {
        button.classList.toggle('active', button.dataset.view === name);
      }
      Core.$('#search').value = '';
      load();
      const current = views.get(activeName());
      if (current.enter) current.enter();
      run('view-shown', name);
    }

    function display(value) {
      if (value === state.display) return undefined;
      run('display-changing', value);
      state.display = value;
      for (const [id, name] of [['#albums-view', 'albums'], ['#songs-view', 'songs']]) {
        const selected = value === name;
        Core.$(id).classList.toggle('selected', selected);
        Core.$(id).setAttribute('aria-pressed', String(selected));
      }
      render();
      return load();
    }

    function showLogin() {
      const reconnect = Core.hostHandler('tamorixReconnect');
      if (reconnect) {
        reconnect.postMessage('restore');
        return;
      }
      run('login-opening');
      if (Core.$('#enroll-dialog').open) return;
      const dialog = Core.$('#login');
      if (!dialog.open) dialog.showModal();
    }

    // A session began (a password, a passkey or an approved pairing). Requests
    // sent before it may still answer 401, which must not reopen the sign-in over
    // the library: the status poll in flight is dropped here, and the hooks drop
    // their own requests.
    function sessionBegan() {
      run('session-began');
      window.tamorixCancelStatus();
    }

    return Object.freeze({
      active: activeName, display, leave, load, on, paged, pageWith, render, run, sessionBegan, setView, showLogin,
      state, storage: settingsStorage, view,
    });
  })();

  // ==== Player core: page basics ====
  const Core = (() => {
    const { state } = Shell;

    // The engine script runs before this one and defines TamoAudio; should it have
    // failed to load, the bare element still plays.
    const audio = typeof TamoAudio === 'object' && TamoAudio
      ? TamoAudio.create(document.querySelector('#audio'))
      : document.querySelector('#audio');

    function $(selector) {
      return document.querySelector(selector);
    }

    function current() {
      return state.index >= 0 ? state.queue[state.index] : undefined;
    }

    function el(tag, className, text) {
      const node = document.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined && text !== null) node.textContent = text;
      return node;
    }

    // Minutes may pass 59 ("75:03"); anything that is not a finite number reads 0:00.
    function time(seconds) {
      if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '0:00';
      const whole = Math.floor(Math.max(0, seconds));
      return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
    }

    const SVG_NAMESPACE = 'http://www.w3.org/2000/svg';

    function setControlIcon(element, name) {
      const icon = document.createElementNS(SVG_NAMESPACE, 'svg');
      icon.setAttribute('class', 'icon');
      icon.setAttribute('aria-hidden', 'true');
      const use = document.createElementNS(SVG_NAMESPACE, 'use');
      use.setAttribute('href', `#icon-${name}`);
      icon.append(use);
      element.replaceChildren(icon);
    }

    // The notice line holds one message. A playback message carries the kind
    // "playback", so that recovering playback clears only its own message.
    function notice(text) {
      const line = $('#notice');
      line.textContent = text || '';
      line.hidden = !text;
      delete line.dataset.kind;
    }

    function playerNotice(text) {
      notice(text);
      if (text) $('#notice').dataset.kind = 'playback';
    }

    function clearPlayerNotice() {
      if ($('#notice').dataset.kind === 'playback') notice('');
    }

    // The host app that may embed the page announces itself through its named
    // message handlers; in a plain browser there are none.
    function hostHandler(name) {
      const handlers = window.webkit && window.webkit.messageHandlers;
      return (handlers && handlers[name]) || null;
    }

    return Object.freeze({
      $, audio, clearPlayerNotice, current, el, hostHandler, notice, playerNotice, setControlIcon, time,
    });
  })();

  // ==== Player core: API client ====
  const Api = (() => {
    // The one error rule of every request: a non-2xx answer rejects with its HTTP
    // status and the `error` text of its JSON body (empty when the body has none),
    // or "Request failed (N)" when the body is not JSON. Network failures and aborts
    // reject with an error that has no status.
    function apiError(status, bodyText) {
      let message;
      try {
        const body = JSON.parse(bodyText);
        message = body !== null && typeof body === 'object' && body.error !== undefined && body.error !== null
          ? String(body.error)
          : '';
      } catch {
        message = `Request failed (${status})`;
      }
      const error = new Error(message);
      error.status = status;
      return error;
    }

    // A request that cannot reach the server rejects in the client's own words
    // (no status); an abort stays an abort.
    const OFFLINE_NOTICE = 'Home library is unavailable. You can still listen to downloaded songs.';

    async function api(path, options = {}) {
      let response;
      try {
        response = await fetch(path, { ...options, credentials: 'same-origin' });
      } catch (error) {
        if (error && error.name === 'AbortError') throw error;
        throw new Error(OFFLINE_NOTICE);
      }
      if (response.ok) return response.json();
      throw apiError(response.status, await response.text());
    }

    function post(path, body = {}) {
      return api(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
    }

    return Object.freeze({ OFFLINE_NOTICE, api, post });
  })();

  // ==== Player core: connection state ====
  const Connection = (() => {
    const { state } = Shell;
    const { $ } = Core;

    function connectionLines(demo, online) {
      if (demo) {
        return { connection: 'Demo library', source: online ? 'Local sample collection' : 'Demo host unavailable' };
      }
      return online
        ? { connection: 'Connected to Home Library', source: 'Ready to stream' }
        : { connection: 'Disconnected from Home Library', source: 'Saved music is available offline' };
    }

    function setOnline(online) {
      const wasOnline = state.online;
      online = Boolean(online);
      if (wasOnline && !online && typeof window.tamorixConnectionChanging === 'function') {
        window.tamorixConnectionChanging();
      }
      state.online = online;
      if (!wasOnline && online) Artwork.resetArtwork();
      const lines = connectionLines(state.demo, online);
      $('#connection').textContent = lines.connection;
      $('#source').textContent = lines.source;
      $('#connection-dot').dataset.status = online ? 'online' : 'offline';
    }

    return Object.freeze({ setOnline });
  })();

  // ==== Player core: status poll ====
  const Status = (() => {
    const { load, showLogin, state } = Shell;
    const { api } = Api;
    const { setOnline } = Connection;
    const { $, el } = Core;

    // One line per configured folder, music first, then movies, then photos.
    function rootLines(status) {
      const kinds = [
        [status.roots, 'Music'],
        [status.video_roots, 'Movies'],
        [status.photo_roots, 'Photos · read-only'],
      ];
      const lines = [];
      for (const [roots, type] of kinds) {
        if (!Array.isArray(roots)) continue;
        for (const root of roots) {
          lines.push(`${root && root.name} · ${type} · ${root && root.online ? 'Connected' : 'Drive offline'}`);
        }
      }
      return lines;
    }

    // A scan ended when the server is idle and either the previous poll saw it
    // scanning or the revision moved between two known values, which also catches a
    // scan that started and ended between two polls.
    function scanEnded(previous, status) {
      if (status.scanning === true) return false;
      if (previous.scanning === true) return true;
      const before = previous.revision;
      const now = status.scan_revision;
      return before !== undefined && before !== null && now !== undefined && now !== null && before !== now;
    }

    const STATUS_INTERVAL_MS = 4000;
    const STATUS_TIMEOUT_MS = 8000;
    let statusRunning = false;
    let statusGeneration = 0;
    let statusAbort = null;

    async function refreshStatus() {
      if (statusRunning) return;
      statusRunning = true;
      const generation = ++statusGeneration;
      const wasOnline = state.online;
      const controller = new AbortController();
      statusAbort = controller;
      const timer = setTimeout(() => controller.abort(), STATUS_TIMEOUT_MS);
      try {
        const status = await api('/api/status', { signal: controller.signal });
        if (generation !== statusGeneration) return;
        state.demo = status.demo === true;
        setOnline(true);
        if (!wasOnline) await load();

        $('#demo-banner').hidden = !state.demo;
        if (state.demo) {
          $('#connection').textContent = 'Demo library';
          $('#source').textContent = 'Local sample collection';
        }
        $('#roots').replaceChildren(...rootLines(status).map((line) => el('div', 'root', line)));
        const scanning = status.scanning === true;
        $('#scan-warning').textContent = status.warning || '';
        const rescan = $('#rescan');
        rescan.textContent = scanning ? 'Scanning your collection…' : 'Rescan folders';
        rescan.disabled = scanning;
        Shell.run('scan-state', scanning);

        if (scanEnded({ scanning: state.wasScanning, revision: state.scanRevision }, status)) {
          Artwork.artworkMissing.clear();
          Artwork.resetArtwork();
          load();
        }
        state.scanRevision = status.scan_revision;
        state.wasScanning = scanning;
      } catch (error) {
        if (generation !== statusGeneration) return;
        setOnline(false);
        if (error.status === 401) {
          showLogin();
        } else if (error.status === undefined && typeof window.tamorixRequestReconnect === 'function') {
          window.tamorixRequestReconnect();
        }
      } finally {
        clearTimeout(timer);
        if (generation === statusGeneration) {
          statusRunning = false;
          statusAbort = null;
        }
      }
    }

    // Drops the running status request: its answer is ignored and the next poll
    // starts at once.
    window.tamorixCancelStatus = function () {
      statusGeneration += 1;
      if (statusAbort) statusAbort.abort();
      statusAbort = null;
      statusRunning = false;
    };

    return Object.freeze({
      STATUS_INTERVAL_MS, refreshStatus, rootLines, scanEnded, get statusRunning() { return statusRunning; },
    });
  })();

  // ==== Player core: sign-in ====
  {
    const { $, notice } = Core;
    const { load, sessionBegan, setView, showLogin } = Shell;
    const { setOnline } = Connection;
    const { refreshStatus } = Status;
    const { post } = Api;

    window.nativeLogin = async function (password) {
      try {
        await post('/api/login', { password });
      } catch (error) {
        $('#login-error').textContent = error.message;
        showLogin();
        return;
      }
      sessionBegan();
      $('#login-error').textContent = '';
      if ($('#login').open) $('#login').close();
      setOnline(true);
      notice('');
      await load();
      refreshStatus();
    };

    $('#login-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const password = $('#password');
      window.nativeLogin(password.value);
      password.value = '';
    });

    $('#offline-login').addEventListener('click', () => {
      $('#login').close();
      setView('downloads');
    });
  }

  // ==== Player core: settings, rescan and sign-out ====
  {
    const { $, audio, hostHandler, notice } = Core;
    const { refreshStatus } = Status;
    const { post } = Api;
    const { load, render, showLogin, state } = Shell;
    const { setOnline } = Connection;

    if (hostHandler('tamorixSettings')) $('details.file-menu').hidden = true;

    $('#settings').addEventListener('click', () => {
      $('details.file-menu').open = false;
      const settings = hostHandler('tamorixSettings');
      if (settings) {
        settings.postMessage('open');
        return;
      }
      const dialog = $('#settings-dialog');
      if (!dialog.open) dialog.showModal();
      refreshStatus();
    });

    $('#settings-close').addEventListener('click', () => $('#settings-dialog').close());

    $('#rescan').addEventListener('click', async () => {
      try {
        await post('/api/scan');
      } catch (error) {
        notice(error.message);
        return;
      }
      refreshStatus();
    });

    $('#signout').addEventListener('click', async () => {
      Playback.beginPlaybackIntent();
      for (const closing of Shell.run('signing-out')) {
        try {
          await closing;
        } catch {
          // A movie that fails to close must not keep the library signed in.
        }
      }
      try {
        await post('/api/logout');
      } catch {
        // Signing out locally goes on even when the server cannot be reached.
      }
      audio.pause();
      audio.removeAttribute('src');
      audio.load();
      state.queue = [];
      state.index = -1;
      document.body.classList.remove('has-current-track');
      Artwork.resetArtwork(true);
      state.tracks = [];
      state.total = 0;
      render();
      $('#settings-dialog').close();
      showLogin();
    });

    // The host app reports a lost or blocked connection through this page function.
    window.tamorixReconnectState = function (value) {
      const blocked = Boolean(value && value.blocked);
      setOnline(false);
      $('#connection').textContent = blocked ? 'Connection needs attention' : 'Home library offline';
      $('#source').textContent = blocked ? 'Review Connections in Settings' : 'Reconnecting automatically';
      notice(value && value.message ? String(value.message) : '');
    };

    window.addEventListener('online', () => {
      if (state.view !== 'downloads') load();
    });
    window.addEventListener('offline', () => setOnline(false));
  }

  // ==== Player core: installed app ====
  {
    // Inside the host app the page is never installed, so no worker is registered.
    if (window.__TAMORIX_BROWSER__ !== true && 'serviceWorker' in navigator) {
      navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(() => {});
    }
  }

  // ==== Offline song store ====
  // Downloaded songs live whole in IndexedDB: the Track record as the server sent
  // it, the stored audio file, its artwork and the time of saving. The database
  // is opened once, here at start-up, and shared by every transaction.
  const Offline = (() => {
    const { $, current, notice } = Core;
    const { load, state } = Shell;

    const OFFLINE_DATABASE = 'vorlin-offline';
    const OFFLINE_STORE = 'tracks';
    const MAX_ARTWORK_BYTES = 10 * 1024 * 1024;

    const offlineDatabase = new Promise((resolve, reject) => {
      if (typeof indexedDB === 'undefined') {
        reject(new Error('Storage operation cancelled.'));
        return;
      }
      const request = indexedDB.open(OFFLINE_DATABASE, 1);
      request.onupgradeneeded = (event) => {
        if (event.oldVersion === 0) request.result.createObjectStore(OFFLINE_STORE, { keyPath: 'id' });
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    // A browser without storage rejects every later use; nobody waits on this one.
    offlineDatabase.catch(() => {});

    // In-flight downloads by track id, so that a second request for the same song
    // joins the running transfer instead of starting another.
    const offlineDownloads = new Map();

    async function storage(mode, operation) {
      const database = await offlineDatabase;
      return new Promise((resolve, reject) => {
        const transaction = database.transaction(OFFLINE_STORE, mode);
        const request = operation(transaction.objectStore(OFFLINE_STORE));
        transaction.oncomplete = () => resolve(request ? request.result : undefined);
        transaction.onerror = () => reject(transaction.error);
        transaction.onabort = () => reject(transaction.error || new Error('Storage operation cancelled.'));
      });
    }

    function saved() {
      return storage('readonly', (store) => store.getAll());
    }

    function savedOne(id) {
      return storage('readonly', (store) => store.get(id));
    }

    async function downloadWork(t, job) {
      if (await savedOne(t.id)) {
        notice(`“${t.title}” is ready offline.`);
        return;
      }
      if (navigator.storage && typeof navigator.storage.estimate === 'function') {
        let estimate = null;
        try {
          estimate = await navigator.storage.estimate();
        } catch {
          estimate = null;
        }
        if (estimate && estimate.quota && t.size > estimate.quota - (estimate.usage || 0)) {
          throw new Error('Not enough storage. Remove a few downloads first.');
        }
      }
      notice(`Saving “${t.title}” for offline listening…`);
      const unreachable = 'Could not download. Reconnect to your library and try again.';
      let response;
      try {
        response = await fetch(`/api/stream/${encodeURIComponent(t.id)}`, { credentials: 'same-origin' });
      } catch {
        throw new Error(unreachable);
      }
      if (!response.ok) throw new Error(unreachable);
      const blob = await TamoCollections.readMedia(response, (progress) => {
        job.last = progress;
        for (const listener of job.listeners) listener(progress);
      });
      let cover = null;
      try {
        const art = await fetch(`/api/art/${encodeURIComponent(t.id)}`, { credentials: 'same-origin' });
        if (art.ok) {
          const image = await art.blob();
          if (image.size <= MAX_ARTWORK_BYTES) cover = image;
        }
      } catch {
        cover = null;
      }
      await storage('readwrite', (store) => store.put({ ...t, blob, cover, savedAt: Date.now() }));
      if (navigator.storage && typeof navigator.storage.persist === 'function') {
        try {
          await navigator.storage.persist();
        } catch {
          // Persistence is a request the browser may refuse; the song is stored either way.
        }
      }
      notice(`“${t.title}” is ready offline.`);
      if (state.view === 'downloads' && (state.workspace || 'player') === 'player') load();
    }

    async function download(track, button) {
      let job = offlineDownloads.get(track.id);
      if (!job) {
        const created = { listeners: new Set(), last: null, promise: null };
        created.promise = downloadWork(track, created).finally(() => {
          if (offlineDownloads.get(track.id) === created) offlineDownloads.delete(track.id);
        });
        offlineDownloads.set(track.id, created);
        job = created;
      }
      const ring = TamoCollections.downloadRing(button, track.title);
      if (button) button.disabled = true;
      job.listeners.add(ring);
      if (job.last) ring(job.last);
      try {
        await job.promise;
      } finally {
        job.listeners.delete(ring);
        ring(null);
        if (button) button.disabled = false;
      }
    }

    $('#download-current').addEventListener('click', () => {
      const t = current();
      if (!t) return;
      download(t, $('#download-current')).catch((error) => notice(error.message));
    });

    $('#clear-downloads').addEventListener('click', async () => {
      if (!window.confirm('Delete all downloaded songs from this device?')) return;
      try {
        await storage('readwrite', (store) => store.clear());
      } catch (error) {
        notice(error.message);
        return;
      }
      notice('Downloads removed from this device.');
      if (state.view === 'downloads') load();
    });

    return Object.freeze({ MAX_ARTWORK_BYTES, download, saved, savedOne, storage });
  })();

  // ==== Artwork loading and cache ====
  // Artwork is loaded lazily (near the viewport), at most four requests at a
  // time with now-playing artwork first, and kept as object URLs within a byte
  // budget. Entries are never evicted: once the budget is full, further images
  // are shown but not kept until the next reset.
  const Artwork = (() => {
    const { state } = Shell;
    const { $, el, setControlIcon } = Core;
    const { MAX_ARTWORK_BYTES, savedOne } = Offline;

    const ARTWORK_CONCURRENCY = 4;
    const ARTWORK_BUDGET_BYTES = 32 * 1024 * 1024;
    const ARTWORK_FRESH_MS = 300000;
    const ARTWORK_RETRY_DELAYS_MS = [1200, 2400];

    const artworkCache = new Map();
    const artworkPending = new Map();
    const artworkQueue = [];
    const artworkObserved = new Set();
    // Per box: its track, whether it loads with priority, its attempt number and
    // the retries spent.
    const artworkBoxes = new WeakMap();
    // Tracks whose cover the server has not got (404): remembered until the
    // library changes (a scan ends), so that no redraw asks for them again, from
    // an album card or a song row alike.
    const artworkMissing = new Set();
    // The images of the cache before the last reset, by track and file version:
    // a new box shows its old image until the new one is there, instead of the
    // placeholder. Revoked after the time an uncached image is kept.
    const artworkEarlier = new Map();
    // The server refused artwork (401): nothing is asked until the next reset,
    // which signing in brings.
    let artworkRefused = false;
    let artworkBytes = 0;
    let artworkRunning = 0;
    let artworkGeneration = 0;

    function artworkSaved() {
      return state.view === 'downloads' || !state.online;
    }

    function artworkVersion(track) {
      return `${track.id}:${track.modified || 0}:${track.size || 0}`;
    }

    function artworkKey(track) {
      return `${artworkVersion(track)}:${artworkSaved() ? 'saved' : 'live'}`;
    }

    // Whether asking the server is pointless until the next reset or scan: the
    // cover is known to be missing, or the page is signed out.
    function artworkSettled(track) {
      return artworkMissing.has(String(track.id)) || artworkRefused || $('#login').open;
    }

    async function storedCover(id) {
      try {
        const record = await savedOne(id);
        return (record && record.cover) || null;
      } catch {
        return null;
      }
    }

    async function artworkImage(track, fromStore) {
      // Covers chosen on this device come first ("album-cover" hooks answer them).
      const key = `album:${JSON.stringify([track.album_artist, track.album])}`;
      for (const lookup of Shell.run('album-cover', key)) {
        try {
          const chosen = await lookup;
          if (chosen) return chosen;
        } catch {
          // A failing lookup of the device's own covers counts as none.
        }
      }
      if (fromStore) {
        const cover = await storedCover(track.id);
        if (cover) return cover;
      }
      if (!artworkSettled(track)) {
        try {
          const response = await fetch(`/api/art/${encodeURIComponent(track.id)}`, {
            credentials: 'same-origin',
            cache: 'no-store',
          });
          if (response.ok) return await response.blob();
          if (response.status === 404) artworkMissing.add(String(track.id));
          if (response.status === 401) artworkRefused = true;
        } catch {
          // Falls back to the stored cover below.
        }
      }
      return fromStore ? null : storedCover(track.id);
    }

    async function artworkJob(track, key, generation, fromStore) {
      try {
        const image = await artworkImage(track, fromStore);
        if (!image) throw new Error('Artwork unavailable');
        if (image.size > MAX_ARTWORK_BYTES) throw new Error('Artwork too large');
        const url = URL.createObjectURL(image);
        const previous = artworkCache.get(key);
        const bytes = artworkBytes - (previous ? previous.size : 0) + image.size;
        if (generation === artworkGeneration && bytes <= ARTWORK_BUDGET_BYTES) {
          if (previous) URL.revokeObjectURL(previous.url);
          artworkCache.set(key, { url, size: image.size, created: Date.now() });
          artworkBytes = bytes;
        } else {
          // Not kept: an image already showing this URL keeps working meanwhile.
          setTimeout(() => URL.revokeObjectURL(url), ARTWORK_FRESH_MS);
        }
        return url;
      } finally {
        if (generation === artworkGeneration) artworkPending.delete(key);
      }
    }

    function startArtworkJobs() {
      while (artworkRunning < ARTWORK_CONCURRENCY && artworkQueue.length) {
        const job = artworkQueue.shift();
        artworkRunning += 1;
        job().finally(() => {
          artworkRunning -= 1;
          startArtworkJobs();
        });
      }
    }

    function fetchArt(track, priority) {
      const key = artworkKey(track);
      const cached = artworkCache.get(key);
      if (cached && Date.now() - cached.created < ARTWORK_FRESH_MS) return Promise.resolve(cached.url);
      const pending = artworkPending.get(key);
      if (pending) return pending;
      const generation = artworkGeneration;
      const fromStore = artworkSaved();
      const promise = new Promise((resolve, reject) => {
        const job = () => artworkJob(track, key, generation, fromStore).then(resolve, reject);
        if (priority) artworkQueue.unshift(job);
        else artworkQueue.push(job);
      });
      artworkPending.set(key, promise);
      startArtworkJobs();
      return promise;
    }

    function retryArtworkBox(box, info) {
      if (info.retries >= ARTWORK_RETRY_DELAYS_MS.length || !box.isConnected) return;
      const delay = ARTWORK_RETRY_DELAYS_MS[info.retries];
      info.retries += 1;
      setTimeout(() => {
        if (box.isConnected) loadArtworkBox(box);
      }, delay);
    }

    async function loadArtworkBox(box) {
      const info = artworkBoxes.get(box);
      if (!info) return;
      info.attempt += 1;
      const attempt = info.attempt;
      const generation = artworkGeneration;
      let url;
      try {
        url = await fetchArt(info.track, info.priority);
      } catch {
        if (attempt === info.attempt && box.isConnected && !artworkSettled(info.track)) retryArtworkBox(box, info);
        return;
      }
      if (attempt !== info.attempt || !box.isConnected) return;
      if (generation !== artworkGeneration) {
        loadArtworkBox(box);
        return;
      }
      const image = box.querySelector('img');
      if (image.getAttribute('src') !== url) image.src = url;
      if (image.complete && image.naturalWidth > 0) image.classList.add('art-ready');
    }

    const artworkObserver = typeof IntersectionObserver === 'function'
      ? new IntersectionObserver((entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          artworkObserver.unobserve(entry.target);
          artworkObserved.delete(entry.target);
          loadArtworkBox(entry.target);
        }
      }, { rootMargin: '200px' })
      : null;

    function artwork(track, className) {
      const box = el('div', className);
      box.dataset.artwork = track.id;
      setControlIcon(box, 'music');
      const image = document.createElement('img');
      image.alt = '';
      image.decoding = 'async';
      box.append(image);
      const priority = className === 'mini-art';
      const info = { track, priority, attempt: 0, retries: 0 };
      artworkBoxes.set(box, info);
      image.addEventListener('load', () => image.classList.add('art-ready'));
      image.addEventListener('error', () => {
        image.classList.remove('art-ready');
        if (image.getAttribute('src')) retryArtworkBox(box, info);
      });
      // A cover already loaded shows at once, also in the boxes of a redraw.
      const shown = artworkCache.get(artworkKey(track)) || artworkEarlier.get(artworkVersion(track));
      if (shown) image.src = shown.url;
      if (priority || !artworkObserver) {
        queueMicrotask(() => loadArtworkBox(box));
      } else {
        artworkObserved.add(box);
        artworkObserver.observe(box);
      }
      return box;
    }

    function pruneArtworkObservers() {
      for (const box of artworkObserved) {
        if (box.isConnected) continue;
        artworkObserver.unobserve(box);
        artworkObserved.delete(box);
      }
    }

    // `forget` (at sign-out) revokes every image at once instead of keeping the
    // shown ones for the boxes of the next redraw.
    function resetArtwork(forget = false) {
      artworkGeneration += 1;
      artworkRefused = false;
      if (forget) {
        for (const entry of [...artworkCache.values(), ...artworkEarlier.values()]) URL.revokeObjectURL(entry.url);
        artworkEarlier.clear();
      } else {
        for (const [key, entry] of artworkCache) {
          const version = key.slice(0, key.lastIndexOf(':'));
          artworkEarlier.set(version, entry);
          setTimeout(() => {
            URL.revokeObjectURL(entry.url);
            if (artworkEarlier.get(version) === entry) artworkEarlier.delete(version);
          }, ARTWORK_FRESH_MS);
        }
      }
      artworkCache.clear();
      artworkPending.clear();
      artworkBytes = 0;
      // Every box reloads, far ones included; the job limit bounds the requests.
      for (const box of document.querySelectorAll('[data-artwork]')) {
        if (artworkObserved.delete(box)) artworkObserver.unobserve(box);
        loadArtworkBox(box);
      }
    }

    return Object.freeze({
      artwork, artworkBoxes, get artworkBytes() { return artworkBytes; }, artworkCache, artworkMissing, artworkQueue,
      fetchArt, pruneArtworkObservers, resetArtwork,
    });
  })();

  // ==== Library views ====
  // Three collections (all music, favourites, songs on this device) in two
  // displays (album cards, song rows): the shell's "music" view.
  const Library = (() => {
    const { $, current, el, notice, setControlIcon, time } = Core;
    const { display, load, render, setView, showLogin, state } = Shell;
    const { download, saved, savedOne, storage } = Offline;
    const { OFFLINE_NOTICE, api, post } = Api;
    const { setOnline } = Connection;
    const { artwork, pruneArtworkObservers } = Artwork;

    let searchTimer = null;

    // Loads the list for the search text once typing has paused for `delay` ms.
    function searchSoon(delay) {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => load(), delay);
    }

    function cancelSearch() {
      clearTimeout(searchTimer);
    }
    const countFormat = new Intl.NumberFormat();

    function plural(count, one, many) {
      return `${countFormat.format(count)} ${count === 1 ? one : many}`;
    }

    function wholeAlbumView() {
      return (state.workspace || 'player') === 'player' && state.view === 'library' && state.display === 'albums';
    }

    // The server's album catalogue, when the whole-album view uses it.
    function albumCatalogue() {
      const catalog = state.albumCatalog;
      return wholeAlbumView() && catalog && catalog.supported !== false ? catalog : null;
    }

    function searchText() {
      return $('#search').value;
    }

    function trackListPath(query, offset) {
      return `/api/tracks?q=${encodeURIComponent(query)}&offset=${offset}${state.view === 'favorites' ? '&favorite=true' : ''}`;
    }

    async function loadMusic(append) {
      state.loadVersion += 1;
      const version = state.loadVersion;
      // Only a failed request means the library is out of reach; drawing the answer
      // is outside this try, so that a fault of the page never shows as offline.
      try {
        if (state.view === 'downloads') {
          const needle = searchText().toLocaleLowerCase();
          const tracks = (await saved())
            .filter((t) => `${t.title} ${t.artist} ${t.album}`.toLocaleLowerCase().includes(needle))
            .map(({ blob, cover, ...track }) => track);
          if (version !== state.loadVersion) return;
          state.tracks = tracks;
          state.total = tracks.length;
        } else {
          const answer = await api(trackListPath(searchText(), append ? state.tracks.length : 0));
          setOnline(true);
          if (version !== state.loadVersion) return;
          state.tracks = append ? state.tracks.concat(answer.tracks) : answer.tracks;
          state.total = answer.total;
          if ($('#notice').textContent === OFFLINE_NOTICE) notice('');
        }
      } catch (error) {
        if (version !== state.loadVersion) return;
        setOnline(false);
        if (error.status === 401) showLogin();
        else notice(OFFLINE_NOTICE);
        return;
      }
      render();
    }

    // The album cards are grouped by /collection-ui.js, a later script that the
    // first library answer can overtake. Until it has run the album display waits;
    // that script loads the view again once it is in place.
    function collectionsReady() {
      return typeof TamoCollections === 'object' && TamoCollections !== null;
    }

    function albumRecords() {
      const catalog = albumCatalogue();
      if (catalog) return catalog.items.map(TamoCollections.albumRecord);
      if (wholeAlbumView()) return TamoCollections.groupAlbums(state.tracks, state.albumSort || 'title');
      const seen = new Set();
      return state.tracks.filter((t) => {
        const key = JSON.stringify([t.album_artist, t.album]);
        if (seen.has(key)) return false;
        seen.add(key);
        return true;
      });
    }

    function metadataHint(track) {
      return ['folder', 'filename', 'mixed'].includes(track.metadata_source)
        ? ' Some details come from local folder or file names.'
        : '';
    }

    function actionButton(className, icon, label) {
      const button = el('button', className);
      button.type = 'button';
      setControlIcon(button, icon);
      button.setAttribute('aria-label', label);
      return button;
    }

    function trackRow(track, position) {
      const row = el('div', 'track');
      const playing = current();
      if (playing && playing.id === track.id) row.classList.add('current');

      const main = el('button', 'track-main');
      main.type = 'button';
      main.title = `Play ${track.title}${metadataHint(track)}`;
      const text = el('div', 'track-text');
      text.append(el('strong', null, track.title), el('small', null, `${track.artist} · ${track.album}`));
      main.append(artwork(track, 'track-art mini-art'), text);
      main.addEventListener('click', () => {
        if (position === undefined || position === null) Playback.playTracks([track]);
        else Playback.playAt(position, false, Playback.beginPlaybackIntent());
      });

      const favorite = actionButton('action', 'heart', `Favorite ${track.title}`);
      favorite.classList.toggle('is-favorite', Boolean(track.favorite));
      favorite.addEventListener('click', () => toggleFavorite(track));

      let keep;
      if (state.view === 'downloads') {
        keep = actionButton('action', 'close', `Remove download ${track.title}`);
        keep.addEventListener('click', async () => {
          try {
            await storage('readwrite', (store) => store.delete(track.id));
          } catch (error) {
            notice(error.message);
            return;
          }
          load();
        });
      } else {
        keep = actionButton('action', 'download', `Download ${track.title}`);
        keep.addEventListener('click', () => download(track, keep).catch((error) => notice(error.message)));
      }

      row.append(main, el('span', 'format', track.format), el('span', 'time', time(track.duration)), favorite, keep);
      return row;
    }

    function albumCard(record) {
      const card = el('article', 'album');
      const open = el('button', 'album-open');
      open.type = 'button';
      const openLabel = `Open ${record.album} by ${record.album_artist}`;
      open.title = openLabel;
      open.setAttribute('aria-label', openLabel);
      open.append(artwork(record, 'cover'), el('strong', null, record.album), el('small', null, record.album_artist));
      if (Number.isInteger(record.track_count)) {
        open.append(el('small', 'album-song-count', `${record.track_count} ${record.track_count === 1 ? 'song' : 'songs'}`));
      }
      const play = actionButton('album-play-key overlay', 'play', `Play album ${record.album} by ${record.album_artist}`);
      play.title = 'Play album';
      const start = async () => {
        if (play.disabled) return;
        const intent = Playback.beginPlaybackIntent();
        play.disabled = true;
        play.setAttribute('aria-busy', 'true');
        try {
          const tracks = await albumTracks(record);
          await Playback.playTracks(tracks, intent);
        } catch (error) {
          if (Playback.isPlaybackIntent(intent)) notice(error.message);
        } finally {
          play.disabled = false;
          play.removeAttribute('aria-busy');
        }
      };
      open.addEventListener('click', start);
      play.addEventListener('click', start);
      card.append(open, play);
      return card;
    }

    function sameAlbum(track, record) {
      return track.album === record.album && track.album_artist === record.album_artist;
    }

    async function albumTracks(record) {
      if (state.view === 'downloads') return state.tracks.filter((t) => sameAlbum(t, record));
      if (record.album_id !== undefined && record.album_id !== null) {
        try {
          const answer = await api(`/api/albums/${encodeURIComponent(record.album_id)}/tracks`);
          if (!answer || !Array.isArray(answer.tracks)) {
            throw Object.assign(new Error('Album browsing is unavailable on this host.'), { albumUnsupported: true });
          }
          return answer.tracks;
        } catch (error) {
          if (!TamoCollections.albumEndpointUnsupported(error)) throw error;
        }
      }
      // Older servers: page through the song search for the album title.
      const found = [];
      let offset = 0;
      for (;;) {
        const answer = await api(trackListPath(record.album || '', offset));
        const page = Array.isArray(answer.tracks) ? answer.tracks : [];
        if (!page.length) break;
        found.push(...page.filter((t) => sameAlbum(t, record)));
        offset += page.length;
        if (offset >= answer.total) break;
      }
      return found.sort((a, b) => (a.disc || 0) - (b.disc || 0) || (a.track_no || 0) - (b.track_no || 0));
    }

    // The album cards on screen and the keys of the records they show. A render
    // whose records begin with the same albums keeps those cards and appends only
    // the new ones, so that a further page costs the same however long the list.
    let shownAlbumKeys = [];

    function albumCardKey(record) {
      return JSON.stringify([record.album_id, record.id, record.album_artist, record.album, record.track_count]);
    }

    function drawAlbumCards(albums, records) {
      const keys = records.map(albumCardKey);
      const kept = albums.children.length === shownAlbumKeys.length && keys.length >= shownAlbumKeys.length
        && shownAlbumKeys.every((key, position) => key === keys[position]);
      if (!kept) albums.replaceChildren();
      albums.append(...records.slice(kept ? shownAlbumKeys.length : 0).map(albumCard));
      shownAlbumKeys = keys;
    }

    // A long song list keeps only the rows near the viewport in the page: two
    // spacers stand for the rows above and below, so the list has its full height
    // and the scroll bar its meaning, and the drawn window follows scrolling and
    // resizing. Rows are all one height; it is measured on the rows drawn and the
    // first guess is corrected at once. Typing, paging and redraws then cost the
    // same however long the list is.
    const songRowGuessPx = 67;
    const songList = {
      tracks: [], first: 0, last: 0, rows: [], rowPx: songRowGuessPx, top: null, bottom: null,
    };

    function clampIndex(value, low, high) {
      return Math.min(high, Math.max(low, value));
    }

    // Draws the rows of [first, last) of the list, keeping the rows already drawn
    // for positions in both the old and the new window.
    function moveSongWindow(first, last) {
      const list = songList;
      const kept = [];
      for (const [offset, row] of list.rows.entries()) {
        const position = list.first + offset;
        if (position >= first && position < last) kept.push(row);
        else row.remove();
      }
      const keptFirst = kept.length ? Math.max(first, list.first) : last;
      const keptLast = kept.length ? keptFirst + kept.length : last;
      const leading = list.tracks.slice(first, keptFirst).map((track) => trackRow(track));
      const trailing = list.tracks.slice(keptLast, last).map((track) => trackRow(track));
      list.top.after(...leading);
      list.bottom.before(...trailing);
      list.rows = leading.concat(kept, trailing);
      list.first = first;
      list.last = last;
      list.top.style.height = `${first * list.rowPx}px`;
      list.bottom.style.height = `${(list.tracks.length - last) * list.rowPx}px`;
    }

    // The rows from a screen above the viewport to a screen below it; a hidden
    // list has its first screens drawn.
    function songWindow(songs) {
      const count = songList.tracks.length;
      const screen = window.innerHeight || 900;
      const top = songs.hidden ? 0 : songs.getBoundingClientRect().top;
      const first = clampIndex(Math.floor((-top - screen) / songList.rowPx), 0, count);
      const last = clampIndex(Math.ceil((2 * screen - top) / songList.rowPx), first, count);
      return [first, last];
    }

    function placeSongWindow() {
      const songs = $('#songs');
      if (!songList.top || !songList.top.isConnected) return;
      // A hidden list keeps its window until it is shown and drawn again.
      if (songs.hidden && songList.last > 0) return;
      for (let attempt = 0; attempt < 2; attempt += 1) {
        const [first, last] = songWindow(songs);
        if (first !== songList.first || last !== songList.last) moveSongWindow(first, last);
        if (songs.hidden || songList.rows.length < 2) return;
        // The window was placed with the known row height; when the rows drawn
        // measure otherwise, the spacers and the window are placed again.
        const rows = songList.rows;
        const measured = (rows[rows.length - 1].getBoundingClientRect().bottom - rows[0].getBoundingClientRect().top)
          / rows.length;
        if (!(measured > 0) || Math.abs(measured - songList.rowPx) < 0.01) return;
        songList.rowPx = measured;
        songList.top.style.height = `${songList.first * measured}px`;
        songList.bottom.style.height = `${(songList.tracks.length - songList.last) * measured}px`;
      }
    }

    function drawSongList(songs, tracks) {
      const top = el('div', 'song-spacer');
      const bottom = el('div', 'song-spacer');
      top.setAttribute('aria-hidden', 'true');
      bottom.setAttribute('aria-hidden', 'true');
      // The list has its whole height before anything reads the layout, so that
      // the page keeps its scroll position through a redraw.
      bottom.style.height = `${tracks.length * songList.rowPx}px`;
      songs.replaceChildren(top, bottom);
      Object.assign(songList, { tracks, first: 0, last: 0, rows: [], top, bottom });
      placeSongWindow();
    }

    function clearSongList(songs) {
      songs.replaceChildren();
      Object.assign(songList, { tracks: [], first: 0, last: 0, rows: [], top: null, bottom: null });
    }

    window.addEventListener('scroll', placeSongWindow, { passive: true });
    window.addEventListener('resize', placeSongWindow);

    function renderMusic() {
      pruneArtworkObservers();
      if (state.display === 'albums' && wholeAlbumView() && !collectionsReady()) {
        $('#count').textContent = 'Opening your records…';
        $('#empty').hidden = true;
        return;
      }
      const catalog = albumCatalogue();
      const albums = $('#albums');
      const songs = $('#songs');
      const showAlbums = state.display === 'albums';
      clearSongList(songs);
      albums.hidden = !showAlbums;
      songs.hidden = state.display !== 'songs';

      const records = showAlbums ? albumRecords() : null;
      const shown = showAlbums ? records.length : state.tracks.length;
      $('#empty').hidden = !(shown === 0 && !(catalog && (catalog.loading || catalog.error)));

      const songCount = plural(state.total, 'song', 'songs');
      let count;
      if (catalog) {
        count = catalog.loading && !catalog.items.length
          ? 'Opening your records…'
          : `${plural(catalog.total, 'album', 'albums')} · your collection`;
      } else if (wholeAlbumView()) {
        count = `${plural(records.length, 'album', 'albums')} loaded · ${songCount}`;
      } else {
        count = `${songCount} · ${state.view === 'downloads' ? 'on this device' : 'your collection'}`;
      }
      $('#count').textContent = count;

      $('#more').hidden = catalog
        ? catalog.items.length >= catalog.total
        : state.view === 'downloads' || state.tracks.length >= state.total;

      // Only the visible display is drawn; switching the display redraws.
      if (showAlbums) {
        drawAlbumCards(albums, records);
      } else {
        albums.replaceChildren();
        shownAlbumKeys = [];
        drawSongList(songs, state.tracks);
      }

      Playback.renderQueue();

      const titles = { favorites: 'On repeat, for a reason.', downloads: 'A little closer, offline.' };
      $('#section-title').textContent = titles[state.view] || 'Your collection';

      if (shown === 0) {
        let heading = 'Good music starts at home.';
        let text = 'Add a music folder from the Mac app’s File → Library settings section. Your files stay on your drives.';
        if (state.view === 'downloads') {
          heading = 'Take a few favorites with you.';
          text = 'Use the download arrow beside a song. It will be stored on this device.';
        } else if (searchText()) {
          heading = 'Nothing here just yet.';
          text = 'Try a different artist, album, or song.';
        }
        $('#empty h3').textContent = heading;
        $('#empty p').textContent = text;
      }
    }

    function enterMusic() {
      document.body.classList.remove('browsing-movies');
      $('#heading').textContent = 'Make yourself at home.';
      $('#description').textContent = 'The records you return to. The songs you know by heart.';
      $('#search').placeholder = 'Search artists, albums, songs';
      $('#shuffle').hidden = false;
    }

    Shell.view('music', { load: loadMusic, render: renderMusic, enter: enterMusic });

    function showNowFavorite() {
      const t = current();
      const button = $('#now-favorite');
      setControlIcon(button, 'heart');
      button.classList.toggle('is-favorite', Boolean(t && t.favorite));
    }

    async function toggleFavorite(track) {
      const value = !track.favorite;
      try {
        await post(`/api/tracks/${encodeURIComponent(track.id)}/favorite`, { favorite: value });
      } catch (error) {
        notice(error.message);
        return;
      }
      track.favorite = value;
      for (const t of state.tracks) if (t.id === track.id) t.favorite = value;
      for (const t of state.queue) if (t.id === track.id) t.favorite = value;
      try {
        const stored = await savedOne(track.id);
        if (stored) {
          stored.favorite = value;
          await storage('readwrite', (store) => store.put(stored));
        }
      } catch {
        // The server holds the favourite; a stale flag on the device copy is harmless.
      }
      showNowFavorite();
      if (state.view === 'favorites') load();
      else render();
    }

    for (const element of document.querySelectorAll('[data-view]')) {
      element.addEventListener('click', () => setView(element.dataset.view));
    }
    $('#albums-view').addEventListener('click', () => display('albums'));
    $('#songs-view').addEventListener('click', () => display('songs'));
    $('#now-favorite').addEventListener('click', () => {
      const t = current();
      if (t) toggleFavorite(t);
    });
    // Later scripts replace these two handlers, so they are handler properties.
    // Typing runs the "search-typed" hooks, each of which takes the keystrokes
    // of its own views; with none registered the list reloads once typing pauses.
    $('#search').addEventListener('input', () => {
      if (!Shell.run('search-typed').length) searchSoon(200);
    });
    // The More line loads the next page when pressed, unless a paging layer
    // fetches the pages by itself.
    $('#more').addEventListener('click', () => {
      if (!Shell.paged()) load(true);
    });

    $('.search kbd').textContent = /Mac|iPhone|iPad/.test(navigator.platform || '') ? '⌘ K' : 'Ctrl K';
    document.addEventListener('keydown', (event) => {
      if ((event.metaKey || event.ctrlKey) && String(event.key).toLowerCase() === 'k') {
        event.preventDefault();
        $('#search').focus();
      }
    });

    return Object.freeze({
      albumRecords, albumTracks, cancelSearch, collectionsReady, countFormat, metadataHint, plural, searchSoon,
      searchText, showNowFavorite, trackListPath, trackRow, wholeAlbumView,
    });
  })();

  // ==== Playback and queue ====
  // A track becomes current only when its start commits; the play version and
  // the playback intent make the last explicit choice win over slower starts and
  // over automatic advances.
  const Playback = (() => {
    const { $, audio, clearPlayerNotice, current, el, hostHandler, notice, playerNotice, setControlIcon, time } = Core;
    const { state } = Shell;
    const { artwork, pruneArtworkObservers } = Artwork;
    const { searchText, showNowFavorite, trackListPath, trackRow } = Library;
    const { savedOne } = Offline;
    const { api, post } = Api;

    function beginPlaybackIntent() {
      state.playbackIntent = (state.playbackIntent || 0) + 1;
      return state.playbackIntent;
    }

    function isPlaybackIntent(intent) {
      return intent === state.playbackIntent;
    }

    function hasIntent(intent) {
      return intent !== undefined && intent !== null;
    }

    async function playTracks(tracks, intent) {
      const chosen = hasIntent(intent) ? intent : beginPlaybackIntent();
      if (!isPlaybackIntent(chosen)) return;
      if (!tracks || !tracks.length) {
        notice('Add music to your library first.');
        return;
      }
      await playAt(0, false, chosen, tracks.slice());
    }

    function qualityText(t) {
      if (state.objectURL) return `${t.format} · DOWNLOADED`;
      return state.quality === 'mobile' ? 'AAC · Data saver' : `${t.format} · Source quality`;
    }

    function showNowPlaying(t) {
      $('#now-title').textContent = t.title;
      $('#now-artist').textContent = `${t.artist} · ${t.album}`;
      const art = artwork(t, 'mini-art');
      art.id = 'now-art';
      $('#now-art').replaceWith(art);
      $('#now-favorite').disabled = false;
      showNowFavorite();
    }

    function showMediaMetadata(t) {
      if (!('mediaSession' in navigator) || typeof MediaMetadata !== 'function') return;
      try {
        navigator.mediaSession.metadata = new MediaMetadata({
          title: t.title,
          artist: t.artist,
          album: t.album,
          artwork: [{ src: new URL(`/api/art/${encodeURIComponent(t.id)}`, location.href).href }],
        });
      } catch {
        // Media Session is an extra; playback goes on without it.
      }
    }

    async function playAt(index, transition, intent, queue) {
      const list = queue || state.queue;
      if (!Number.isInteger(index) || index < 0 || index >= list.length) return;
      const t = list[index];
      state.playVersion = (state.playVersion || 0) + 1;
      const version = state.playVersion;
      const active = () => version === state.playVersion && (!hasIntent(intent) || isPlaybackIntent(intent));
      try {
        if (!transition) audio.pause();
        let stored = null;
        try {
          stored = await savedOne(t.id);
        } catch {
          stored = null;
        }
        if (!active()) return;
        const objectURL = stored && stored.blob ? URL.createObjectURL(stored.blob) : null;
        const source = objectURL
          || `/api/stream/${encodeURIComponent(t.id)}?quality=${encodeURIComponent(state.quality)}`;
        if (transition) {
          const started = await audio.transitionTo(source, audio.settings().crossfade);
          if (started === false || !active()) return;
        } else {
          // The engine owns the object URL from here and revokes it on release.
          audio.src = source;
        }

        state.queue = list;
        state.index = index;
        state.objectURL = objectURL;
        document.body.classList.add('has-current-track');
        $('#quality').textContent = qualityText(t);
        showNowPlaying(t);
        showMediaMetadata(t);

        // The sound may belong to the host app or to a speaker (sound output).
        if (state.nativePending) {
          state.nativePending = null;
          if (typeof Output.nativeAudioCommand === 'function') Output.nativeAudioCommand('stop');
        }
        if (state.nativeAudio || state.nativePreferred) {
          state.nativeAudio = true;
          if (typeof Output.nativeAudioCommand === 'function') Output.nativeAudioCommand('load', t);
          renderQueue();
          return;
        }
        if (state.heos) {
          if (typeof Output.sendHeos === 'function') await Output.sendHeos(t);
          return;
        }

        if (transition) audio.dispatchEvent(new Event('trackchange'));
        else await audio.play();
        renderQueue();
      } catch (error) {
        if (!active() || (error && error.name === 'AbortError')) return;
        playerNotice(`Unable to play ${t.title}. ${error && error.message ? error.message : ''}`);
      }
    }

    function advanceQueue(intent) {
      if (state.index + 1 < state.queue.length) return playAt(state.index + 1, false, intent);
      if (state.repeat === 'all' && state.queue.length) return playAt(0, false, intent);
      return Promise.resolve();
    }

    async function shuffleCollection() {
      const intent = beginPlaybackIntent();
      try {
        const list = state.tracks.slice();
        if (state.view !== 'downloads') {
          const query = searchText();
          while (list.length < state.total) {
            const answer = await api(trackListPath(query, list.length));
            if (!isPlaybackIntent(intent)) return;
            if (!Array.isArray(answer.tracks) || !answer.tracks.length) break;
            list.push(...answer.tracks);
          }
        }
        for (let position = list.length - 1; position > 0; position -= 1) {
          const other = Math.floor(Math.random() * (position + 1));
          [list[position], list[other]] = [list[other], list[position]];
        }
        await playTracks(list, intent);
      } catch (error) {
        if (isPlaybackIntent(intent)) notice(error.message);
      }
    }

    function playAudio() {
      return audio.play().catch((error) => {
        if (error && error.name !== 'AbortError') notice(error.message);
      });
    }

    function nativeCommand(action, value) {
      if (typeof Output.nativeAudioCommand === 'function') Output.nativeAudioCommand(action, value);
    }

    function speakerControl(action) {
      if (typeof Output.controlHeos === 'function') return Output.controlHeos(action);
      return Promise.resolve();
    }

    $('#play').addEventListener('click', async () => {
      beginPlaybackIntent();
      const t = current();
      if (!t) {
        playTracks(state.tracks, state.playbackIntent);
        return;
      }
      if (state.nativeAudio) {
        nativeCommand(state.nativePlaying ? 'pause' : 'play');
        return;
      }
      if (state.heos) {
        try {
          if (state.heosStopped && typeof Output.sendHeos === 'function') await Output.sendHeos(t);
          else await speakerControl(state.heosPaused ? 'play' : 'pause');
        } catch (error) {
          notice(error.message);
        }
        return;
      }
      if (audio.paused) playAudio();
      else audio.pause();
    });

    $('#next').addEventListener('click', () => advanceQueue(beginPlaybackIntent()));

    $('#previous').addEventListener('click', () => {
      const intent = beginPlaybackIntent();
      if (!state.heos && audio.currentTime > 3) {
        audio.currentTime = 0;
        return;
      }
      playAt(Math.max(0, state.index - 1), false, intent);
    });

    // Media element events. While the sound is elsewhere, the page's own
    // element pausing (as it does at a hand-over) says nothing about the play
    // key: the speaker or host reports that.
    audio.onplay = () => {
      if (state.heos || state.nativeAudio) return;
      setControlIcon($('#play'), 'pause');
      $('#play').setAttribute('aria-label', 'Pause');
    };
    audio.onpause = () => {
      if (state.heos || state.nativeAudio) return;
      setControlIcon($('#play'), 'play');
      $('#play').setAttribute('aria-label', 'Play');
    };
    // A running crossfade has started the next song already.
    audio.onended = () => {
      if (state.crossfadePending) return;
      if (state.repeat === 'one') playAt(state.index, false);
      else advanceQueue();
    };
    audio.onerror = () => {
      const error = audio.error;
      if (!error || !error.code || error.code === 1) return;
      if (error.code === 2 && hostHandler('tamorixReconnect')) {
        if (typeof window.tamorixConnectionChanging === 'function') window.tamorixConnectionChanging();
        if (typeof window.tamorixRequestReconnect === 'function') window.tamorixRequestReconnect();
        playerNotice('Reconnecting to your library…');
        return;
      }
      const messages = {
        2: 'The audio stream was interrupted. Try again when your library reconnects.',
        3: 'This file’s audio could not be decoded. Try another recording or check the original file.',
      };
      playerNotice(messages[error.code] || 'This audio format could not be played on this device.');
    };
    audio.onwaiting = () => {
      if (current()) $('#quality').textContent = 'BUFFERING…';
    };
    audio.onplaying = () => {
      clearPlayerNotice();
      const t = current();
      if (t) $('#quality').textContent = qualityText(t);
    };
    audio.ontimeupdate = () => {
      if (state.heos || state.nativeAudio) return;
      const t = current();
      const duration = Number.isFinite(audio.duration) && audio.duration > 0 ? audio.duration : t && t.duration;
      $('#elapsed').textContent = time(audio.currentTime);
      $('#duration').textContent = time(duration);
      $('#seek').value = duration > 0 ? String(Math.round((audio.currentTime / duration) * 1000)) : '0';
    };

    $('#seek').addEventListener('input', () => {
      beginPlaybackIntent();
      const fraction = Number($('#seek').value) / 1000;
      if (state.nativeAudio) {
        nativeCommand('seek', fraction * (state.nativeDuration || 0));
        return;
      }
      if (!state.heos && Number.isFinite(audio.duration) && audio.duration > 0) {
        audio.currentTime = fraction * audio.duration;
      }
    });

    audio.volume = 0.8;
    let speakerVolumeTimer = null;
    $('#volume').addEventListener('input', () => {
      const value = Number($('#volume').value);
      audio.volume = value;
      if (state.nativeAudio) nativeCommand('volume', value);
      if (state.heos) {
        clearTimeout(speakerVolumeTimer);
        speakerVolumeTimer = setTimeout(() => {
          post('/api/heos/control', { pid: state.heos.pid, action: 'volume', level: Math.round(value * 100) })
            .catch((error) => notice(error.message));
        }, 250);
      }
    });

    $('#playback-quality').value = state.quality;
    $('#playback-quality').addEventListener('change', () => {
      state.quality = $('#playback-quality').value;
      // A refused write still leaves the choice in effect for this page.
      Shell.storage.write('vorlin-quality', state.quality);
      notice('Quality applies to the next track. Offline downloads keep the original file.');
    });

    if ('mediaSession' in navigator) {
      const resume = (action) => {
        beginPlaybackIntent();
        if (state.nativeAudio) nativeCommand(action);
        else if (state.heos) speakerControl(action).catch((error) => notice(error.message));
        else if (action === 'play') playAudio();
        else audio.pause();
      };
      const actions = {
        play: () => resume('play'),
        pause: () => resume('pause'),
        previoustrack: () => {
          beginPlaybackIntent();
          $('#previous').click();
        },
        nexttrack: () => {
          beginPlaybackIntent();
          $('#next').click();
        },
        seekto: (details) => {
          beginPlaybackIntent();
          if (!state.heos && details && Number.isFinite(details.seekTime)) audio.currentTime = details.seekTime;
        },
      };
      for (const [action, handler] of Object.entries(actions)) {
        try {
          navigator.mediaSession.setActionHandler(action, handler);
        } catch {
          // The browser does not offer this action.
        }
      }
    }

    function dialogOpen() {
      return Boolean(document.querySelector('dialog[open]'));
    }

    document.addEventListener('keydown', (event) => {
      if (event.code !== 'Space') return;
      const focused = document.activeElement;
      const tag = focused ? focused.tagName : '';
      if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'BUTTON' || dialogOpen()) return;
      event.preventDefault();
      $('#play').click();
    });

    function queueSnapshot(queue, index) {
      const record = index >= 0 && index < queue.length ? queue[index] : null;
      const upcoming = [];
      let seconds = 0;
      let unknown = 0;
      for (let position = Math.max(0, index + 1); position < queue.length; position += 1) {
        const track = queue[position];
        upcoming.push({ track, position });
        if (Number.isFinite(track.duration) && track.duration > 0) seconds += track.duration;
        else unknown += 1;
      }
      return { current: record, upcoming, seconds, unknown };
    }

    function queueSummaryText(snapshot) {
      const count = snapshot.upcoming.length;
      const songs = `${count} ${count === 1 ? 'song' : 'songs'}`;
      if (!count) return songs;
      if (snapshot.unknown === count) return `${songs} · duration unavailable`;
      return `${songs} · ${time(snapshot.seconds)}${snapshot.unknown ? ' + unknown time' : ''}`;
    }

    function renderQueue() {
      const snapshot = queueSnapshot(state.queue, state.index);
      $('#queue-current').hidden = !snapshot.current;
      const record = $('#queue-current-record');
      if (snapshot.current) {
        const t = snapshot.current;
        const text = el('div', 'queue-current-text');
        text.append(el('strong', null, t.title), el('small', null, `${t.artist} · ${t.album}`));
        record.replaceChildren(artwork(t, 'mini-art'), text);
      } else {
        record.replaceChildren();
      }
      const summary = queueSummaryText(snapshot);
      if ($('#queue-summary').textContent !== summary) $('#queue-summary').textContent = summary;

      // The rows are drawn while the panel is open; opening it redraws, so a long
      // shuffled queue costs nothing while the panel is closed.
      const items = $('#queue-items');
      if ($('#queue-panel').hidden) {
        items.replaceChildren();
      } else if (snapshot.upcoming.length) {
        items.replaceChildren(...snapshot.upcoming.map(({ track, position }) => {
          const row = trackRow(track, position);
          if (!(Number.isFinite(track.duration) && track.duration > 0)) {
            const field = row.querySelector('.time');
            field.textContent = '—';
            field.title = 'Duration unavailable';
            field.setAttribute('aria-label', 'Duration unavailable');
          }
          return row;
        }));
      } else {
        const empty = el('div', 'queue-empty');
        const playing = Boolean(snapshot.current);
        empty.append(
          el('h3', null, playing ? 'Nothing else queued.' : 'No songs queued.'),
          el('p', null, playing
            ? 'Choose another album or song whenever you\'re ready.'
            : 'Play an album or song from your collection to start.'));
        items.replaceChildren(empty);
      }
      if (typeof Output.renderQueueOutput === 'function') Output.renderQueueOutput();
      pruneArtworkObservers();
    }

    function setQueueOpen(open, restoreFocus) {
      $('#queue-panel').hidden = !open;
      const toggle = $('#queue');
      toggle.setAttribute('aria-expanded', String(open));
      toggle.setAttribute('aria-controls', 'queue-panel');
      toggle.setAttribute('aria-label', open ? 'Hide queue' : 'Show queue');
      if (open) {
        renderQueue();
        $('#queue-close').focus();
      } else if (restoreFocus) {
        toggle.focus();
      }
    }

    $('#queue').addEventListener('click', () => setQueueOpen($('#queue-panel').hidden, true));
    $('#queue-close').addEventListener('click', () => setQueueOpen(false, true));
    $('#queue-output').addEventListener('click', () => $('#cast').click());
    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || $('#queue-panel').hidden) return;
      if (dialogOpen() || document.querySelector('.themed-select-trigger[aria-expanded="true"]')) return;
      setQueueOpen(false, true);
    });

    return Object.freeze({
      beginPlaybackIntent, isPlaybackIntent, playAt, playTracks, queueSnapshot, queueSummaryText, renderQueue,
      showMediaMetadata, showNowPlaying, shuffleCollection,
    });
  })();

  // ==== Sound output and speakers ====
  // Music plays in the page ("This device"), in the host app that embeds it
  // ("This Mac", which can route to AirPlay) or on a HEOS speaker that the server
  // drives. A hand-over changes the output only after the new place confirmed
  // playback; until then the old place keeps playing.
  const Output = (() => {
    const { $, audio, current, el, hostHandler, notice, setControlIcon, time } = Core;
    const { state } = Shell;
    const { api, post } = Api;
    const { playAt, renderQueue, showMediaMetadata, showNowPlaying } = Playback;

    const HANDOFF_LIMIT_MS = 15000;
    const HANDOFF_POLL_MS = 350;
    const SPEAKER_POLL_MS = 2500;
    const speakerOutput = { players: [], discovered: false, busy: false, pollTimer: null, polling: false };

    function hostPresent() {
      return Boolean(hostHandler('tamorixAudio'));
    }

    function nativeAudioCommand(action, value) {
      const handler = hostHandler('tamorixAudio');
      if (!handler) return;
      const message = { action };
      if (action === 'load' || action === 'prepare') {
        const track = value && value.track ? value.track : value;
        message.track = track && track.id;
        message.title = track && track.title;
        message.format = track && track.format;
        message.showOutput = Boolean(value && value.showOutput === true);
        message.startSeconds = value && Number.isFinite(value.startSeconds) ? value.startSeconds : 0;
        message.paused = Boolean(value && value.paused === true);
      } else if (action === 'handoff') {
        message.value = value && value.value;
        message.paused = Boolean(value && value.paused === true);
      } else if (value !== undefined) {
        message.value = value;
      }
      handler.postMessage(message);
    }

    function outputWireless() {
      if (hostPresent()) return Boolean(state.nativeAudio && state.nativeWireless);
      return audio.webkitCurrentPlaybackTargetIsWireless === true;
    }

    function outputDestination() {
      if (state.heos) return `HEOS · ${state.heos.name}`;
      if (outputWireless()) return 'AirPlay';
      return hostPresent() ? 'This Mac' : 'This device';
    }

    function renderQueueOutput() {
      const destination = outputDestination();
      $('#queue-output-name').textContent = destination;
      const button = $('#queue-output');
      button.setAttribute('aria-label', `Sound output: ${destination}`);
      button.title = `Choose sound output · ${destination}`;
    }

    function setPlayIcon(playing, label) {
      setControlIcon($('#play'), playing ? 'pause' : 'play');
      $('#play').setAttribute('aria-label', label);
    }

    function updateCast() {
      const native = hostPresent();
      const wireless = outputWireless();
      const airplayPossible = native || typeof audio.webkitShowPlaybackTargetPicker === 'function';
      const airplay = $('#airplay-picker');
      airplay.setAttribute('aria-disabled', String(!airplayPossible || Boolean(state.heos)));
      if (state.heos) airplay.dataset.hint = 'Select this device before switching to AirPlay';
      else if (!airplayPossible) airplay.dataset.hint = 'AirPlay is available in Safari or the Mac app';
      else airplay.dataset.hint = 'Choose an AirPlay speaker on this device’s network';
      airplay.setAttribute('aria-pressed', String(wireless && !state.heos));
      $('#output-local-name').textContent = native ? 'This Mac' : 'This device';
      const local = $('#output-local');
      local.setAttribute('aria-pressed', String(!state.heos && !wireless));
      local.dataset.hint = !native && wireless ? 'Choose this device in Apple’s speaker picker'
        : `Play on ${native ? 'this Mac' : 'this device'}`;
      for (const button of document.querySelectorAll('#heos-players .output-choice')) {
        button.setAttribute('aria-pressed', String(Boolean(state.heos) && button.dataset.pid === String(state.heos.pid)));
      }
      let status = '';
      if (state.heos) status = state.heosFeedback || 'Home speaker selected';
      else if (wireless) status = 'AirPlay selected';
      else if (!current()) status = 'Choose a song to send to a speaker.';
      $('#cast-status').textContent = status;
      const cast = $('#cast');
      const active = Boolean(state.heos) || wireless;
      cast.classList.toggle('casting', active);
      cast.setAttribute('aria-pressed', String(active));
      const destination = outputDestination();
      cast.setAttribute('aria-label', `Sound output: ${destination}`);
      cast.title = `Sound output: ${destination}`;
      renderQueueOutput();
    }

    function outputMessage(text) {
      $('#output-message').textContent = text || '';
    }

    function speakerStatus(text) {
      state.heosFeedback = text;
    }

    $('#cast').addEventListener('click', () => {
      outputMessage('');
      updateCast();
      const dialog = $('#cast-dialog');
      if (!dialog.open) dialog.showModal();
      if (!speakerOutput.discovered && !speakerOutput.busy) findHeos();
    });
    $('#cast-close').addEventListener('click', () => $('#cast-dialog').close());
    for (const [toggleId, panelId] of [['#output-help', '#output-help-panel'], ['#heos-manual-toggle', '#heos-manual']]) {
      $(toggleId).addEventListener('click', () => {
        const panel = $(panelId);
        panel.hidden = !panel.hidden;
        $(toggleId).setAttribute('aria-expanded', String(!panel.hidden));
        if (panelId === '#heos-manual' && !panel.hidden) $('#heos-ip').focus();
      });
    }
    $('#cast-dialog').addEventListener('close', () => {
      $('#output-hint').hidden = true;
      for (const [toggleId, panelId] of [['#output-help', '#output-help-panel'], ['#heos-manual-toggle', '#heos-manual']]) {
        $(panelId).hidden = true;
        $(toggleId).setAttribute('aria-expanded', 'false');
      }
    });

    // One shared tooltip for every control of the output dialog that carries a
    // hint: shown on hover with a mouse or pen (after the pointer moved since the
    // last click) and on visible keyboard focus, placed inside the dialog.
    {
      const dialog = $('#cast-dialog');
      const hint = $('#output-hint');
      const HIDE_DELAY_MS = 120;
      let owner = null;
      let hideTimer = null;
      let movedSinceClick = true;

      const cancelHide = () => {
        clearTimeout(hideTimer);
        hideTimer = null;
      };
      const hideHint = () => {
        cancelHide();
        if (owner && owner.getAttribute('aria-describedby') === 'output-hint') owner.removeAttribute('aria-describedby');
        owner = null;
        hint.hidden = true;
      };
      const showHint = (control) => {
        cancelHide();
        if (owner && owner !== control) hideHint();
        owner = control;
        hint.textContent = control.dataset.hint;
        hint.hidden = false;
        control.setAttribute('aria-describedby', 'output-hint');
        const box = dialog.getBoundingClientRect();
        const target = control.getBoundingClientRect();
        const width = hint.offsetWidth;
        const height = hint.offsetHeight;
        // Offsets of an absolutely placed child start inside the dialog's border.
        const originLeft = box.left + dialog.clientLeft;
        const originTop = box.top + dialog.clientTop;
        const left = Math.min(Math.max(12, target.right - originLeft - width), box.width - width - 12);
        let top = target.bottom - originTop + 6;
        if (top + height > box.height - 8) top = Math.max(8, target.top - originTop - 6 - height);
        hint.style.left = `${left}px`;
        hint.style.top = `${top + dialog.scrollTop}px`;
      };
      const hintControl = (node) => (node instanceof Element ? node.closest('[data-hint]') : null);

      dialog.addEventListener('pointermove', () => {
        movedSinceClick = true;
      });
      dialog.addEventListener('pointerover', (event) => {
        const control = hintControl(event.target);
        if (event.target instanceof Element && event.target.closest('#output-hint')) {
          cancelHide();
          return;
        }
        if (!control || !dialog.contains(control) || event.pointerType === 'touch' || !movedSinceClick) return;
        showHint(control);
      });
      dialog.addEventListener('pointerout', (event) => {
        if (!owner) return;
        const into = event.relatedTarget;
        if (into instanceof Node && (owner.contains(into) || hint.contains(into))) return;
        cancelHide();
        hideTimer = setTimeout(hideHint, HIDE_DELAY_MS);
      });
      dialog.addEventListener('focusin', (event) => {
        const control = hintControl(event.target);
        if (control && control.matches(':focus-visible')) showHint(control);
      });
      dialog.addEventListener('focusout', () => {
        if (owner) hideHint();
      });
      dialog.addEventListener('click', () => {
        movedSinceClick = false;
        if (owner) hideHint();
      });
      dialog.addEventListener('scroll', hideHint);
      window.addEventListener('resize', () => {
        if (owner) hideHint();
      });
      // Escape closes only the tooltip while one is shown.
      dialog.addEventListener('keydown', (event) => {
        if (event.key !== 'Escape' || hint.hidden) return;
        event.preventDefault();
        hideHint();
      });
      dialog.addEventListener('cancel', (event) => {
        if (!hint.hidden) {
          event.preventDefault();
          hideHint();
        }
      });
      dialog.addEventListener('close', hideHint);
    }

    async function findHeos(address) {
      if (speakerOutput.busy) return;
      speakerOutput.busy = true;
      $('#heos-status').textContent = 'Finding speakers…';
      outputMessage('');
      $('#heos-discover').disabled = true;
      $('#heos-connect').disabled = true;
      try {
        const answer = await post('/api/heos/discover', address ? { ip: address } : {});
        speakerOutput.players = Array.isArray(answer.players) ? answer.players : [];
        speakerOutput.discovered = true;
        renderOutputPlayers();
        let text = '';
        if (!speakerOutput.players.length) {
          text = state.heos ? 'No other speakers found. Refresh or add an address.'
            : 'No home speakers found. Refresh or add an address.';
        }
        $('#heos-status').textContent = text;
        if (address && speakerOutput.players.length) {
          $('#heos-manual').hidden = true;
          $('#heos-manual-toggle').setAttribute('aria-expanded', 'false');
          $('#heos-manual-toggle').focus();
        }
      } catch (error) {
        $('#heos-status').textContent = '';
        outputMessage(`Couldn’t find speakers. ${error.message}`);
      } finally {
        speakerOutput.busy = false;
        $('#heos-discover').disabled = false;
        $('#heos-connect').disabled = false;
      }
    }

    $('#heos-discover').addEventListener('click', () => findHeos());
    $('#heos-manual').addEventListener('submit', (event) => {
      event.preventDefault();
      findHeos($('#heos-ip').value.trim());
    });

    function renderOutputPlayers() {
      const players = speakerOutput.players.slice();
      if (state.heos && !players.some((player) => String(player.pid) === String(state.heos.pid))) players.unshift(state.heos);
      $('#heos-players').replaceChildren(...players.map((player) => {
        const button = el('button', 'output-choice');
        button.type = 'button';
        button.dataset.pid = String(player.pid);
        button.dataset.hint = player.model ? `${player.name} · ${player.model}` : player.name;
        setControlIcon(button, 'speaker');
        const check = el('span');
        setControlIcon(check, 'check');
        button.append(el('span', null, player.name), check.firstChild);
        button.addEventListener('click', () => chooseSpeaker(player, button));
        return button;
      }));
      updateCast();
    }

    // Where the music is now: position in seconds and whether it plays.
    function playbackPlace() {
      if (state.heos) return { position: state.heosPosition || 0, playing: !state.heosPaused && !state.heosStopped };
      if (state.nativeAudio) return { position: state.nativeSeconds || 0, playing: Boolean(state.nativePlaying) };
      return { position: audio.currentTime || 0, playing: !audio.paused && !audio.ended };
    }

    function stopHostPlayback() {
      if (state.nativeAudio || state.nativePending) nativeAudioCommand('stop');
      state.nativeAudio = false;
      state.nativePending = null;
      state.nativePlaying = false;
      state.nativeSeconds = 0;
      state.nativeDuration = 0;
      state.nativeWireless = false;
    }

    async function chooseSpeaker(player, button) {
      if (speakerOutput.busy) return;
      speakerOutput.busy = true;
      button.disabled = true;
      outputMessage('');
      const previous = state.heos;
      try {
        if (previous && String(previous.pid) === String(player.pid)) {
          $('#cast-dialog').close();
          return;
        }
        const place = playbackPlace();
        const track = current();
        if (track && place.playing) {
          await sendHeos(track, { player, position: place.position, handoff: true });
          if (previous) {
            try {
              await post('/api/heos/control', { pid: previous.pid, action: 'stop' });
            } catch {
              notice('The new speaker is playing; the previous speaker could not stop.');
            }
          }
        } else {
          if (previous) await post('/api/heos/control', { pid: previous.pid, action: 'stop' }).catch(() => {});
          stopHostPlayback();
          state.heos = { pid: player.pid, name: player.name, model: player.model };
          state.heosPosition = place.position;
          state.heosResume = place.position;
          state.heosStopped = true;
          state.heosPaused = true;
          state.nativePreferred = false;
          speakerStatus('Ready for your next song');
          updateCast();
        }
        $('#cast-dialog').close();
      } catch (error) {
        state.heos = previous;
        updateCast();
        outputMessage(error.message);
      } finally {
        speakerOutput.busy = false;
        button.disabled = false;
      }
    }

    function speakerQueueStop(pid, version) {
      return post('/api/heos/control', { pid, action: 'stop', version }).catch(() => {});
    }

    async function sendHeos(track, options = {}) {
      const target = options.player || state.heos;
      const selected = state.heos;
      const version = state.playVersion;
      let position = Number.isFinite(options.position) ? options.position : state.heosResume || 0;
      position = Math.max(0, position || 0);
      state.heosResume = null;
      if (position > 0) {
        const status = await api('/api/status');
        if (!status || status.heos_resume !== true) {
          throw new Error('Update Tamorix on your home computer to resume on this speaker. Playback stays here.');
        }
      }
      const answer = await post('/api/heos/play', {
        pid: target.pid, track: track.id, tracks: state.queue.map((t) => t.id), index: state.index, repeat: state.repeat,
        position,
      });
      const created = answer && answer.queue ? answer.queue.version : undefined;
      if (options.handoff) {
        try {
          const until = Date.now() + HANDOFF_LIMIT_MS;
          for (;;) {
            if (state.playVersion !== version || current() !== track || state.heos !== selected) {
              throw new Error('The song changed. Choose the speaker again.');
            }
            const status = await api(`/api/heos/status?pid=${encodeURIComponent(target.pid)}`);
            const queue = (status && status.queue) || {};
            if (queue.version !== created || queue.error) throw new Error(queue.error || 'The speaker queue changed.');
            if (status.state === 'play' && queue.state === 'play' && queue.stream_ready !== false) break;
            if (Date.now() + HANDOFF_POLL_MS > until) throw new Error('The speaker did not start. Playback continues here.');
            await new Promise((resolve) => setTimeout(resolve, HANDOFF_POLL_MS));
            if (state.playVersion !== version || current() !== track || state.heos !== selected) {
              throw new Error('The song changed. Choose the speaker again.');
            }
          }
        } catch (error) {
          await speakerQueueStop(target.pid, created);
          throw error;
        }
      } else if (state.heos !== selected || state.playVersion !== version) {
        await speakerQueueStop(target.pid, created);
        return;
      }
      state.heos = { pid: target.pid, name: target.name, model: target.model };
      state.heosQueueVersion = created;
      state.heosPosition = position;
      state.heosError = null;
      state.heosStopped = false;
      audio.pause();
      stopHostPlayback();
      state.nativePreferred = false;
      state.heosPaused = false;
      speakerStatus('Playing · HEOS');
      setPlayIcon(true, 'Pause HEOS');
      showHeosTrack(track);
      $('#seek').disabled = true;
      updateCast();
      notice('');
      schedulePoll(500);
      renderQueue();
    }

    function showHeosTrack(t) {
      document.body.classList.add('has-current-track');
      $('#quality').textContent = `${t.format} · Source quality`;
      showNowPlaying(t);
      showMediaMetadata(t);
      audio.dispatchEvent(new Event('trackchange'));
    }

    function schedulePoll(delay) {
      clearTimeout(speakerOutput.pollTimer);
      speakerOutput.pollTimer = setTimeout(pollHeos, delay);
    }

    async function pollHeos() {
      const speaker = state.heos;
      if (!speaker || speakerOutput.polling) return;
      speakerOutput.polling = true;
      try {
        const status = await api(`/api/heos/status?pid=${encodeURIComponent(speaker.pid)}`);
        if (state.heos !== speaker) return;
        const queue = status.queue || null;
        if (queue && queue.version === state.heosQueueVersion) {
          if (Number.isInteger(queue.index) && queue.index !== state.index && state.queue[queue.index]
            && state.queue[queue.index].id === queue.track) {
            state.index = queue.index;
            showHeosTrack(state.queue[queue.index]);
            renderQueue();
          }
          state.heosPosition = Number(queue.position) || 0;
          const t = current();
          const duration = Number(queue.duration) > 0 ? Number(queue.duration) : t && t.duration;
          $('#elapsed').textContent = time(state.heosPosition);
          $('#duration').textContent = time(duration);
          $('#seek').value = duration > 0 ? String(Math.round((state.heosPosition / duration) * 1000)) : '0';
          state.heosStopped = queue.cancelled === true || queue.state === 'stop';
          if (queue.error && queue.error !== state.heosError) {
            state.heosError = queue.error;
            notice(queue.error);
          }
        } else {
          state.heosStopped = status.state === 'stop';
        }
        state.heosPaused = status.state !== 'play';
        setPlayIcon(!state.heosPaused, state.heosPaused ? 'Play HEOS' : 'Pause HEOS');
        let line = 'Queue stopped';
        if (!state.heosPaused) line = 'Playing · HEOS';
        else if (queue && queue.state === 'loading') line = 'Starting next song…';
        else if (!state.heosStopped) line = 'Paused · HEOS';
        speakerStatus(line);
        updateCast();
      } catch (error) {
        if (state.heos !== speaker) return;
        speakerStatus('Speaker unavailable');
        updateCast();
        outputMessage(error.message);
      } finally {
        speakerOutput.polling = false;
        if (state.heos === speaker) schedulePoll(SPEAKER_POLL_MS);
      }
    }

    async function controlHeos(action) {
      await post('/api/heos/control', { pid: state.heos.pid, action });
      if (['play', 'pause', 'stop'].includes(action)) {
        state.heosPaused = action !== 'play';
        if (action === 'stop') state.heosStopped = true;
        setPlayIcon(!state.heosPaused, state.heosPaused ? 'Play HEOS' : 'Pause HEOS');
      }
    }

    $('#output-local').addEventListener('click', async () => {
      if (speakerOutput.busy) return;
      outputMessage('');
      state.nativePreferred = false;
      if (state.nativePending) {
        nativeAudioCommand('stop');
        state.nativePending = null;
      }
      if (!hostPresent() && !state.heos && outputWireless() && typeof audio.webkitShowPlaybackTargetPicker === 'function') {
        audio.webkitShowPlaybackTargetPicker();
        return;
      }
      if (!state.heos && !(state.nativeAudio && state.nativeWireless) && !state.nativeAudio) {
        $('#cast-dialog').close();
        return;
      }
      const place = playbackPlace();
      speakerOutput.busy = true;
      try {
        if (state.heos) await post('/api/heos/control', { pid: state.heos.pid, action: 'stop' });
        state.heos = null;
        speakerStatus('');
        clearTimeout(speakerOutput.pollTimer);
        stopHostPlayback();
        $('#seek').disabled = false;
        updateCast();
        $('#cast-dialog').close();
        if (current()) {
          await playAt(state.index, false);
          audio.currentTime = place.position;
          if (!place.playing) audio.pause();
        }
      } catch (error) {
        outputMessage(error.message);
      } finally {
        speakerOutput.busy = false;
      }
    });

    $('#airplay-picker').addEventListener('click', () => {
      if (state.heos) {
        outputMessage('Select this device before switching to AirPlay.');
        return;
      }
      if (hostPresent()) {
        state.nativePreferred = true;
        const track = current();
        if (state.nativeAudio || !track) {
          nativeAudioCommand('output');
        } else {
          state.nativePending = track.id;
          nativeAudioCommand('prepare', {
            track, showOutput: true, startSeconds: Math.max(0, audio.currentTime || 0), paused: true,
          });
        }
        $('#cast-dialog').close();
        return;
      }
      if (typeof audio.webkitShowPlaybackTargetPicker === 'function') {
        audio.webkitShowPlaybackTargetPicker();
        $('#cast-dialog').close();
        return;
      }
      outputMessage('AirPlay is available in Safari or the Mac app.');
    });

    // What the host app reports about the sound it plays; the hooks see every report.
    function hostAudioEvent(value) {
      const event = value || {};
      const track = current();
      if (state.nativePending && track && event.track === state.nativePending && track.id === event.track) {
        if (event.event === 'handoff-ready') {
          const position = audio.currentTime || 0;
          const paused = audio.paused;
          state.nativePending = null;
          state.nativeAudio = true;
          audio.pause();
          nativeAudioCommand('handoff', { value: position, paused });
          updateCast();
          return;
        }
        if (event.event === 'handoff-failed') {
          state.nativePending = null;
          state.nativePreferred = false;
          notice(event.message || 'AirPlay could not prepare this song. Playback continues here.');
          updateCast();
          return;
        }
        if (event.message) notice(event.message);
      }
      if (!track || event.track !== track.id || !state.nativeAudio) return;
      if (event.event === 'ended') {
        if (state.repeat === 'one') playAt(state.index, false);
        else if (state.index + 1 < state.queue.length) playAt(state.index + 1, false);
        else if (state.repeat === 'all' && state.queue.length) playAt(0, false);
        return;
      }
      state.nativeSeconds = Number(event.seconds) || 0;
      state.nativePlaying = event.playing === true;
      state.nativeDuration = Number(event.duration) || 0;
      state.nativeWireless = event.wireless === true;
      setPlayIcon(state.nativePlaying, state.nativePlaying ? 'Pause' : 'Play');
      $('#elapsed').textContent = time(state.nativeSeconds);
      $('#duration').textContent = time(state.nativeDuration);
      $('#seek').value = state.nativeDuration > 0
        ? String(Math.round((state.nativeSeconds / state.nativeDuration) * 1000)) : '0';
      $('#quality').textContent = 'Source quality';
      updateCast();
      if (event.message) notice(event.message);
      else if (state.nativePlaying) notice('');
    }

    window.tamorixAudioEvent = function (value) {
      hostAudioEvent(value);
      Shell.run('host-audio-event', value);
    };

    for (const name of ['webkitcurrentplaybacktargetiswirelesschanged', 'webkitplaybacktargetavailabilitychanged']) {
      audio.addEventListener(name, updateCast);
    }

    updateCast();

    return Object.freeze({ controlHeos, hostPresent, nativeAudioCommand, renderQueueOutput, sendHeos, speakerOutput });
  })();

  // ==== Player core: start-up (keep last) ====
  // Runs once every section above has wired its controls. No later script has
  // registered yet, so this first load is the music view's own.
  {
    const { STATUS_INTERVAL_MS, refreshStatus } = Status;
    const { load } = Shell;

    setInterval(refreshStatus, STATUS_INTERVAL_MS);
    load();
  }

  return Object.freeze({ ...Shell, Core, Api, Connection, Status, Offline, Artwork, Library, Playback, Output });
})();
