'use strict';

// Reconnection handling. Inside the host app the page's connection to the home
// library may move from one network route to another while something plays.
// Before the route changes this script keeps a playback ticket, it asks the host
// to restore the connection (at most every 3000 ms), it shows the connection's
// progress and, once the host reports the connection back, it checks the library
// again and resumes the movie or the song where it was, unless the listener
// paused meanwhile. In a plain browser (no reconnect handler) it does nothing.

const Roaming = (() => {
  const { $, audio, current, hostHandler, notice } = App.Core;
  const { state } = App;
  const { refreshStatus } = App.Status;

  // The host put in its own set.
  if (typeof window.tamorixConnectionProgress === 'function') return Object.freeze({});

  const RESTORE_INTERVAL_MS = 3000;
  let ticket = null;
  let epoch = 0;
  let lastRequest = -Infinity;
  let reconnectState = null;

  const reconnectHandler = () => hostHandler('tamorixReconnect');
  const shellReady = () => typeof state === 'object' && state !== null && Boolean(audio) && typeof current === 'function';

  function drawConnectionLines() {
    if (!shellReady()) return;
    const progress = reconnectState || {};
    let connection = 'Connecting to Home Library…';
    let source = 'Reconnecting automatically';
    if (progress.blocked) {
      connection = 'Connection needs attention';
      source = 'Review Connections in Settings';
    } else if (progress.waiting) {
      connection = 'Waiting for a network';
      source = 'Reconnecting when you’re online';
    }
    $('#connection').textContent = connection;
    $('#source').textContent = source;
  }

  window.tamorixConnectionProgress = function (value) {
    reconnectState = value && typeof value === 'object'
      ? { blocked: Boolean(value.blocked), waiting: Boolean(value.waiting) }
      : null;
    drawConnectionLines();
  };

  // A host that keeps its own recovery ticket (queue, position, play intent)
  // gets only the connection lines from here.
  if (typeof window.tamorixConnectionRestored === 'function') {
    const previousRequest = window.tamorixRequestReconnect;
    window.tamorixRequestReconnect = function (...args) {
      if (reconnectHandler()) drawConnectionLines();
      return typeof previousRequest === 'function' ? previousRequest.apply(this, args) : undefined;
    };
    const previousRestored = window.tamorixConnectionRestored;
    window.tamorixConnectionRestored = async function (...args) {
      const result = await previousRestored.apply(this, args);
      if (shellReady() && state.online) reconnectState = null;
      return result;
    };
    return Object.freeze({});
  }

  window.tamorixRequestReconnect = function () {
    const handler = reconnectHandler();
    if (!handler) return;
    drawConnectionLines();
    const now = performance.now();
    if (now - lastRequest < RESTORE_INTERVAL_MS) return;
    lastRequest = now;
    handler.postMessage('restore');
  };

  function captureTicket() {
    const position = Number(audio.currentTime);
    const movie = typeof window.tamorixMovieConnectionState === 'function' ? window.tamorixMovieConnectionState() : null;
    const track = current();
    return {
      song: track ? track.id : null,
      version: state.playVersion,
      source: audio.src,
      position: Number.isFinite(position) ? Math.max(0, position) : 0,
      playing: !audio.paused,
      local: Boolean(state.objectURL),
      external: Boolean(state.heos || state.nativeAudio),
      movie: movie || null,
    };
  }

  window.tamorixConnectionChanging = function () {
    if (!reconnectHandler() || !shellReady()) return false;
    epoch += 1;
    if (typeof window.tamorixCancelStatus === 'function') window.tamorixCancelStatus();
    if (!ticket) ticket = captureTicket();
    return true;
  };

  function resumeSong(saved) {
    const track = current();
    if (!saved.song || saved.local || saved.external || !saved.playing) return;
    if (!track || track.id !== saved.song || state.playVersion !== saved.version || audio.src !== saved.source) return;
    if (audio.paused && !audio.error) return; // the listener's pause wins
    const position = Math.max(saved.position, Number(audio.currentTime) || 0);
    const resume = () => {
      const now = current();
      if (state.playVersion !== saved.version || !now || now.id !== saved.song) return;
      audio.currentTime = position;
      Promise.resolve(audio.play()).catch(() => notice('Connection restored. Press Play to continue.'));
    };
    audio.src = saved.source;
    if (audio.readyState >= 1) resume();
    else audio.addEventListener('loadedmetadata', resume, { once: true });
  }

  window.tamorixConnectionRestored = async function () {
    if (!shellReady()) return false;
    const seen = epoch;
    const saved = ticket;
    if (typeof window.tamorixCancelStatus === 'function') window.tamorixCancelStatus();
    await refreshStatus();
    if (epoch !== seen) return true; // a newer change owns the ticket
    if (!state.online) {
      window.tamorixRequestReconnect();
      return true;
    }
    ticket = null;
    reconnectState = null;
    notice('');
    if (saved && saved.movie) {
      if (typeof window.tamorixRestoreMovieConnection === 'function') window.tamorixRestoreMovieConnection(saved.movie);
      return true;
    }
    if (saved) resumeSong(saved);
    return true;
  };

  return Object.freeze({});
})();
