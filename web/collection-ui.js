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
        capability = (async () => {
          try {
            const status = await request('/api/status');
            if (state.supported === null) state.supported = Boolean(status) && status.album_catalog === 1;
            return state.supported;
          } finally {
            capability = null;
          }
        })();
      }
      return capability;
    }

    function invalidate() {
      epoch += 1;
      pending = null;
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
