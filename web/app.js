'use strict';

// The player core. Every later script of the page shares this one global scope:
// the constants and functions below are used by name, and the replaceable
// globals (load, render, setView, display, showLogin) are always called through
// their global name, so that a wrapper installed later also catches the calls
// made from here.

// ==== Player core: page globals ====

// The engine script runs before this one and defines TamoAudio; should it have
// failed to load, the bare element still plays.
const audio = typeof TamoAudio === 'object' && TamoAudio
  ? TamoAudio.create(document.querySelector('#audio'))
  : document.querySelector('#audio');

function $(selector) {
  return document.querySelector(selector);
}

function storedQuality() {
  try {
    return localStorage.getItem('vorlin-quality') || 'original';
  } catch {
    return 'original';
  }
}

const state = {
  tracks: [],
  total: 0,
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
  quality: storedQuality(),
};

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

// ==== Player core: API client ====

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

async function api(path, options = {}) {
  const response = await fetch(path, { ...options, credentials: 'same-origin' });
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

// ==== Player core: connection state ====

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
  if (!wasOnline && online) resetArtwork();
  const lines = connectionLines(state.demo, online);
  $('#connection').textContent = lines.connection;
  $('#source').textContent = lines.source;
  $('#connection-dot').dataset.status = online ? 'online' : 'offline';
}

// ==== Player core: status poll ====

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
    if (typeof window.tamorixScanState === 'function') window.tamorixScanState(scanning);

    if (scanEnded({ scanning: state.wasScanning, revision: state.scanRevision }, status)) {
      resetArtwork();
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

// ==== Player core: sign-in ====

function showLogin() {
  const reconnect = hostHandler('tamorixReconnect');
  if (reconnect) {
    reconnect.postMessage('restore');
    return;
  }
  if ($('#enroll-dialog').open) return;
  const dialog = $('#login');
  if (!dialog.open) dialog.showModal();
}

window.nativeLogin = async function (password) {
  try {
    await post('/api/login', { password });
  } catch (error) {
    $('#login-error').textContent = error.message;
    showLogin();
    return;
  }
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

// ==== Player core: settings, rescan and sign-out ====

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
  beginPlaybackIntent();
  if (typeof window.closeMovie === 'function') {
    try {
      await window.closeMovie(false);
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
  resetArtwork();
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

// ==== Player core: installed app ====

// Inside the host app the page is never installed, so no worker is registered.
if (window.__TAMORIX_BROWSER__ !== true && 'serviceWorker' in navigator) {
  navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(() => {});
}

// ==== Player core: stand-ins for the library and playback sections ====
// These keep the page working until the library views, artwork and playback
// sections of this file exist. Their own declarations come later in the file
// and replace these (the last declaration of a name wins); the stand-ins are
// removed once they have landed.

function load() {
  return Promise.resolve();
}

function render() {}

function setView(view) {
  state.view = view;
}

function display(value) {
  state.display = value;
}

function resetArtwork() {}

function beginPlaybackIntent() {
  state.playbackIntent = (state.playbackIntent || 0) + 1;
  return state.playbackIntent;
}

// ==== Library, artwork, offline store and playback sections go here ====

// ==== Player core: start-up (keep last) ====
// Runs once every section above has wired its controls. No wrapper of a later
// script exists yet, so this first load is the plain music load.

setInterval(refreshStatus, STATUS_INTERVAL_MS);
load();
