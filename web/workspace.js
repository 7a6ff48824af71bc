'use strict';

// The page's areas: the player (music and movies) and the personal Photos
// area, which lists the photos of the owner's photo folders with previews, a
// full-size viewer and downloads of the originals. It also adds the owner's
// per-device Photos permission to the device list. It is the shell's "photos"
// view and keeps the page's chrome in step after every view change and render;
// it runs the hook "chrome-drawn" after each.

const Workspace = (() => {
  const { $, el, hostHandler, notice, setControlIcon } = App.Core;
  const { load, render, setView, showLogin, state } = App;
  const { api } = App.Api;
  const { countFormat, searchText } = App.Library;
  const { setOnline } = App.Connection;
  const { accessMode, nativeAdmin } = Security;

  const archiveState = { items: [], total: 0, folder: '', folders: [], current: -1, previewVersion: 0 };
  const WORKSPACES = ['player', 'photos'];

  function formatBytes(bytes) {
    const value = Number(bytes) || 0;
    if (value < 1024) return `${value} B`;
    const units = ['KB', 'MB', 'GB', 'TB'];
    let size = value / 1024;
    let unit = 0;
    while (size >= 1024 && unit < units.length - 1) {
      size /= 1024;
      unit += 1;
    }
    return `${new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }).format(size)} ${units[unit]}`;
  }

  function iconNode(name) {
    const holder = el('span');
    setControlIcon(holder, name);
    return holder.firstChild;
  }

  function archiveDate(seconds) {
    return new Date(Number(seconds) * 1000).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  }

  function archivePath(item, rest) {
    return `/api/archive/photos/${encodeURIComponent(item.id)}/${rest}`;
  }

  // ==== Areas ====

  function workspaceChrome() {
    const photos = state.workspace === 'photos';
    const movies = !photos && state.view === 'movies';
    const albumSwitch = $('#albums-view').closest('.view-toggle');
    if (albumSwitch && photos) albumSwitch.hidden = true;
    else if (albumSwitch) albumSwitch.hidden = movies;
    $('#player-navigation').hidden = photos;
    if (photos) {
      $('#movie-library-tools').hidden = true;
      $('#movie-results-status').hidden = true;
      $('#movie-list-head').hidden = true;
      $('#movies').hidden = true;
      $('#albums').hidden = true;
      $('#songs').hidden = true;
      $('#more').hidden = true;
      $('#album-results-status').hidden = true;
      const albumSort = $('#album-sort-label');
      if (albumSort) albumSort.hidden = true;
    }
    $('#shuffle').hidden = photos || movies;
    $('.hero-actions').hidden = photos;
    const summary = $('#download-summary');
    if (summary) summary.hidden = photos || state.view !== 'downloads';
    $('#archive-toolbar').hidden = !photos;
    $('#archive-content').hidden = !photos;
    if (!photos) $('#archive-more').hidden = true;

    for (const button of document.querySelectorAll('.workspace-button')) {
      const active = button.dataset.workspace === 'photos'
        ? photos
        : !photos && (button.dataset.playerView || 'library') === (movies ? 'movies' : 'library');
      button.classList.toggle('active', active);
      button.setAttribute('aria-pressed', String(active));
    }
    document.body.dataset.workspace = state.workspace;
    document.body.classList.toggle('browsing-movies', movies);
    $('#workspace-name').textContent = photos ? 'Photos' : 'Player';
    $('.sidebar-context').textContent = photos ? 'Your photographs' : 'Browse';
    const search = $('#search');
    if (photos) {
      $('#heading').textContent = 'The moments you keep.';
      $('#description').textContent = 'Your photos, together. Browse the folders you’ve chosen, without moving a single original.';
      $('#crumb').textContent = 'All photos';
      $('#section-title').textContent = 'Your photographs';
      $('#count').textContent = 'Stored on your own drives';
      search.placeholder = 'Search photo names and folders';
      search.setAttribute('aria-label', 'Search photos');
    } else {
      search.setAttribute('aria-label', movies ? 'Search movies' : 'Search music');
      $('#crumb').textContent = state.view === 'library'
        ? 'Music'
        : String(state.view).charAt(0).toUpperCase() + String(state.view).slice(1);
    }
    App.run('chrome-drawn');
  }

  function selectWorkspace(workspace) {
    App.leave();
    if (!WORKSPACES.includes(workspace)) return;
    state.loadVersion += 1;
    state.workspace = workspace;
    archiveState.items = [];
    archiveState.total = 0;
    archiveState.folder = '';
    $('#search').value = '';
    notice('');
    if (workspace === 'player') {
      setView(state.view);
      return;
    }
    workspaceChrome();
    load();
  }

  App.on('view-shown', workspaceChrome);
  App.on('rendered', (view) => {
    if (view !== 'photos') workspaceChrome();
  });

  for (const button of document.querySelectorAll('.workspace-button')) {
    button.addEventListener('click', () => {
      if (button.dataset.workspace === 'photos') selectWorkspace('photos');
      else setView(button.dataset.playerView || 'library');
    });
  }

  // ==== Listing ====

  async function loadArchive(append) {
    state.loadVersion += 1;
    const version = state.loadVersion;
    const content = $('#archive-content');
    if (!append) {
      $('#count').textContent = 'Opening your folders…';
      content.setAttribute('aria-busy', 'true');
    }
    const offset = append ? archiveState.items.length : 0;
    const folder = archiveState.folder ? `&folder=${encodeURIComponent(archiveState.folder)}` : '';
    try {
      const answer = await api(`/api/archive/photos?q=${encodeURIComponent(searchText())}&offset=${offset}${folder}`);
      if (version !== state.loadVersion) return undefined;
      const items = Array.isArray(answer.items) ? answer.items : [];
      archiveState.items = append ? archiveState.items.concat(items) : items;
      archiveState.total = Number(answer.total) || 0;
      archiveState.folders = Array.isArray(answer.folders) ? answer.folders : [];
      setOnline(true);
      render();
    } catch (error) {
      if (version !== state.loadVersion) return undefined;
      if (append && archiveState.items.length && error.status !== 401 && error.status !== 403) {
        notice('More photos could not load. Try again below.');
      } else {
        archiveState.items = [];
        archiveState.total = 0;
        const box = el('div', 'archive-empty');
        box.append(el('h3', null, error.status === 403 ? 'This area stays private.' : 'Your folders are unavailable.'),
          el('p', null, error.message));
        content.replaceChildren(box);
        $('#count').hidden = true;
        $('#archive-more').hidden = true;
        if (error.status === 401) showLogin();
      }
    } finally {
      if (version === state.loadVersion) content.removeAttribute('aria-busy');
    }
    return undefined;
  }

  function archiveFolderSelect() {
    let select = $('#archive-folder');
    if (!(select instanceof HTMLSelectElement)) {
      const holder = select;
      select = document.createElement('select');
      select.id = 'archive-folder';
      select.setAttribute('aria-label', 'Photo folder');
      select.addEventListener('change', () => {
        archiveState.folder = select.value;
        load();
      });
      holder.replaceWith(select);
    }
    return select;
  }

  // The markup holds a placeholder; the select exists from the start so that the
  // themed selects of a later script take it in.
  archiveFolderSelect();

  function renderArchive() {
    workspaceChrome();
    const select = archiveFolderSelect();
    const options = [['', 'All folders']];
    for (const facet of archiveState.folders) {
      if (facet && facet.name) options.push([facet.name, `${facet.name} (${facet.count})`]);
    }
    select.replaceChildren(...options.map(([value, label]) => {
      const option = el('option', null, label);
      option.value = value;
      return option;
    }));
    select.value = archiveState.folder;
    const count = $('#count');
    count.hidden = false;
    $('#archive-count').textContent = `${countFormat.format(archiveState.total)} photos`;
    count.textContent = 'Stored on your own drives';
    $('#archive-more').hidden = archiveState.items.length >= archiveState.total;
    const content = $('#archive-content');
    $('#empty').hidden = true;
    if (!archiveState.items.length) {
      const box = el('div', 'archive-empty');
      if (searchText()) {
        box.append(el('h3', null, 'No matches in these folders.'), el('p', null, 'Try a different name, or choose another folder.'));
      } else {
        box.append(el('h3', null, 'Make room for your memories.'),
          el('p', null, 'On the host, open File → Library settings and use Manage folders to add a Photos folder. Originals stay in place and read-only.'));
      }
      content.replaceChildren(box);
      return;
    }
    const grid = el('div', 'photo-grid');
    grid.append(...archiveState.items.map((item, index) => {
      const card = el('button', 'photo');
      card.type = 'button';
      card.setAttribute('aria-label', `View ${item.name}`);
      const frame = el('span', 'archive-thumb');
      if (item.previewable) {
        const image = el('img');
        image.alt = '';
        image.loading = 'lazy';
        image.decoding = 'async';
        image.addEventListener('error', () => {
          frame.replaceChildren(iconNode('photos'), el('small', null, 'Original available'));
        });
        image.src = archivePath(item, 'image');
        frame.append(image);
      } else {
        frame.append(iconNode('photos'), el('small', null, `${String(item.extension || '').toUpperCase()} original`));
      }
      const caption = el('span', 'archive-caption');
      caption.append(el('strong', null, item.name), el('small', null, item.folder || 'Selected folder'));
      card.append(frame, caption);
      card.addEventListener('click', () => openArchive(index));
      return card;
    }));
    content.replaceChildren(grid);
  }

  App.view('photos', { load: loadArchive, render: renderArchive });

  // ==== Viewer ====

  function openArchive(index) {
    const item = archiveState.items[index];
    if (!item) return;
    archiveState.current = index;
    archiveState.previewVersion += 1;
    const version = archiveState.previewVersion;
    $('#archive-title').textContent = item.name;
    $('#archive-details').textContent = `${item.folder ? `${item.folder} · ` : ''}${formatBytes(item.size)} · ${archiveDate(item.modified)}`;
    $('#photo-previous').disabled = index === 0;
    $('#photo-next').disabled = index >= archiveState.items.length - 1;
    $('#photo-position').textContent = `${index + 1} / ${archiveState.items.length}`;
    const download = $('#archive-download');
    download.href = archivePath(item, 'download');
    download.setAttribute('download', item.name);
    const dialog = $('#archive-dialog');
    if (!dialog.open) dialog.showModal();
    const preview = $('#archive-preview');
    const note = $('#archive-preview-note');
    if (item.previewable) {
      const image = el('img');
      image.alt = item.name;
      image.decoding = 'async';
      image.addEventListener('error', () => {
        if (version !== archiveState.previewVersion) return;
        preview.replaceChildren(iconNode('photos'), el('p', null, 'The preview is unavailable. You can download the original.'));
      });
      image.src = archivePath(item, 'image?size=large');
      preview.replaceChildren(image);
      note.textContent = 'Preview excludes location and camera metadata. The original remains unchanged.';
    } else {
      preview.replaceChildren(iconNode('photos'), el('p', null, 'Download the original to open it in your preferred app.'));
      note.textContent = 'HEIC and HEIF previews need an additional photo codec. Originals are preserved.';
    }
  }

  function closeArchive() {
    archiveState.previewVersion += 1;
    archiveState.current = -1;
    const dialog = $('#archive-dialog');
    if (dialog.open) dialog.close();
    $('#archive-preview').replaceChildren();
  }

  $('#archive-close').addEventListener('click', closeArchive);
  $('#archive-dialog').addEventListener('close', () => {
    if (archiveState.current !== -1) closeArchive();
  });
  $('#photo-previous').addEventListener('click', () => openArchive(archiveState.current - 1));
  $('#photo-next').addEventListener('click', () => openArchive(archiveState.current + 1));
  $('#archive-dialog').addEventListener('keydown', (event) => {
    if (event.target instanceof Element && event.target.closest('input, textarea, select')) return;
    if (event.key === 'ArrowLeft' && !$('#photo-previous').disabled) {
      event.preventDefault();
      $('#photo-previous').click();
    } else if (event.key === 'ArrowRight' && !$('#photo-next').disabled) {
      event.preventDefault();
      $('#photo-next').click();
    }
  });

  // A horizontal swipe across the photo presses previous or next, as the arrow
  // keys do: leftwards is next. It counts when it is mostly sideways and long
  // enough not to be a tap.
  const PHOTO_SWIPE_PX = 40;
  {
    let swipe = null;
    const preview = $('#archive-preview');
    preview.addEventListener('pointerdown', (event) => {
      if (event.isPrimary) swipe = { id: event.pointerId, x: event.clientX, y: event.clientY };
    });
    preview.addEventListener('pointercancel', () => {
      swipe = null;
    });
    preview.addEventListener('pointerup', (event) => {
      if (!swipe || event.pointerId !== swipe.id) return;
      const dx = event.clientX - swipe.x;
      const dy = event.clientY - swipe.y;
      swipe = null;
      if (Math.abs(dx) < PHOTO_SWIPE_PX || Math.abs(dx) < 2 * Math.abs(dy)) return;
      const button = dx < 0 ? $('#photo-next') : $('#photo-previous');
      if (!button.disabled) button.click();
    });
    // Dragging the image itself would start the browser's own image drag.
    preview.addEventListener('dragstart', (event) => event.preventDefault());
  }

  // Signing out closes the viewer and forgets the list before the shell's own sign-out.
  {
    const signout = $('#signout');
    signout.addEventListener('click', () => {
      closeArchive();
      archiveState.items = [];
      archiveState.total = 0;
      $('#archive-content').replaceChildren();
    }, { capture: true });
  }

  // ==== Device permissions ====

  App.on('devices-listed', async () => {
    if (accessMode.remote || !hostHandler('vorlinAdmin')) return;
    let answer;
    try {
      answer = await api('/api/security/devices');
    } catch (error) {
      $('#security-message').textContent = error.message;
      return;
    }
    const devices = Array.isArray(answer.devices) ? answer.devices : [];
    const rows = [...$('#devices').children];
    devices.forEach((device, position) => {
      const row = rows[position];
      if (!row) return;
      const label = el('label', 'device-permission');
      const box = el('input');
      box.type = 'checkbox';
      box.checked = Array.isArray(device.personal_access) && device.personal_access.includes('photos');
      label.append(box, el('span', null, 'Photos'));
      const save = el('button', 'quiet', 'Save personal access');
      save.type = 'button';
      save.addEventListener('click', async () => {
        save.disabled = true;
        try {
          await nativeAdmin('permissions', { device: device.id, photos: box.checked, files: false });
          $('#security-message').textContent = `Personal access updated for ${device.label}.`;
        } catch (error) {
          $('#security-message').textContent = error.message;
        } finally {
          save.disabled = false;
        }
      });
      row.append(label, save);
    });
  });

  return Object.freeze({ archiveState, formatBytes, openArchive, selectWorkspace });
})();
