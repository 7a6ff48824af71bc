'use strict';

// The personalisation bridge: requests to the host app's personalisation
// handler, the scan of the library's songs and movies, the listening history
// kept on this device, and the hooks into the player. It runs last among the
// page's scripts and loads the dialog module /ai.mjs. Under node it exports the
// pure history rules.

const AIHost = (() => {
  // Addresses of the maker's web app (sign-in without the host app) and of its
  // privacy page: settings of the deployment.
  const AI_LINKS = Object.freeze({ webApp: '/', privacy: '/' });

  const AI_TIMEOUT_MS = 35000;
  const AI_CHECK_MS = 60000;
  const AI_SCAN_FRESH_MS = 900000;
  const AI_SCAN_LIMIT = 100000;
  const AI_HISTORY_LIMIT = 10000;
  const AI_SAVE_EVERY_MS = 2000;
  const AI_NO_HOST = 'Sign in in the Tamorix Mac app to prepare your AI profile. The web account can show your saved picks.';

  // crypto.randomUUID exists only in secure contexts; a plain-HTTP home address is none.
  function aiUUID() {
    if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  // A refused write leaves a fresh id for this page.
  function aiClientId() {
    const stored = App.storage.read('tamorix-ai-client');
    if (typeof stored === 'string' && /^[0-9a-f-]{36}$/.test(stored)) return stored;
    const made = aiUUID();
    App.storage.write('tamorix-ai-client', made);
    return made;
  }

  // One listening step of a tracker. `entries` maps item ids to their counts;
  // answers the tracker to keep. Seeks (jumps over 5 s) add nothing; a play counts
  // once the listened time reaches the threshold (30 s songs, 120 s movies, at
  // most half the duration, at least 5 s), a completion at 90 % of a known
  // duration, and an item left after more than 2 s but less than 30 s a skip.
  function aiHistoryStep(entries, tracker, kind, id, position, duration, playing, now) {
    const known = Number.isFinite(duration) && duration > 0;
    const entry = (key) => {
      if (!entries[key]) entries[key] = { plays: 0, seconds: 0, completions: 0, skips: 0, last: now };
      return entries[key];
    };
    let next = tracker;
    const restarted = next && next.id === id && position <= 2
      && next.position > Math.max(2, known ? 0.9 * duration : Infinity);
    if (!next || next.id !== id || restarted) {
      if (next && next.id !== id && next.seconds > 2 && next.seconds < 30) {
        entry(next.id).skips += 1;
        entries[next.id].last = now;
      }
      next = { id, position, seconds: 0, counted: false, complete: false };
    }
    const delta = position - next.position;
    next.position = position;
    if (!playing || !(delta > 0) || delta > 5) return next;
    const item = entry(id);
    next.seconds += delta;
    item.seconds += delta;
    const threshold = kind === 'movie' ? 120 : 30;
    const half = known ? duration / 2 : Infinity;
    if (!next.counted && next.seconds >= Math.min(threshold, Math.max(5, half))) {
      next.counted = true;
      item.plays += 1;
    }
    if (!next.complete && known && position >= 0.9 * duration && next.seconds >= Math.min(threshold, half)) {
      next.complete = true;
      item.completions += 1;
    }
    item.last = now;
    return next;
  }

  // Keeps the entries with the latest `last` when there are more than the limit.
  function aiTrimHistory(entries, limit = AI_HISTORY_LIMIT) {
    const ids = Object.keys(entries);
    if (ids.length <= limit) return entries;
    const kept = {};
    ids.sort((a, b) => (entries[b].last || 0) - (entries[a].last || 0));
    for (const id of ids.slice(0, limit)) kept[id] = entries[id];
    return kept;
  }

  // The history rules above are the pure half: under node, without a document,
  // they are all there is (see the export at the end).
  if (typeof document === 'undefined') return Object.freeze({ aiHistoryStep, aiTrimHistory });

  const { audio, current, el, hostHandler, notice } = App.Core;
  const { api } = App.Api;
  const { appearanceClose, appearanceDialog, renderListeningSuggestions } = ListeningRoom;
  const { movieState, openMovie } = Movies;
  const { setView, state } = App;
  const { playTracks } = App.Playback;

  const aiHost = {
    client: aiClientId(),
    account: null,
    history: {},
    savedAt: 0,
    saveTimer: null,
    catalog: new Map(),
    scanned: null, // {items, totals, at}
    trackers: { song: null, movie: null },
    pending: new Map(),
    ui: null,
  };

  function aiEnabled() {
    const account = aiHost.account;
    return Boolean(account && account.enabled === true && account.userId && account.route);
  }

  function aiHistoryKey(account) {
    return `tamorix-ai-history:${account.userId}:${account.route}`;
  }

  // Only an enabled account keeps a history: a save that was waiting when the
  // switch went off writes nothing.
  function aiSaveHistory() {
    if (!aiEnabled()) return;
    const wait = aiHost.savedAt + AI_SAVE_EVERY_MS - Date.now();
    if (wait > 0) {
      if (!aiHost.saveTimer) {
        aiHost.saveTimer = setTimeout(() => {
          aiHost.saveTimer = null;
          aiSaveHistory();
        }, wait);
      }
      return;
    }
    aiHost.savedAt = Date.now();
    // History storage errors are ignored.
    App.storage.write(aiHistoryKey(aiHost.account), JSON.stringify(aiHost.history));
  }

  function aiLoadHistory(account) {
    const stored = App.storage.readJSON(aiHistoryKey(account));
    return stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
  }

  // Called by the dialog with every state the host reports (null: no account).
  function aiStoreState(account) {
    const before = aiHost.account;
    const next = account && (account.userId || account.route)
      ? { enabled: account.enabled === true, userId: String(account.userId || ''), route: String(account.route || ''),
        available: account.available === true }
      : null;
    const changed = !before || !next || before.userId !== next.userId || before.route !== next.route;
    aiHost.account = next;
    if (changed) {
      aiHost.history = next && next.userId ? aiLoadHistory(next) : {};
      aiHost.catalog = new Map();
      aiHost.scanned = null;
      aiHost.trackers = { song: null, movie: null };
    }
    if (next && next.enabled === false && next.userId) {
      clearTimeout(aiHost.saveTimer);
      aiHost.saveTimer = null;
      aiHost.history = {};
      App.storage.remove(aiHistoryKey(next));
    }
  }

  function aiRequest(body) {
    const handler = hostHandler('tamorixAI');
    if (!handler) return Promise.reject(new Error(AI_NO_HOST));
    const id = aiUUID();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        aiHost.pending.delete(id);
        reject(new Error('AI took too long. Try again.'));
      }, AI_TIMEOUT_MS);
      aiHost.pending.set(id, { resolve, reject, timer });
      try {
        handler.postMessage({ id, body });
      } catch (error) {
        clearTimeout(timer);
        aiHost.pending.delete(id);
        reject(error);
      }
    });
  }

  window.tamorixAIResult = function (id, result) {
    const waiting = aiHost.pending.get(id);
    if (!waiting) return;
    aiHost.pending.delete(id);
    clearTimeout(waiting.timer);
    if (result && typeof result === 'object' && result.error) waiting.reject(new Error(String(result.error)));
    else waiting.resolve(result);
  };

  function aiScanRow(kind, row) {
    return {
      id: row.id,
      kind,
      title: row.title || '',
      artist: kind === 'song' ? row.artist || '' : '',
      album: kind === 'song' ? row.album || '' : '',
      favorite: row.favorite === true,
    };
  }

  async function aiScanList(path, field, kind, signal, items) {
    let offset = 0;
    for (;;) {
      if (signal.aborted) throw new DOMException('The scan was replaced.', 'AbortError');
      const page = await api(`${path}?offset=${offset}`, { signal });
      const rows = page && page[field];
      if (!Array.isArray(rows)) throw new Error('This home library needs an update before AI can scan it.');
      const total = Number(page.total) || 0;
      for (const row of rows) {
        aiHost.catalog.set(row.id, row);
        items.push(aiScanRow(kind, row));
      }
      offset += rows.length;
      if (rows.length === 0 || offset >= total) return offset;
      if (offset >= AI_SCAN_LIMIT) throw new Error('This library exceeds the current AI scan size. Playback remains available.');
    }
  }

  async function aiLoadContext(account, signal) {
    if (!account || !account.route) {
      throw new Error('Link this home library to your account first. Use Account → Refresh libraries.');
    }
    const seed = Math.floor(Date.now() / 86400000);
    const { chooseCandidates } = await aiModule;
    const scanned = aiHost.scanned;
    if (!scanned || Date.now() - scanned.at >= AI_SCAN_FRESH_MS) {
      aiHost.catalog = new Map();
      const items = [];
      const songs = await aiScanList('/api/tracks', 'tracks', 'song', signal, items);
      const movies = await aiScanList('/api/videos', 'videos', 'movie', signal, items);
      aiHost.scanned = { items, totals: { songs, movies }, at: Date.now() };
    }
    const { items, totals } = aiHost.scanned;
    return { route: account.route, client: aiHost.client, items: chooseCandidates(items, aiHost.history, seed), totals };
  }

  function aiPublishPicks(picks) {
    window.tamorixPersonalPicks = picks
      .filter((pick) => aiHost.catalog.has(pick.id))
      .map((pick) => ({ id: pick.id, kind: pick.kind, title: pick.title, reason: pick.reason, item: aiHost.catalog.get(pick.id) }));
    if (typeof renderListeningSuggestions === 'function') renderListeningSuggestions();
    if (typeof window.tamorixWelcome === 'function') window.tamorixWelcome();
  }

  function aiPlay(pick) {
    const item = aiHost.catalog.get(pick.id);
    if (!item) return false;
    if (pick.kind === 'movie') {
      if (typeof openMovie !== 'function') return false;
      if (state.view !== 'movies') setView('movies');
      openMovie(item);
    } else {
      playTracks([item]);
    }
    return true;
  }

  function aiSignIn() {
    if (!hostHandler('tamorixAI')) {
      window.open(AI_LINKS.webApp, '_blank', 'noopener');
      return;
    }
    aiRequest({ action: 'signin' }).catch((error) => notice(error.message));
  }

  function aiObserve(kind, id, position, duration, playing) {
    if (!aiEnabled() || id === undefined || id === null || typeof position !== 'number' || !Number.isFinite(position)) return;
    aiHost.trackers[kind] = aiHistoryStep(aiHost.history, aiHost.trackers[kind], kind, id, position, duration, playing,
      Date.now());
    aiHost.history = aiTrimHistory(aiHost.history);
    aiSaveHistory();
  }

  const aiModule = import('/ai.mjs?v=077-1');

  aiModule.then(({ mountAI, listeningContext }) => {
    window.tamorixListeningContext = () => {
      const { greeting, description, mood } = listeningContext();
      return { greeting, description, mood };
    };
    aiHost.ui = mountAI({
      request: aiRequest,
      onSignIn: aiSignIn,
      onPlay: aiPlay,
      loadContext: aiLoadContext,
      onState: aiStoreState,
      onPicks: aiPublishPicks,
      privacyLink: AI_LINKS.privacy,
    });
    const ui = aiHost.ui;
    window.tamorixAI = () => ui.open();
    window.tamorixAccountChanged = () => {
      ui.clear();
      ui.refresh();
    };

    const hero = document.querySelector('.hero-actions');
    if (hero) {
      const button = el('button', 'quiet ai-open', 'Personalization');
      button.type = 'button';
      button.addEventListener('click', () => ui.open());
      hero.append(button);
    }
    if (typeof appearanceDialog === 'object' && appearanceDialog && typeof appearanceClose === 'object') {
      const button = el('button', 'secondary', 'For you & personalization');
      button.type = 'button';
      button.addEventListener('click', () => {
        appearanceDialog.close();
        ui.open();
      });
      appearanceDialog.insertBefore(button, appearanceClose);
    }

    ui.clear();
    if (hostHandler('tamorixAI')) ui.refresh();
    if (typeof window.tamorixWelcome === 'function') window.tamorixWelcome();

    setInterval(async () => {
      if (document.visibilityState !== 'visible' || !hostHandler('tamorixAI')) return;
      try {
        const fresh = await aiRequest({ action: 'state' });
        const before = aiHost.account;
        const enabled = fresh && fresh.enabled === true;
        if (!before || before.enabled !== enabled || before.userId !== String((fresh && fresh.userId) || '')) {
          aiStoreState(fresh);
          ui.refresh();
        } else if (before.enabled && !document.body.classList.contains('music-playing')
          && (!aiHost.scanned || Date.now() - aiHost.scanned.at > AI_SCAN_FRESH_MS)) {
          ui.refresh();
        }
      } catch {
        aiStoreState(null);
      }
    }, AI_CHECK_MS);

    window.addEventListener('pagehide', (event) => {
      if (!event.persisted) ui.clear();
    });
  }).catch((error) => notice(`Personalization could not start: ${error.message}`));

  audio.addEventListener('timeupdate', () => {
    const track = current();
    if (track) aiObserve('song', track.id, audio.currentTime, audio.duration, !audio.paused);
  });
  {
    const video = document.querySelector('#video');
    if (video) {
      video.addEventListener('timeupdate', () => {
        const movie = typeof movieState === 'object' && movieState ? movieState.current : null;
        if (movie) aiObserve('movie', movie.id, video.currentTime, video.duration, !video.paused);
      });
    }
  }
  App.on('host-audio-event', (value) => {
    if (value && value.track !== undefined) {
      aiObserve('song', value.track, Number(value.seconds), Number(value.duration), value.playing === true);
    }
  });

  return Object.freeze({ aiHistoryStep, aiHost, aiSaveHistory, aiTrimHistory });
})();

if (typeof module !== 'undefined' && module.exports) module.exports = AIHost;
