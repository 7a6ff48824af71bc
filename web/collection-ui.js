'use strict';

// Collection helpers shared by every list of the player: byte-exact download
// progress, the progress ring of a download button, grouping songs into albums
// and the paged album catalogue of the server. This half depends on nothing
// else, so it also runs under node without a document (see the export below).
const TamoCollections = (() => {
  const interruptedMessage = 'The download was interrupted. Try again.';
  const unsupportedMessage = 'Album browsing is unavailable on this host.';
  const albumErrorMessage = 'Albums could not load. Try again.';
  const svgNamespace = 'http://www.w3.org/2000/svg';

  // The announced body size, or null when the header is missing, unusable or
  // describes an encoded body whose decoded length is not known in advance.
  function expectedSize(response) {
    const headers = response.headers;
    const encoding = headers ? headers.get('Content-Encoding') : null;
    if (encoding && encoding.trim().toLowerCase() !== 'identity') return null;
    const text = headers ? headers.get('Content-Length') : null;
    if (text === null || text === undefined || String(text).trim() === '') return null;
    const size = Number(text);
    return Number.isFinite(size) && size > 0 ? size : null;
  }

  async function readMedia(response, progress) {
    const report = typeof progress === 'function' ? progress : () => {};
    const total = expectedSize(response);
    report({ received: 0, total, complete: false });
    const body = response.body;
    if (!body || typeof body.getReader !== 'function') {
      const whole = await response.blob();
      if (total !== null && whole.size !== total) throw new Error(interruptedMessage);
      report({ received: whole.size, total, complete: true });
      return whole;
    }
    const reader = body.getReader();
    const chunks = [];
    let received = 0;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        chunks.push(value);
        received += value.byteLength;
        report({ received, total, complete: false });
      }
      if (total !== null && received !== total) throw new Error(interruptedMessage);
      report({ received, total, complete: true });
      const type = (response.headers && response.headers.get('Content-Type')) || 'application/octet-stream';
      return new Blob(chunks, { type });
    } catch (error) {
      try {
        await reader.cancel();
      } catch {
        // The stream may already be errored or closed; the original failure matters.
      }
      throw error;
    } finally {
      try {
        reader.releaseLock();
      } catch {
        // Releasing can only fail while a read is pending, which never happens here.
      }
    }
  }

  function downloadRing(button, title) {
    if (!button) return () => {};
    const documentOf = button.ownerDocument || globalThis.document;
    const formerLabel = button.getAttribute('aria-label');
    const formerTooltip = button.title;
    const ring = documentOf.createElementNS(svgNamespace, 'svg');
    ring.setAttribute('viewBox', '0 0 36 36');
    ring.setAttribute('aria-hidden', 'true');
    ring.setAttribute('class', 'download-ring');
    for (const name of ['download-ring-track', 'download-ring-value']) {
      const circle = documentOf.createElementNS(svgNamespace, 'circle');
      circle.setAttribute('cx', '18');
      circle.setAttribute('cy', '18');
      circle.setAttribute('r', '15.5');
      circle.setAttribute('pathLength', '100');
      circle.setAttribute('class', name);
      ring.appendChild(circle);
    }
    button.appendChild(ring);
    button.classList.add('downloading');
    button.setAttribute('aria-busy', 'true');

    return (record) => {
      if (record === null || record === undefined) {
        ring.remove();
        button.classList.remove('downloading', 'download-indeterminate');
        button.removeAttribute('aria-busy');
        if (formerLabel === null) button.removeAttribute('aria-label');
        else button.setAttribute('aria-label', formerLabel);
        button.title = formerTooltip;
        return;
      }
      const known = record.total !== null && record.total !== undefined && record.total > 0;
      let percent = 0;
      if (record.complete) percent = 100;
      else if (known) percent = Math.min(99, Math.floor((record.received * 100) / record.total));
      button.classList.toggle('download-indeterminate', !known && !record.complete);
      button.style.setProperty('--download-progress', String(percent));
      let text;
      if (record.complete) text = 'Saving on this device…';
      else if (known) text = `${percent}% downloaded`;
      else text = `${Math.round(record.received / 1024)} KB downloaded`;
      button.setAttribute('aria-label', `${title}: ${text}`);
      button.title = text;
    };
  }

  function albumEndpointUnsupported(error) {
    if (!error) return false;
    return error.status === 404 || error.status === 405 || error.status === 501 || error.albumUnsupported === true;
  }

  let collator = null;
  function compareText(left, right) {
    if (!collator) collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
    return collator.compare(left == null ? '' : String(left), right == null ? '' : String(right));
  }

  function groupAlbums(tracks, sort = 'title') {
    const seen = new Set();
    const albums = [];
    for (const track of tracks || []) {
      const key = track.album_unknown === true
        ? `unknown:${track.id}`
        : JSON.stringify([track.album_artist, track.album]);
      if (seen.has(key)) continue;
      seen.add(key);
      albums.push(track);
    }
    // Array sorting is stable, so equal albums keep their order of first appearance.
    if (sort === 'artist') {
      albums.sort((a, b) => compareText(a.album_artist, b.album_artist) || compareText(a.album, b.album));
    } else {
      albums.sort((a, b) => compareText(a.album, b.album) || compareText(a.album_artist, b.album_artist));
    }
    return albums;
  }

  function albumRecord(album) {
    return { ...album, album_id: album.id, id: album.artwork_track_id };
  }

  function unsupportedFailure() {
    const error = new Error(unsupportedMessage);
    error.albumUnsupported = true;
    return error;
  }

  function createAlbumPager(request) {
    const state = { items: [], total: 0, sort: 'title', query: '', loading: false, error: '', supported: null };
    let epoch = 0;
    let heldKey = null;
    let pending = null;
    let capability = null;

    // The capability comes from the status call, never from probing the album
    // path: some remote routes refuse unknown paths before the server sees them.
    function learnCapability() {
      if (state.supported !== null) return Promise.resolve(state.supported);
      if (!capability) {
        const asking = (async () => {
          try {
            const status = await request('/api/status');
            if (state.supported === null) state.supported = Boolean(status) && status.album_catalog === 1;
            return state.supported;
          } finally {
            if (capability === asking) capability = null;
          }
        })();
        capability = asking;
      }
      return capability;
    }

    // Later loads neither wait for the running one nor for its status call,
    // whose answer the running load then drops as stale.
    function invalidate() {
      epoch += 1;
      pending = null;
      capability = null;
      state.loading = false;
    }

    function load({ query = '', sort = 'title', append = false } = {}) {
      if (state.supported === false) return Promise.resolve({ unsupported: true });
      const key = JSON.stringify([query, sort]);
      if (pending && pending.key === key) return pending.task;
      const extend = append && key === heldKey;
      const offset = extend ? state.items.length : 0;
      epoch += 1;
      const mine = epoch;
      heldKey = key;
      state.query = query;
      state.sort = sort;
      state.loading = true;
      state.error = '';
      if (!extend) {
        state.items = [];
        state.total = 0;
      }
      const task = (async () => {
        try {
          let supported;
          try {
            supported = await learnCapability();
          } catch (error) {
            // A failed status call leaves the capability unknown for the next load.
            if (mine !== epoch) return { stale: true };
            state.error = albumErrorMessage;
            return { error };
          }
          if (mine !== epoch) return { stale: true };
          if (!supported) {
            state.items = [];
            state.total = 0;
            return { unsupported: true };
          }
          const page = await request(
            `/api/albums?q=${encodeURIComponent(query)}&offset=${offset}&sort=${encodeURIComponent(sort)}`);
          if (mine !== epoch) return { stale: true };
          if (!page || !Array.isArray(page.albums) || !Number.isSafeInteger(page.total) || page.total < 0) {
            throw unsupportedFailure();
          }
          state.items = extend ? state.items.concat(page.albums) : page.albums.slice();
          state.total = page.total;
          state.supported = true;
          return { ok: true };
        } catch (error) {
          if (mine !== epoch) return { stale: true };
          if (albumEndpointUnsupported(error)) {
            state.supported = false;
            state.items = [];
            state.total = 0;
            return { unsupported: true };
          }
          state.error = albumErrorMessage;
          return { error };
        } finally {
          if (mine === epoch) {
            state.loading = false;
            pending = null;
          }
        }
      })();
      pending = { key, task };
      return task;
    }

    return { state, load, invalidate };
  }

  return Object.freeze({
    readMedia,
    downloadRing,
    groupAlbums,
    albumRecord,
    createAlbumPager,
    albumEndpointUnsupported,
  });
})();

