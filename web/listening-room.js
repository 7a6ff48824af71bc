'use strict';

// The listening room: the page's surface around the player. Installed in this
// order: the colour finish and the appearance dialog, the receiver meter, knob
// and playback light, the compact player, the scan strip, the quality hint, the
// movie window, search suggestions, mood tags, device-local posters, the press
// feedback of every button, and the listening history with its "Play again" row.
// It runs the hook "moods-saved" after every press of the mood dialog's Save.
// Under node it exports the pure rules of the listening history.

const ListeningRoom = (() => {
  // The listening history's rules are the pure half: under node, without a
  // document, they are all there is (see the export at the end).
  const HISTORY_LIMIT = 500;
  const snapshotFields = ['id', 'title', 'artist', 'album', 'album_artist', 'format', 'duration', 'modified', 'size',
    'disc', 'track_no'];

  function historyBucket(hour) {
    return Math.floor(hour / 6);
  }

  // Adds one play of the track at `now` (a Date) and answers the history kept:
  // the newest 500 entries, newest first.
  function addListening(history, track, now) {
    const previous = history[track.id];
    const entry = previous && typeof previous === 'object'
      ? { ...previous, buckets: Array.isArray(previous.buckets) ? previous.buckets.slice(0, 4) : [0, 0, 0, 0] }
      : { count: 0, buckets: [0, 0, 0, 0] };
    while (entry.buckets.length < 4) entry.buckets.push(0);
    entry.count = (Number(entry.count) || 0) + 1;
    const bucket = historyBucket(now.getHours());
    entry.buckets[bucket] = (Number(entry.buckets[bucket]) || 0) + 1;
    entry.last = now.getTime();
    entry.track = Object.fromEntries(snapshotFields.map((field) => [field, track[field]]));
    const entries = Object.entries({ ...history, [track.id]: entry })
      .sort(([, a], [, b]) => (Number(b && b.last) || 0) - (Number(a && a.last) || 0))
      .slice(0, HISTORY_LIMIT);
    return Object.fromEntries(entries);
  }

  if (typeof document === 'undefined') return Object.freeze({ addListening, historyBucket });

  const { $, audio, current, el, hostHandler, notice, setControlIcon } = App.Core;
  const { load, render, state } = App;
  const { beginPlaybackIntent, isPlaybackIntent, playTracks } = App.Playback;
  const { albumTracks, cancelSearch, wholeAlbumView } = App.Library;
  const { movieState } = Movies;
  const { saved } = App.Offline;
  const { api, post } = App.Api;
  const { artwork } = App.Artwork;

  // ==== Finishes ====

  const finishes = ['green', 'brown', 'red', 'navy'];

  function storedFinish() {
    return App.storage.read('tamorix-finish');
  }

  function setFinish(value) {
    const finish = finishes.includes(value) ? value : 'brown';
    document.documentElement.dataset.finish = finish;
    // A refused write still shows the finish for this page.
    App.storage.write('tamorix-finish', finish);
    for (const node of document.querySelectorAll('[data-finish]')) {
      if (node !== document.documentElement) node.setAttribute('aria-pressed', String(node.dataset.finish === finish));
    }
  }

  function finishControl() {
    const group = el('div', 'finish-control');
    group.setAttribute('role', 'group');
    group.setAttribute('aria-label', 'App finish');
    for (const finish of finishes) {
      const name = `${finish[0].toUpperCase()}${finish.slice(1)} enamel`;
      const swatch = el('button', 'finish-swatch');
      swatch.type = 'button';
      swatch.dataset.finish = finish;
      swatch.title = name;
      swatch.setAttribute('aria-label', name);
      swatch.append(el('span', 'finish-name', name.split(' ')[0]));
      swatch.addEventListener('click', () => setFinish(finish));
      group.append(swatch);
    }
    return group;
  }

  // ==== Receiver meter, knob and playback light ====

  let tubeMeter = null;
  {
    const figure = el('figure', 'transport-spectrum');
    figure.setAttribute('aria-hidden', 'true');
    const canvas = document.createElement('canvas');
    figure.append(canvas);
    const player = $('.player');
    player.prepend(figure);
    if (typeof TamoVisuals === 'object' && TamoVisuals) {
      tubeMeter = TamoVisuals.create(audio, canvas, {
        mirror: true,
        external: () => Boolean(state.nativeAudio || state.heos),
        onLevel: (energy) => player.style.setProperty('--audio-energy', String(Math.min(1, energy * 3))),
        onState: (mode) => {
          figure.dataset.signal = mode;
          player.dataset.signal = mode;
        },
      });
      TamoVisuals.knob($('#volume'));
    }
  }

  function updatePlaybackLight() {
    let playing;
    if (state.nativeAudio) playing = Boolean(state.nativePlaying);
    else if (state.heos) playing = !state.heosPaused;
    else playing = !audio.paused && !audio.ended;
    document.body.classList.toggle('music-playing', playing && document.visibilityState === 'visible');
    const track = state.index >= 0 && state.index < state.queue.length;
    document.body.classList.toggle('has-current-track',
      track && (!audio.ended || Boolean(state.nativeAudio) || Boolean(state.heos)));
    if (tubeMeter) tubeMeter.refresh();
  }

  for (const name of ['playing', 'pause', 'ended', 'waiting', 'emptied', 'trackchange']) {
    audio.addEventListener(name, updatePlaybackLight);
  }
  document.addEventListener('visibilitychange', updatePlaybackLight);
  new MutationObserver(updatePlaybackLight).observe($('#play'), { attributes: true, attributeFilter: ['aria-label'] });
  audio.addEventListener('playing', () => {
    if (tubeMeter) tubeMeter.prepare();
  });

  // The audio context must be created inside a user gesture.
  document.addEventListener('pointerdown', (event) => {
    if (!tubeMeter || !(event.target instanceof Element)) return;
    if (event.target.closest('#play, #shuffle, #next, #previous, .track-main, .album, .suggestion, .listening-return')) {
      tubeMeter.prepare();
    }
  }, true);
  document.addEventListener('keydown', (event) => {
    if (!tubeMeter || !['Enter', ' ', 'ArrowRight'].includes(event.key)) return;
    const target = event.target;
    const typing = target instanceof HTMLTextAreaElement
      || (target instanceof HTMLInputElement && !['range', 'checkbox', 'radio', 'button'].includes(target.type));
    if (!typing) tubeMeter.prepare();
  });

  // ==== Appearance dialog and File menu ====

  const appearanceDialog = el('dialog', 'appearance-dialog');
  appearanceDialog.id = 'appearance-dialog';
  appearanceDialog.setAttribute('aria-labelledby', 'appearance-title');
  const appearanceClose = el('button', 'secondary appearance-done', 'Done');
  {
    const heading = el('h2', null, 'Make it yours.');
    heading.id = 'appearance-title';
    appearanceClose.type = 'button';
    appearanceClose.addEventListener('click', () => appearanceDialog.close());
    appearanceDialog.append(heading, finishControl(), appearanceClose);
    document.body.append(appearanceDialog);
  }

  window.tamorixAppearance = function () {
    if (!appearanceDialog.open) appearanceDialog.showModal();
  };

  {
    const menu = $('.file-menu');
    $('#file-appearance').addEventListener('click', () => {
      menu.open = false;
      window.tamorixAppearance();
    });
    document.addEventListener('click', (event) => {
      if (menu.open && !menu.contains(event.target)) menu.open = false;
    });
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && menu.open) {
        menu.open = false;
        menu.querySelector('summary').focus();
      }
    });
    const fromSettings = el('button', 'secondary', 'Appearance & listening history');
    fromSettings.type = 'button';
    fromSettings.addEventListener('click', () => window.tamorixAppearance());
    $('#settings-dialog').append(fromSettings);
  }

  setFinish(storedFinish());

  // ==== Compact player ====

  $('#mini-toggle').addEventListener('click', () => {
    const compact = document.body.classList.toggle('compact-player');
    const host = hostHandler('tamorixWindow');
    if (host) host.postMessage(compact ? 'compact' : 'expand');
    const toggle = $('#mini-toggle');
    toggle.setAttribute('aria-pressed', String(compact));
    const label = compact ? 'Expand player' : 'Compact player';
    toggle.title = label;
    toggle.setAttribute('aria-label', label);
  });

  // ==== Scan strip ====

  {
    const strip = el('div', 'scan-strip');
    strip.setAttribute('role', 'status');
    strip.hidden = true;
    strip.append(el('span', 'scan-groove'), el('span', 'scan-text', 'Finding the next good thing…'),
      el('small', null, 'Reading your selected folders'));
    $('main header').after(strip);
    App.on('scan-state', (active) => {
      strip.hidden = !active;
    });
  }

  // ==== Quality hint ====

  {
    const quality = $('#quality');
    const explain = () => {
      const saver = quality.textContent.includes('Data saver');
      quality.classList.toggle('data-saver', saver);
      quality.title = saver
        ? '192 kbps AAC uses less data. It is converted from the source file.'
        : 'Source quality means Tamorix sends the file without an extra quality-reducing conversion. It does not mean the source is lossless.';
    };
    new MutationObserver(explain).observe(quality, { childList: true, characterData: true, subtree: true });
    explain();
  }

  // ==== Movie window and full screen ====

  $('#movie-expand').addEventListener('click', () => {
    const expanded = document.body.classList.toggle('cinema-window');
    const button = $('#movie-expand');
    button.setAttribute('aria-pressed', String(expanded));
    const label = expanded ? 'Restore library layout' : 'Expand in window';
    button.title = label;
    button.setAttribute('aria-label', label);
  });

  $('#movie-fullscreen').addEventListener('click', async () => {
    const video = $('#video');
    const status = $('#movie-status');
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(() => {});
      return;
    }
    if (document.fullscreenEnabled !== false && typeof video.requestFullscreen === 'function') {
      try {
        await video.requestFullscreen();
      } catch {
        status.textContent = 'Full screen could not open. Use Expand in window.';
      }
    } else if (typeof video.webkitEnterFullscreen === 'function') {
      video.webkitEnterFullscreen();
    } else {
      status.textContent = 'Full screen is unavailable in this browser. Use Expand in window.';
    }
  });

  document.addEventListener('fullscreenchange', () => {
    const full = document.fullscreenElement === $('#video');
    const button = $('#movie-fullscreen');
    button.setAttribute('aria-pressed', String(full));
    button.setAttribute('aria-label', full ? 'Exit full screen' : 'Full screen');
  });

  // ==== Search suggestions ====

  const suggestionLimit = 6;
  const suggestionDelayMs = 110;
  let suggestionVersion = 0;
  let suggestionTimer = null;
  let suggestionAbort = null;
  let suggestionIndex = -1;
  // The keystroke whose suggestions were dismissed (Escape, a press outside): its
  // late answer still fills the song list but draws no suggestions.
  let suggestionDismissed = 0;
  state.searchResultTotal = null;

  const suggestionList = el('div', 'search-suggestions');
  suggestionList.id = 'search-suggestions';
  suggestionList.setAttribute('role', 'listbox');
  suggestionList.setAttribute('aria-label', 'Search suggestions');
  suggestionList.hidden = true;
  $('.search').append(suggestionList);
  {
    const search = $('#search');
    search.setAttribute('role', 'combobox');
    search.setAttribute('aria-autocomplete', 'list');
    search.setAttribute('aria-controls', 'search-suggestions');
    search.setAttribute('aria-expanded', 'false');
    search.setAttribute('autocomplete', 'off');
  }

  function hideSuggestions() {
    suggestionList.hidden = true;
    const search = $('#search');
    search.setAttribute('aria-expanded', 'false');
    search.removeAttribute('aria-activedescendant');
    suggestionIndex = -1;
  }

  // Ends the running suggestions: their timer, their request and their list.
  function dropSuggestions() {
    clearTimeout(suggestionTimer);
    if (suggestionAbort) suggestionAbort.abort();
    suggestionVersion += 1;
    hideSuggestions();
  }

  function dismissSuggestions() {
    suggestionDismissed = suggestionVersion;
    hideSuggestions();
  }

  function drawSuggestions(rows, kind) {
    const shown = rows.slice(0, suggestionLimit).map((item, index) => {
      const row = el('button', 'suggestion');
      row.type = 'button';
      row.id = `search-option-${index}`;
      row.setAttribute('role', 'option');
      row.setAttribute('aria-selected', 'false');
      row.tabIndex = -1;
      const detail = kind === 'movie' ? item.format : `${item.artist} · ${item.album}`;
      row.append(el('strong', null, item.title), el('small', null, detail));
      row.addEventListener('click', () => {
        hideSuggestions();
        $('#search').blur();
        if (kind === 'movie') {
          Movies.openMovie(item);
        } else {
          playTracks([item]);
        }
      });
      return row;
    });
    if (shown.length) suggestionList.replaceChildren(...shown);
    else suggestionList.replaceChildren(el('p', 'suggestion-empty', 'No matches. Try another name.'));
    suggestionList.hidden = false;
    suggestionIndex = -1;
    $('#search').setAttribute('aria-expanded', 'true');
  }

  // The lower-case search text of each loaded track, made once per track record.
  const suggestionText = new WeakMap();

  // The first rows of the loaded list that match; only as many as are shown, so
  // that typing stays quick in a long list.
  function matchingLoaded(query) {
    const needle = query.toLowerCase();
    const found = [];
    for (const track of state.tracks) {
      let text = suggestionText.get(track);
      if (text === undefined) {
        text = `${track.title} ${track.artist} ${track.album}`.toLowerCase();
        suggestionText.set(track, text);
      }
      if (text.includes(needle)) found.push(track);
      if (found.length === suggestionLimit) break;
    }
    return found;
  }

  // Every search outside the album view (which searches albums) comes here.
  App.on('search-typed', () => {
    if (wholeAlbumView()) return;
    cancelSearch();
    clearTimeout(suggestionTimer);
    if (suggestionAbort) suggestionAbort.abort();
    suggestionAbort = new AbortController();
    const signal = suggestionAbort.signal;
    suggestionVersion += 1;
    const version = suggestionVersion;
    const query = $('#search').value.trim();
    hideSuggestions();
    const workspace = state.workspace || 'player';
    const current = () => version === suggestionVersion && $('#search').value.trim() === query;
    const wanted = () => version !== suggestionDismissed;

    if (workspace === 'player' && state.view === 'movies') {
      state.loadVersion += 1;
      suggestionTimer = setTimeout(async () => {
        if (!current() || state.view !== 'movies') return;
        await load();
        const movies = typeof movieState === 'object' && movieState ? movieState : null;
        if (!current() || state.view !== 'movies' || !movies || movies.loading || movies.error || !query) return;
        if (wanted()) drawSuggestions(movies.items || [], 'movie');
      }, suggestionDelayMs);
      return;
    }
    if (!query) {
      load();
      return;
    }
    if ((query.match(/[\p{L}\p{N}]/gu) || []).length < 3) return;
    if (workspace !== 'player') {
      suggestionTimer = setTimeout(() => {
        if (current()) load();
      }, suggestionDelayMs);
      return;
    }
    drawSuggestions(matchingLoaded(query), 'song');
    suggestionTimer = setTimeout(async () => {
      const view = state.view;
      const context = () => current() && (state.workspace || 'player') === workspace && state.view === view;
      state.searchResultTotal = null;
      try {
        let rows;
        let total;
        if (view === 'downloads') {
          const needle = query.toLowerCase();
          rows = (await saved()).filter((t) => `${t.title} ${t.artist} ${t.album}`.toLowerCase().includes(needle))
            .map(({ blob, cover, ...track }) => track);
        } else {
          const answer = await api(`/api/tracks?q=${encodeURIComponent(query)}${view === 'favorites' ? '&favorite=true' : ''}`,
            { signal });
          rows = answer.tracks;
          total = answer.total;
          state.searchResultTotal = total;
        }
        if (!context()) return;
        state.tracks = rows;
        state.total = Number.isFinite(total) ? total : rows.length;
        render();
        if (wanted()) drawSuggestions(rows, 'song');
      } catch (error) {
        if (signal.aborted || !context()) return;
        hideSuggestions();
      }
    }, suggestionDelayMs);
  });

  $('#search').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      // The first Escape closes the suggestions and keeps the query; the next
      // one clears the field as the browser does.
      if (!suggestionList.hidden) event.preventDefault();
      dismissSuggestions();
      return;
    }
    if (suggestionList.hidden) return;
    const rows = [...suggestionList.querySelectorAll('.suggestion')];
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      if (!rows.length) return;
      const step = event.key === 'ArrowDown' ? 1 : -1;
      suggestionIndex = suggestionIndex < 0 && step > 0 ? 0 : (suggestionIndex + step + rows.length) % rows.length;
      rows.forEach((row, index) => row.setAttribute('aria-selected', String(index === suggestionIndex)));
      $('#search').setAttribute('aria-activedescendant', rows[suggestionIndex].id);
    } else if (event.key === 'Enter' && suggestionIndex >= 0 && rows[suggestionIndex]) {
      event.preventDefault();
      rows[suggestionIndex].click();
    }
  });

  document.addEventListener('pointerdown', (event) => {
    if (!event.target.closest('.search')) dismissSuggestions();
  });

  // ==== Mood tags ====

  const moodLabels = ['Calm', 'Upbeat', 'Focus', 'Melancholy', 'Warm', 'Energetic', 'Late night', 'Dreamy', 'Rainy day'];
  let moodTrack = null;
  let moodVersion = 0;

  $('#mood-open').addEventListener('click', async () => {
    const track = current();
    if (!track) {
      notice('Play a song to add mood tags.');
      return;
    }
    moodTrack = track;
    moodVersion += 1;
    const version = moodVersion;
    $('#mood-track').textContent = `${track.title} · ${track.artist}`;
    $('#mood-feedback').textContent = 'Loading tags…';
    $('#mood-save').disabled = true;
    $('#mood-choices').replaceChildren();
    if (!$('#mood-dialog').open) $('#mood-dialog').showModal();
    try {
      const answer = await api(`/api/tracks/${encodeURIComponent(track.id)}/moods`);
      if (version !== moodVersion) return;
      const held = Array.isArray(answer.moods) ? answer.moods : [];
      $('#mood-choices').replaceChildren(...moodLabels.map((label) => {
        const chip = el('button', 'mood-chip', label);
        chip.type = 'button';
        chip.setAttribute('aria-pressed', String(held.includes(label)));
        chip.addEventListener('click', () => {
          chip.setAttribute('aria-pressed', String(chip.getAttribute('aria-pressed') !== 'true'));
        });
        return chip;
      }));
      $('#mood-feedback').textContent = 'Choose any that fit.';
      $('#mood-save').disabled = false;
    } catch (error) {
      if (version !== moodVersion) return;
      $('#mood-feedback').textContent = error.status === 404 ? 'Update the home server to use mood tags.' : error.message;
    }
  });

  $('#mood-close').addEventListener('click', () => {
    moodVersion += 1;
    $('#mood-dialog').close();
  });

  // Saves the chosen tags; the "moods-saved" hooks run after every press.
  $('#mood-save').addEventListener('click', async () => {
    await saveMoods();
    for (const reloading of App.run('moods-saved')) await reloading;
  });

  async function saveMoods() {
    if (!moodTrack) return;
    const save = $('#mood-save');
    save.disabled = true;
    const chosen = [...document.querySelectorAll('#mood-choices .mood-chip[aria-pressed="true"]')].map((chip) => chip.textContent);
    try {
      await post(`/api/tracks/${encodeURIComponent(moodTrack.id)}/moods`, { moods: chosen });
      $('#mood-dialog').close();
      notice('Mood tags saved in your home library.');
    } catch (error) {
      $('#mood-feedback').textContent = error.message;
    } finally {
      save.disabled = false;
    }
  }

  // ==== Poster overrides ====
  // Posters and album covers chosen on this device live in IndexedDB, apart from
  // the read-only media folders. Keys are movie ids and "album:" followed by the
  // JSON text of [album artist, album]; values are the image blobs as chosen.

  const POSTER_DATABASE = 'tamorix-posters';
  const POSTER_STORE = 'posters';
  let posterDatabase = null;

  function openPosterDatabase() {
    if (!posterDatabase) {
      posterDatabase = new Promise((resolve, reject) => {
        if (typeof indexedDB === 'undefined') {
          reject(new Error('Poster storage is unavailable.'));
          return;
        }
        const request = indexedDB.open(POSTER_DATABASE, 1);
        request.onupgradeneeded = () => {
          if (!request.result.objectStoreNames.contains(POSTER_STORE)) request.result.createObjectStore(POSTER_STORE);
        };
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(new Error('Poster storage is unavailable.'));
        request.onblocked = () => reject(new Error('Poster storage is unavailable.'));
      });
      // A database that could not be opened is tried again on the next use.
      posterDatabase.catch(() => {
        posterDatabase = null;
      });
    }
    return posterDatabase;
  }

  async function posterStore(mode, operation) {
    let database;
    try {
      database = await openPosterDatabase();
    } catch {
      throw new Error('Poster storage is unavailable.');
    }
    return new Promise((resolve, reject) => {
      const failed = () => reject(new Error('Could not save the poster on this device.'));
      let transaction;
      let request;
      try {
        transaction = database.transaction(POSTER_STORE, mode);
        request = operation(transaction.objectStore(POSTER_STORE));
      } catch {
        failed();
        return;
      }
      transaction.oncomplete = () => resolve(request ? request.result : undefined);
      transaction.onerror = failed;
      transaction.onabort = failed;
    });
  }

  // The decoded size of an image file, read through a temporary object URL that
  // is revoked in every case.
  function imageFileSize(file) {
    return new Promise((resolve, reject) => {
      const url = URL.createObjectURL(file);
      const image = new Image();
      image.onload = () => {
        URL.revokeObjectURL(url);
        resolve({ width: image.naturalWidth, height: image.naturalHeight });
      };
      image.onerror = () => {
        URL.revokeObjectURL(url);
        reject(new Error('This image could not be read.'));
      };
      image.src = url;
    });
  }

  // One object URL per movie id for the page's life.
  const posterURLs = new Map();

  async function applyMoviePosters() {
    if (typeof movieState !== 'object' || movieState === null || !Array.isArray(movieState.items)) return;
    const cards = [...document.querySelectorAll('#movies > *')];
    const movies = movieState.items;
    for (let position = 0; position < cards.length && position < movies.length; position += 1) {
      const card = cards[position];
      const id = movies[position] && movies[position].id;
      if (!id) continue;
      try {
        const poster = await posterStore('readonly', (store) => store.get(id));
        if (!poster || !card.isConnected) continue;
        let url = posterURLs.get(id);
        if (!url) {
          url = URL.createObjectURL(poster);
          posterURLs.set(id, url);
        }
        const box = card.querySelector('.movie-poster');
        if (!box) continue;
        let image = box.querySelector('img');
        if (!image) {
          image = document.createElement('img');
          box.append(image);
        }
        image.alt = '';
        image.src = url;
      } catch {
        // The theatre's own poster stays.
      }
    }
  }

  App.on('movies-rendered', applyMoviePosters);
  App.on('album-cover', (key) => posterStore('readonly', (store) => store.get(key)));

  function openMovieRecord() {
    return typeof movieState === 'object' && movieState !== null ? movieState.current : null;
  }

  $('#movie-poster').addEventListener('click', () => {
    if (openMovieRecord()) $('#poster-file').click();
  });

  $('#poster-file').addEventListener('change', async () => {
    const chooser = $('#poster-file');
    const file = chooser.files && chooser.files[0];
    chooser.value = '';
    const movie = openMovieRecord();
    if (!file || !movie) return;
    const status = $('#movie-status');
    try {
      if (!['image/jpeg', 'image/png', 'image/webp'].includes(file.type) || file.size > 8 * 1024 * 1024) {
        throw new Error('Choose a JPG, PNG or WebP smaller than 8 MB.');
      }
      const size = await imageFileSize(file);
      if (size.width > 10000 || size.height > 10000) {
        throw new Error('Choose a poster no larger than 10,000 pixels on either side.');
      }
      await posterStore('readwrite', (store) => store.put(file, movie.id));
      const url = posterURLs.get(movie.id);
      if (url) URL.revokeObjectURL(url);
      posterURLs.delete(movie.id);
      status.textContent = 'Poster saved on this device. Your movie file is unchanged.';
    } catch (error) {
      status.textContent = error.message;
    }
  });

  // ==== Press feedback ====

  document.addEventListener('click', (event) => {
    if (!(event.target instanceof Element) || typeof matchMedia !== 'function') return;
    if (matchMedia('(prefers-reduced-motion: reduce)').matches) return;
    const button = event.target.closest('button');
    if (!button || button.disabled || typeof button.animate !== 'function') return;
    button.animate([
      { filter: 'brightness(1.22)', boxShadow: 'inset 0 2px 7px #0005' },
      { filter: 'brightness(1)', boxShadow: 'none' },
    ], { duration: 420, easing: 'ease-out' });
  });

  // ==== Listening history and "Play again" ====
  // Which songs were played and when, on this device only: at most 500 entries,
  // newest first, each with a count, four time-of-day buckets and a snapshot.

  const HISTORY_KEY = 'tamorix-listening-history';
  const HISTORY_REPEAT_MS = 60000;

  function readHistory() {
    const value = App.storage.readJSON(HISTORY_KEY);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
  }

  let listeningHistory = readHistory();
  let lastRecorded = null;

  function recordListening() {
    const track = current();
    if (!track) return;
    const now = Date.now();
    if (lastRecorded && lastRecorded.id === track.id && now - lastRecorded.at < HISTORY_REPEAT_MS) return;
    lastRecorded = { id: track.id, at: now };
    listeningHistory = addListening(listeningHistory, track, new Date(now));
    // A refused write leaves the history in memory in use for this page.
    App.storage.write(HISTORY_KEY, JSON.stringify(listeningHistory));
  }

  function recentSongs() {
    const loaded = new Map(state.tracks.map((track) => [track.id, track]));
    return Object.entries(listeningHistory)
      .filter(([, entry]) => entry && entry.track)
      .sort(([, a], [, b]) => (Number(b.last) || 0) - (Number(a.last) || 0))
      .map(([id, entry]) => loaded.get(id) || entry.track);
  }

  const listeningRow = el('div', 'listening-suggestions');
  $('.hero-actions').after(listeningRow);

  async function playAgain(track) {
    const intent = beginPlaybackIntent();
    const playing = current();
    if (playing && playing.id === track.id && !audio.ended) {
      let paused;
      if (state.nativeAudio) paused = !state.nativePlaying;
      else if (state.heos) paused = state.heosPaused;
      else paused = audio.paused;
      if (paused) $('#play').click();
      return;
    }
    try {
      const tracks = await albumTracks(track);
      if (!isPlaybackIntent(intent)) return;
      const start = tracks.findIndex((t) => t.id === track.id);
      await playTracks(start < 0 ? [track] : tracks.slice(start).concat(tracks.slice(0, start)), intent);
    } catch (error) {
      if (isPlaybackIntent(intent)) notice(error.message);
    }
  }

  function renderListeningSuggestions() {
    listeningRow.replaceChildren();
    if ((state.workspace || 'player') !== 'player' || state.view !== 'library' || $('#search').value) return;
    const picks = Array.isArray(window.tamorixPersonalPicks)
      ? window.tamorixPersonalPicks.filter((pick) => pick && pick.kind === 'song' && pick.item)
      : [];
    const rows = picks.length
      ? picks.slice(0, 3).map((pick) => ({ track: pick.item, label: 'For you', line: pick.reason || pick.item.artist }))
      : recentSongs().slice(0, 3).map((track) => ({ track, label: 'Play again', line: 'Pick up where you left off.' }));
    listeningRow.append(...rows.map(({ track, label, line }) => {
      const row = el('button', 'listening-return');
      row.type = 'button';
      row.setAttribute('aria-label', `Play ${track.title} by ${track.artist}`);
      const text = el('span', 'return-text');
      text.append(el('small', null, label), el('strong', null, track.title), el('small', null, line));
      const play = el('span', 'return-play');
      setControlIcon(play, 'play');
      row.append(artwork(track, 'mini-art'), text, play);
      row.addEventListener('click', () => playAgain(track));
      return row;
    }));
  }

  App.on('rendered', renderListeningSuggestions);
  App.on('chrome-drawn', renderListeningSuggestions);

  for (const name of ['playing', 'trackchange']) audio.addEventListener(name, recordListening);

  App.on('host-audio-event', (value) => {
    updatePlaybackLight();
    if (value && value.playing === true) recordListening();
  });

  {
    const note = el('p', 'subtle',
      'Play again uses listening history on this device. Personalized AI has its own account setting in For you.');
    const clear = el('button', 'quiet', 'Clear listening history');
    clear.type = 'button';
    clear.addEventListener('click', () => {
      listeningHistory = {};
      lastRecorded = null;
      App.storage.remove(HISTORY_KEY);
      listeningRow.replaceChildren();
      notice('Listening history cleared on this device.');
    });
    appearanceDialog.insertBefore(note, appearanceClose);
    appearanceDialog.insertBefore(clear, appearanceClose);
  }

  return Object.freeze({
    addListening, appearanceClose, appearanceDialog, dropSuggestions, finishes, historyBucket, imageFileSize,
    get listeningHistory() { return listeningHistory; }, posterStore, recentSongs, recordListening,
    renderListeningSuggestions, setFinish,
  });
})();

if (typeof module !== 'undefined' && module.exports) module.exports = ListeningRoom;