if (typeof module !== 'undefined' && module.exports) module.exports = TamoCollections;

// Everything below this line is the page half: the collection controls that put
// these helpers to work in the player. It runs only where there is a document.
if (typeof document !== 'undefined' && typeof App === 'object') {
  (() => {
    const { api } = App.Api;
    const { load, render, showLogin, state } = App;
    const { $, el, setControlIcon } = App.Core;
    const { cancelSearch, searchSoon, wholeAlbumView } = App.Library;
    const { dropSuggestions } = ListeningRoom;
    const { movieState } = Movies;
    const { archiveState } = Workspace;
    const { setOnline } = App.Connection;

    // ==== Themed selects ====
    // The real select stays in the page, hidden, and remains the only holder of
    // the value; a trigger and a list drawn from its options stand in for it.

    const copiedTokens = [
      '--panel', '--text', '--muted', '--line', '--accent', '--selected', '--hover', '--button-face', '--glass-panel',
      '--glass-edge', '--glass-highlight', '--menu-elevation', '--control-face', '--control-edge', '--control-highlight',
      '--control-shadow', '--well', '--line-soft',
    ];
    const fallbackNames = { 'movie-sort': 'Sort movies', 'archive-folder': 'Photo folder' };
    const typeaheadPauseMs = 700;
    const listGap = 6;
    const listMargin = 12;
    const listTallest = 280;
    const listNarrowest = 210;
    const popovers = typeof HTMLElement.prototype.showPopover === 'function';
    let themedCount = 0;

    function selectName(select) {
      const label = select.getAttribute('aria-label');
      if (label) return label;
      const first = select.labels && select.labels[0] ? select.labels[0].querySelector('span') : null;
      if (first && first.textContent.trim()) return first.textContent.trim();
      return fallbackNames[select.id] || 'Playback quality';
    }

    // Where the list goes, from the trigger's box and the list's content height.
    function listPlacement(box, contentHeight, viewWidth, viewHeight) {
      const height = Math.min(contentHeight > 0 ? contentHeight : listTallest, listTallest);
      const above = box.bottom + listGap + height > viewHeight - listMargin && box.top > height + listGap;
      const wide = Math.max(box.width, listNarrowest);
      return {
        width: Math.min(wide, viewWidth - 24),
        left: Math.max(listMargin, Math.min(box.left, viewWidth - wide - listMargin)),
        top: above ? Math.max(listMargin, box.top - height - listGap) : box.bottom + listGap,
        maxHeight: Math.max(60, (above ? box.top : viewHeight - box.bottom) - listGap - listMargin),
      };
    }

    function themeSelect(select) {
      if (!select || select.tagName !== 'SELECT' || select.dataset.themed === 'true') return;
      select.dataset.themed = 'true';
      select.hidden = true;
      themedCount += 1;
      const listId = `choice-list-${themedCount}`;
      const name = selectName(select);

      const face = el('span', 'themed-select');
      const trigger = el('button', 'themed-select-trigger');
      trigger.type = 'button';
      trigger.setAttribute('role', 'combobox');
      trigger.setAttribute('aria-haspopup', 'listbox');
      trigger.setAttribute('aria-expanded', 'false');
      trigger.setAttribute('aria-controls', listId);
      face.append(trigger);
      select.after(face);

      const list = el('div', 'themed-select-list');
      list.id = listId;
      list.setAttribute('role', 'listbox');
      if (popovers) list.popover = 'manual';
      else list.hidden = true;
      (select.closest('dialog') || document.body).append(list);

      let rows = [];
      let choices = [];
      let active = -1;
      let typed = '';
      let typedAt = 0;
      const isOpen = () => trigger.getAttribute('aria-expanded') === 'true';

      function sync() {
        const option = select.selectedOptions[0];
        const text = option ? option.textContent : 'Choose';
        const arrow = el('span');
        setControlIcon(arrow, 'arrow');
        const icon = arrow.firstChild;
        icon.classList.add('select-arrow');
        trigger.replaceChildren(el('span', null, text), icon);
        trigger.disabled = select.disabled;
        trigger.setAttribute('aria-label', `${name}: ${text}`);
      }

      function point(index) {
        if (!rows.length) return;
        active = ((index % rows.length) + rows.length) % rows.length;
        rows.forEach((row, position) => row.classList.toggle('is-active', position === active));
        trigger.setAttribute('aria-activedescendant', rows[active].id);
        rows[active].scrollIntoView({ block: 'nearest' });
      }

      function place() {
        list.style.maxHeight = '';
        const spot = listPlacement(trigger.getBoundingClientRect(), list.offsetHeight, window.innerWidth,
          window.innerHeight);
        list.style.width = `${spot.width}px`;
        list.style.left = `${spot.left}px`;
        list.style.top = `${spot.top}px`;
        list.style.maxHeight = `${spot.maxHeight}px`;
      }

      function close(returnFocus) {
        if (isOpen()) {
          if (popovers) {
            if (list.matches(':popover-open')) list.hidePopover();
          } else {
            list.hidden = true;
          }
        }
        trigger.setAttribute('aria-expanded', 'false');
        trigger.removeAttribute('aria-activedescendant');
        if (returnFocus) trigger.focus();
      }

      function choose(index) {
        const option = choices[index];
        if (!option) return;
        select.value = option.value;
        select.dispatchEvent(new Event('change', { bubbles: true }));
        sync();
        close(true);
      }

      function open() {
        sync();
        choices = [...select.options].filter((option) => !option.disabled && !option.hidden);
        rows = choices.map((option, index) => {
          const row = el('div', 'themed-select-option', option.textContent);
          row.id = `${listId}-${index + 1}`;
          row.setAttribute('role', 'option');
          row.setAttribute('aria-selected', String(option.selected));
          row.addEventListener('mousedown', (event) => event.preventDefault());
          row.addEventListener('click', () => choose(index));
          return row;
        });
        list.replaceChildren(...rows);
        const style = getComputedStyle(trigger);
        for (const token of copiedTokens) list.style.setProperty(token, style.getPropertyValue(token));
        if (popovers) list.showPopover();
        else list.hidden = false;
        trigger.setAttribute('aria-expanded', 'true');
        place();
        const selected = choices.findIndex((option) => option.selected);
        point(selected >= 0 ? selected : 0);
      }

      trigger.addEventListener('click', (event) => {
        // Keyboard activation is handled by the key handler below.
        if (event.detail === 0) return;
        if (isOpen()) close(true);
        else open();
      });

      trigger.addEventListener('keydown', (event) => {
        const key = event.key;
        if (['ArrowDown', 'ArrowUp', 'Home', 'End', 'Enter', ' ', 'Escape'].includes(key)) event.preventDefault();
        if (key === 'Escape') {
          if (isOpen()) {
            event.stopPropagation();
            close(true);
          }
          return;
        }
        if (key === 'Tab') {
          close(false);
          return;
        }
        if (key === 'Enter' || key === ' ') {
          if (!isOpen()) open();
          else choose(active);
          return;
        }
        const moves = { ArrowDown: () => active + 1, ArrowUp: () => active - 1, Home: () => 0, End: () => rows.length - 1 };
        if (moves[key]) {
          if (!isOpen()) open();
          else point(moves[key]());
          return;
        }
        if (key.length === 1 && !event.metaKey && !event.ctrlKey) {
          if (!isOpen()) open();
          const now = Date.now();
          typed = now - typedAt > typeaheadPauseMs ? key : typed + key;
          typedAt = now;
          const needle = typed.toLowerCase();
          const found = rows.findIndex((row) => row.textContent.toLowerCase().startsWith(needle));
          if (found >= 0) point(found);
        }
      });

      document.addEventListener('pointerdown', (event) => {
        if (isOpen() && !trigger.contains(event.target) && !list.contains(event.target)) close(false);
      }, true);
      document.addEventListener('scroll', (event) => {
        if (isOpen() && !list.contains(event.target)) close(false);
      }, true);
      window.addEventListener('resize', () => {
        if (isOpen()) close(false);
      });

      select.tamoSync = sync;
      select.addEventListener('change', sync);
      new MutationObserver(sync).observe(select, { attributes: true, childList: true, subtree: true, characterData: true });
      sync();
    }

    // In document order, which numbers the lists.
    for (const select of document.querySelectorAll('#album-sort, #movie-sort, #archive-folder, #movie-quality, #playback-quality')) {
      themeSelect(select);
    }

    function syncSelect(id) {
      const select = document.querySelector(id);
      if (select && typeof select.tamoSync === 'function') select.tamoSync();
    }

    // The movie theatre chooses a quality when a movie opens; its face shows it at once.
    App.on('movie-source-changed', () => syncSelect('#movie-quality'));

    // ==== Album catalogue ====

    const pager = TamoCollections.createAlbumPager(api);
    state.albumCatalog = pager.state;
    state.albumSort = App.storage.read('tamorix-album-sort') === 'artist' ? 'artist' : 'title';
    $('#album-sort').value = state.albumSort;
    syncSelect('#album-sort');

    let albumStatusShown = '';

    function drawAlbumControls() {
      const active = wholeAlbumView();
      const catalog = pager.state;
      $('#album-sort-label').hidden = !active;
      const status = $('#album-results-status');
      let shown = '';
      if (active && catalog.supported !== false && !catalog.items.length && (catalog.loading || catalog.error)) {
        shown = catalog.error ? `error:${catalog.error}` : 'loading';
      }
      if (shown !== albumStatusShown) {
        albumStatusShown = shown;
        if (catalog.error && shown) {
          const retry = el('button', 'secondary', 'Try again');
          retry.type = 'button';
          retry.addEventListener('click', () => load());
          status.replaceChildren(el('span', null, catalog.error), retry);
        } else {
          status.textContent = shown ? 'Loading albums…' : '';
        }
      }
      status.hidden = !shown;
      if (active && catalog.loading) $('#albums').setAttribute('aria-busy', 'true');
      else $('#albums').removeAttribute('aria-busy');
    }

    App.on('rendered', drawAlbumControls);

    // Song suggestions belong to the song views; the album view searches albums.
    function cancelSuggestions() {
      cancelSearch();
      dropSuggestions();
    }

    // The album view's search: the albums reload once typing pauses.
    App.on('search-typed', () => {
      if (!wholeAlbumView()) return;
      cancelSuggestions();
      pager.invalidate();
      state.loadVersion += 1;
      searchSoon(150);
    });

    // A request of the album view sent before a sign-in may answer 401 after
    // it; the new session starts the view afresh instead of waiting for it.
    App.on('session-began', () => pager.invalidate());

    App.on('display-changing', () => {
      cancelSuggestions();
      pager.invalidate();
      state.loadVersion += 1;
    });

    $('#album-sort').addEventListener('change', () => {
      state.albumSort = $('#album-sort').value === 'artist' ? 'artist' : 'title';
      // A refused write still keeps the sort for this page.
      App.storage.write('tamorix-album-sort', state.albumSort);
      pager.invalidate();
      load();
    });

    // ==== Automatic paging ====
    // The list grows as the user nears its end: one load per collection context
    // at a time, a failed page waits for the user's retry, and a hidden page
    // fetches nothing.

    const pagingMarginPx = 420;
    const busy = new Map();
    const failed = new Set();

    for (const id of ['#more', '#archive-more']) {
      const line = $(id);
      line.classList.add('collection-sentinel');
      line.setAttribute('role', 'status');
      line.setAttribute('aria-live', 'polite');
      line.textContent = '';
    }

    const workspaceName = () => state.workspace || 'player';
    const movies = () => (typeof movieState === 'object' && movieState ? movieState : null);
    const archive = () => (typeof archiveState === 'object' && archiveState ? archiveState : null);
    const catalogActive = () => wholeAlbumView() && pager.state.supported !== false;

    function contextKey() {
      return JSON.stringify([workspaceName(), state.view, state.display, $('#search').value, state.albumSort,
        movies() ? movies().sort : null, archive() ? archive().folder : null]);
    }

    function shownCount() {
      if (workspaceName() !== 'player') return archive() && archive().items ? archive().items.length : 0;
      if (state.view === 'movies') return movies() && movies().items ? movies().items.length : 0;
      if (catalogActive()) return pager.state.items.length;
      return state.tracks.length;
    }

    function moreRemain() {
      if (workspaceName() !== 'player') return Boolean(archive()) && shownCount() < archive().total;
      if (state.view === 'downloads') return false;
      if (state.view === 'movies') return Boolean(movies()) && shownCount() < movies().total;
      if (catalogActive()) return shownCount() < pager.state.total;
      return state.tracks.length < state.total;
    }

    const pagingElement = () => $(workspaceName() === 'player' ? '#more' : '#archive-more');

    function nextPageWanted() {
      if (!moreRemain()) return false;
      const key = contextKey();
      if (busy.has(key) || failed.has(key)) return false;
      const line = pagingElement();
      if (line.hidden || !line.getClientRects().length || document.visibilityState !== 'visible') return false;
      const box = line.getBoundingClientRect();
      return box.top - window.innerHeight < pagingMarginPx && box.bottom >= 0;
    }

    function checkNextPage() {
      if (nextPageWanted()) load(true);
    }

    async function sourceLoad(append, previousLoad) {
      drawAlbumControls();
      if (!wholeAlbumView()) {
        pager.invalidate();
        return previousLoad(append);
      }
      if (pager.state.supported === false) return previousLoad(append);
      const key = contextKey();
      const albums = pager.load({ query: $('#search').value, sort: state.albumSort, append });
      render();
      const songs = append ? null : previousLoad(false);
      const [answer] = await Promise.all([albums, songs]);
      if (contextKey() !== key || answer.stale) return undefined;
      if (append && answer.unsupported) return previousLoad(true);
      if (answer.ok) setOnline(true);
      else if (answer.error && answer.error.status === 401) showLogin();
      render();
      return undefined;
    }

    App.pageWith((append, viewLoad) => {
      const appending = append === true;
      const key = contextKey();
      if (appending && busy.has(key)) return busy.get(key);
      if (!appending) failed.delete(key);
      const before = shownCount();
      const line = pagingElement();
      line.textContent = appending ? 'Loading more…' : '';
      line.setAttribute('aria-busy', 'true');
      let task = null;
      task = (async () => {
        try {
          await sourceLoad(appending, viewLoad);
        } catch {
          // Each source load reports its own failures on the page.
        }
        const same = contextKey() === key;
        if (same) {
          if (appending && shownCount() <= before && moreRemain()) {
            failed.add(key);
            const retry = el('button', 'quiet', 'Couldn’t load more. Retry');
            retry.type = 'button';
            retry.addEventListener('click', () => {
              failed.delete(key);
              load(true);
            });
            line.replaceChildren(retry);
          } else {
            failed.delete(key);
            line.replaceChildren();
          }
        }
        if (busy.get(key) === task) busy.delete(key);
        if (same) {
          line.removeAttribute('aria-busy');
          queueMicrotask(checkNextPage);
        }
      })();
      busy.set(key, task);
      return task;
    });

    if (typeof IntersectionObserver === 'function') {
      const watcher = new IntersectionObserver((entries) => {
        if (entries.some((entry) => entry.isIntersecting)) checkNextPage();
      }, { rootMargin: `0px 0px ${pagingMarginPx}px 0px` });
      watcher.observe($('#more'));
      watcher.observe($('#archive-more'));
    }
    window.addEventListener('resize', checkNextPage);
    document.addEventListener('visibilitychange', checkNextPage);

    // The first song request may have run before this script was installed.
    load();
  })();
}
