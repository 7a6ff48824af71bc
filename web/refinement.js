'use strict';

// Listening refinements: the sound dialog and the crossfade trigger, a labelled
// dialog for shuffle and repeat, album sleeves that open into a focused track
// list, a summary of what is stored offline, the welcome and resume corner, a
// seek bar that lights while it is handled, a collapsed playback-settings panel
// in the movie player, and album covers chosen on this device. Installed in that
// order; the last statement re-renders once when the first library answer came
// in before this script ran.

const Refinement = (() => {
  const { $, audio, current, el, notice, setControlIcon, time } = App.Core;
  const { render, state } = App;
  const { beginPlaybackIntent, isPlaybackIntent, playAt, playTracks, shuffleCollection } = App.Playback;
  const { OFFLINE_NOTICE, api, post } = App.Api;
  const { artwork, resetArtwork } = App.Artwork;
  const { albumRecords, albumTracks, collectionsReady, metadataHint, trackRow } = App.Library;
  const { download, saved } = App.Offline;
  const { formatBytes } = Workspace;
  const { imageFileSize, posterStore, recentSongs } = ListeningRoom;
  const { movieState } = Movies;

  // A small element factory for the dialogs below: the tag, its classes and text,
  // and attributes given as an object.
  function refinedElement(tag, className, text, attributes) {
    const node = el(tag, className, text);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
    return node;
  }

  function closeButton(className, label) {
    const button = refinedElement('button', className, null, { type: 'button', 'aria-label': label });
    setControlIcon(button, 'close');
    return button;
  }

  // ==== Sound dialog and crossfade trigger ====

  // The sound plays elsewhere: in the host app, on a speaker or over AirPlay.
  function soundIsRemote() {
    return Boolean(state.nativeAudio || state.heos || audio.webkitCurrentPlaybackTargetIsWireless === true);
  }

  const soundDialog = refinedElement('dialog', 'sound-dialog', null, { id: 'sound-dialog', 'aria-labelledby': 'sound-title' });
  {
    const top = el('div', 'dialog-top');
    const close = closeButton('sound-close', 'Close sound settings');
    close.addEventListener('click', () => soundDialog.close());
    top.append(refinedElement('h2', null, 'Tune your sound.', { id: 'sound-title' }), close);

    const output = refinedElement('p', null, '', { id: 'sound-output', role: 'status' });
    const enabledLabel = el('label', 'eq-switch');
    const enabled = refinedElement('input', null, null, { type: 'checkbox', role: 'switch', id: 'eq-enabled' });
    enabledLabel.append(enabled, el('span', null, 'Equalizer'));

    const presets = refinedElement('div', 'eq-presets', null, { role: 'group', 'aria-label': 'Equalizer presets' });
    for (const preset of TamoAudio.presets) {
      const button = refinedElement('button', 'secondary', preset.name, { type: 'button' });
      button.addEventListener('click', () => {
        audio.configure({ gains: preset.gains.slice() });
        refreshSound();
      });
      presets.append(button);
    }

    const bandRow = el('div', 'eq-bands');
    TamoAudio.frequencies.forEach((frequency, band) => {
      const label = el('label', 'eq-band');
      const name = frequency >= 1000 ? `${frequency / 1000}k` : String(frequency);
      const range = refinedElement('input', null, null, {
        type: 'range', min: '-9', max: '9', step: '1', 'aria-label': `${frequency} hertz gain`,
      });
      range.addEventListener('input', () => {
        const gains = audio.settings().gains;
        gains[band] = Number(range.value);
        audio.configure({ gains });
        refreshSound();
      });
      label.append(el('span', null, name), range, el('output'));
      bandRow.append(label);
    });

    const crossfadeLabel = el('label', 'crossfade-label');
    crossfadeLabel.append(el('span', null, 'Crossfade'), refinedElement('output', null, '', { id: 'crossfade-value' }));
    const crossfade = refinedElement('input', null, null, {
      type: 'range', id: 'crossfade', min: '0', max: '10', step: '1', 'aria-label': 'Crossfade',
    });
    crossfade.addEventListener('input', () => {
      audio.configure({ crossfade: Number(crossfade.value) });
      refreshSound();
    });
    enabled.addEventListener('change', () => {
      audio.configure({ enabled: enabled.checked });
      refreshSound();
    });

    soundDialog.append(top, output, enabledLabel, presets, bandRow, crossfadeLabel, crossfade,
      el('p', 'sound-note', 'Blend the end of one song into the next. Applies to automatic song changes on this device.'));
    document.body.append(soundDialog);

    const open = refinedElement('button', 'icon-action', null, {
      type: 'button', id: 'sound-open', title: 'Equalizer & crossfade', 'aria-label': 'Equalizer and crossfade',
    });
    setControlIcon(open, 'sliders');
    const extra = $('.player-extra');
    extra.prepend(open);
    const volume = extra.querySelector('label');
    if (volume) extra.prepend(volume);
    open.addEventListener('click', async () => {
      refreshSound();
      if (!soundDialog.open) soundDialog.showModal();
      if (soundIsRemote()) return;
      let graph = null;
      try {
        graph = await audio.prepare();
      } catch {
        graph = null;
      }
      if (!graph) output.textContent = 'Sound processing is unavailable here. Your original audio can still play.';
    });
  }

  function refreshSound() {
    const remote = soundIsRemote();
    const current = typeof audio.settings === 'function' ? audio.settings() : TamoAudio.settings({});
    $('#sound-output').textContent = remote
      ? 'External output controls its own sound. Equalizer and crossfade resume when you play on this device.'
      : 'Sound shaping for this device. Boosted bands automatically lower the input level to leave room for the music.';
    const enabled = $('#eq-enabled');
    enabled.checked = current.enabled;
    enabled.disabled = remote;
    const crossfade = $('#crossfade');
    crossfade.value = String(current.crossfade);
    crossfade.disabled = remote;
    $('#crossfade-value').textContent = current.crossfade ? `${current.crossfade} seconds` : 'Off';
    const locked = remote || !current.enabled;
    soundDialog.querySelectorAll('.eq-band').forEach((band, index) => {
      const gain = current.gains[index];
      const range = band.querySelector('input');
      range.value = String(gain);
      range.disabled = locked;
      band.querySelector('output').textContent = `${gain > 0 ? '+' : ''}${gain} dB`;
    });
    soundDialog.querySelectorAll('.eq-presets button').forEach((button, index) => {
      const preset = TamoAudio.presets[index];
      button.disabled = locked;
      button.setAttribute('aria-pressed', String(preset.gains.every((gain, band) => gain === current.gains[band])));
    });
  }

  // Starts the next song's fade when the current one is within the crossfade
  // length of its end: once per play key, never for an external output.
  let crossfadeKey = null;
  audio.addEventListener('timeupdate', () => {
    const length = typeof audio.settings === 'function' ? audio.settings().crossfade : 0;
    const remaining = audio.duration - audio.currentTime;
    const key = `${state.playVersion}:${state.index}`;
    if (state.crossfadePending || !length || soundIsRemote() || audio.paused
      || (typeof audio.isTransitioning === 'function' && audio.isTransitioning())) return;
    if (!(Number.isFinite(remaining) && remaining > 0) || remaining > length || audio.currentTime < length) return;
    if (key === crossfadeKey) return;
    let next;
    if (state.repeat === 'one') next = state.index;
    else if (state.index + 1 < state.queue.length) next = state.index + 1;
    else if (state.repeat === 'all') next = 0;
    else return;
    crossfadeKey = key;
    state.crossfadePending = true;
    Promise.resolve(playAt(next, true)).finally(() => {
      state.crossfadePending = false;
    });
  });

  // ==== Play options ====

  const orderDialog = refinedElement('dialog', 'order-dialog', null, { 'aria-labelledby': 'order-title' });
  {
    const top = el('div', 'dialog-top');
    const heading = refinedElement('h2', null, 'Keep the music going.', { id: 'order-title' });
    const close = closeButton('order-close', 'Close play options');
    close.addEventListener('click', () => orderDialog.close());
    top.append(heading, close);

    const actions = el('div', 'order-actions');
    const once = refinedElement('button', 'primary', 'Shuffle once', { type: 'button', id: 'shuffle-once' });
    const loop = refinedElement('button', 'secondary', 'Shuffle & repeat collection', { type: 'button', id: 'shuffle-loop' });
    actions.append(once, loop);

    const fieldset = el('fieldset');
    fieldset.append(el('legend', null, 'Repeat'));
    for (const [value, text] of [['off', 'Stop at the end'], ['all', 'Repeat the queue'], ['one', 'Repeat this song']]) {
      const label = el('label');
      const radio = refinedElement('input', null, null, { type: 'radio', name: 'repeat-mode', value });
      radio.addEventListener('change', () => {
        if (radio.checked) repeatMode(value);
      });
      label.append(radio, el('span', null, text));
      fieldset.append(label);
    }

    const note = el('p', 'order-note',
      'Shuffle plays each song once before repeating. Start an album or song to replace the queue.');
    orderDialog.append(top, actions, fieldset, note);
    document.body.append(orderDialog);

    const shuffleWith = (mode) => {
      repeatMode(mode);
      orderDialog.close();
      shuffleCollection();
    };
    once.addEventListener('click', () => shuffleWith('off'));
    loop.addEventListener('click', () => shuffleWith('all'));
  }

  const repeatLabels = { one: 'Repeat this song · play options', all: 'Repeat queue · play options', off: 'Play options' };

  function repeatMode(value) {
    const changed = value !== state.repeat;
    state.repeat = value;
    if (changed && state.heos) {
      post('/api/heos/control', { pid: state.heos.pid, action: 'repeat', repeat: value })
        .catch((error) => notice(error.message));
    }
    const button = $('#repeat');
    button.setAttribute('aria-pressed', String(value !== 'off'));
    button.setAttribute('aria-label', repeatLabels[value] || repeatLabels.off);
    button.dataset.mode = value;
    for (const radio of orderDialog.querySelectorAll('input[name="repeat-mode"]')) radio.checked = radio.value === value;
  }

  for (const id of ['#shuffle', '#repeat']) {
    $(id).addEventListener('click', () => {
      repeatMode(state.repeat);
      if (!orderDialog.open) orderDialog.showModal();
    });
  }
  repeatMode(state.repeat);

  // ==== Album dialog ====

  let selectedAlbum = { tracks: [], version: 0 };

  const albumDialog = refinedElement('dialog', 'album-dialog', null, { 'aria-labelledby': 'album-title' });
  {
    const top = el('div', 'dialog-top');
    const close = closeButton('album-close', 'Close album');
    close.addEventListener('click', () => albumDialog.close());
    top.append(refinedElement('h2', null, '', { id: 'album-title' }), close);

    const heading = el('div', 'album-heading');
    const art = refinedElement('div', null, null, { id: 'album-art' });
    const info = el('div', 'album-info');
    const artist = refinedElement('p', null, '', { id: 'album-artist' });
    const feedback = refinedElement('p', null, '', { id: 'album-feedback', role: 'status' });
    const actions = el('div', 'album-actions');
    const play = refinedElement('button', 'primary', null, { type: 'button', id: 'album-play' });
    setControlIcon(play, 'play');
    play.append(el('span', null, 'Play album'));
    const save = refinedElement('button', 'secondary', null, {
      type: 'button', id: 'album-download', 'aria-label': 'Download album', title: 'Download album for offline listening',
    });
    setControlIcon(save, 'download');
    actions.append(play, save);
    info.append(artist, feedback, actions);
    heading.append(art, info);

    albumDialog.append(top, heading, refinedElement('div', null, null, { id: 'album-tracks' }));
    document.body.append(albumDialog);
  }

  function albumStatusText(tracks) {
    const count = `${tracks.length} ${tracks.length === 1 ? 'song' : 'songs'}`;
    const known = tracks.filter((t) => Number.isFinite(t.duration) && t.duration > 0);
    if (!known.length) return `${count} · duration unavailable`;
    const seconds = known.reduce((sum, t) => sum + t.duration, 0);
    return `${count} · ${time(seconds)}${known.length < tracks.length ? ' + unknown time' : ''}`;
  }

  function showAlbumButtons() {
    const tracks = selectedAlbum.tracks;
    $('#album-play').disabled = !tracks.length;
    $('#album-download').disabled = !tracks.length || !state.online || selectedAlbum.downloading === true;
  }

  async function openAlbum(record) {
    selectedAlbum = { tracks: [], version: selectedAlbum.version + 1, record };
    const version = selectedAlbum.version;
    $('#album-title').textContent = record.album;
    $('#album-artist').textContent = record.album_artist;
    $('#album-art').replaceChildren(artwork(record, 'cover'));
    if (typeof showAlbumCoverButtons === 'function') {
      showAlbumCoverButtons(JSON.stringify([record.album_artist, record.album]), record.id);
    }
    $('#album-tracks').replaceChildren();
    showAlbumButtons();
    $('#album-feedback').textContent = 'Opening this record…';
    if (!albumDialog.open) albumDialog.showModal();

    let tracks;
    try {
      tracks = await albumTracks(record);
    } catch (error) {
      if (version === selectedAlbum.version && albumDialog.open) $('#album-feedback').textContent = error.message;
      return;
    }
    if (version !== selectedAlbum.version || !albumDialog.open) return;
    selectedAlbum.tracks = tracks;
    $('#album-tracks').replaceChildren(...tracks.map((track, row) => {
      const line = trackRow(track);
      // The row's own button plays the song alone; in the album it starts the
      // album at this row and wraps around to the rows before it.
      line.addEventListener('click', (event) => {
        if (!event.target.closest('.track-main')) return;
        event.stopPropagation();
        albumDialog.close();
        playTracks(tracks.slice(row).concat(tracks.slice(0, row)));
      }, true);
      return line;
    }));
    $('#album-feedback').textContent = albumStatusText(tracks);
    showAlbumButtons();
  }

  // A closed dialog ends the opening it showed, so a late answer is dropped.
  albumDialog.addEventListener('close', () => {
    selectedAlbum.version += 1;
  });

  $('#album-play').addEventListener('click', () => {
    const tracks = selectedAlbum.tracks.slice();
    albumDialog.close();
    playTracks(tracks);
  });

  $('#album-download').addEventListener('click', async () => {
    const album = selectedAlbum;
    const tracks = album.tracks.slice();
    const feedback = $('#album-feedback');
    album.downloading = true;
    showAlbumButtons();
    try {
      for (let position = 0; position < tracks.length; position += 1) {
        feedback.textContent = `Saving song ${position + 1} of ${tracks.length}…`;
        await download(tracks[position], null);
      }
      feedback.textContent = 'This album is ready offline.';
    } catch (error) {
      feedback.textContent = error.message;
    } finally {
      album.downloading = false;
      if (album === selectedAlbum) showAlbumButtons();
      renderDownloadSummary();
    }
  });

  window.addEventListener('online', showAlbumButtons);
  window.addEventListener('offline', () => {
    if (albumDialog.open) $('#album-download').disabled = true;
  });

  // Album cards open the dialog; the card's round key still plays at once. The
  // record of each card is bound by position after every render.
  const albumCardRecords = new WeakMap();

  $('#albums').addEventListener('click', (event) => {
    const open = event.target.closest('.album-open');
    if (!open) return;
    const record = albumCardRecords.get(open);
    if (!record) return;
    event.stopPropagation();
    openAlbum(record);
  }, true);

  function bindAlbumCards() {
    if ((state.workspace || 'player') !== 'player' || !collectionsReady()) return;
    const records = albumRecords();
    const cards = $('#albums').children;
    const count = Math.min(records.length, cards.length);
    for (let position = 0; position < count; position += 1) {
      const record = records[position];
      const open = cards[position].querySelector('.album-open');
      if (!open) continue;
      albumCardRecords.set(open, record);
      const title = `Open ${record.album} by ${record.album_artist}${metadataHint(record)}`;
      if (open.title !== title) open.title = title;
    }
  }

  // ==== After every render ====

  App.on('rendered', () => {
    bindAlbumCards();
    renderDownloadSummary();
    renderWelcome();
  });

  // ==== Download summary ====

  const downloadSummary = refinedElement('section', 'download-summary', null, {
    id: 'download-summary', 'aria-label': 'Offline collection',
  });
  downloadSummary.hidden = true;
  $('.collection .section-top').after(downloadSummary);
  let downloadSummaryVersion = 0;

  async function renderDownloadSummary() {
    const version = ++downloadSummaryVersion;
    if ((state.workspace || 'player') !== 'player' || state.view !== 'downloads') {
      downloadSummary.hidden = true;
      return;
    }
    let songs;
    try {
      songs = await saved();
    } catch {
      songs = [];
    }
    if (version !== downloadSummaryVersion) return;
    let bytes = 0;
    for (const song of songs) bytes += (song.blob ? song.blob.size : 0) + (song.cover ? song.cover.size : 0);
    const text = el('div');
    text.append(el('strong', null, `${songs.length} songs ready offline`),
      el('p', null, `${formatBytes(bytes)} saved on this device. Removing a download leaves your home library unchanged.`));
    const remove = refinedElement('button', 'secondary', 'Remove all downloads', { type: 'button' });
    remove.disabled = songs.length === 0;
    remove.addEventListener('click', () => $('#clear-downloads').click());
    downloadSummary.replaceChildren(text, remove);
    downloadSummary.hidden = false;
  }

  // ==== Welcome and resume corner ====

  function renderWelcome() {
    const context = typeof window.tamorixListeningContext === 'function'
      ? window.tamorixListeningContext()
      : { greeting: 'Welcome back.', description: 'The records you return to. What sounds good today?' };
    const last = typeof recentSongs === 'function' ? recentSongs()[0] || null : null;
    const corner = document.querySelector('.resume-corner');
    if (corner) {
      corner.hidden = !last;
      corner.disabled = !last;
      const lines = corner.querySelectorAll('strong, small');
      if (lines[0]) lines[0].textContent = 'Pick up where you left off';
      if (lines[1]) lines[1].textContent = last ? `${last.title} · ${last.artist}` : '';
      corner.setAttribute('aria-label', last ? `Resume ${last.title} by ${last.artist}` : 'No recent song');
      corner.resumeTrack = last;
      if (!corner.dataset.resumeReady) {
        corner.dataset.resumeReady = 'true';
        corner.addEventListener('click', () => {
          const track = corner.resumeTrack;
          if (!track) return;
          const playing = current();
          if (playing && playing.id === track.id) {
            if (audio.paused) $('#play').click();
          } else {
            playTracks([track]);
          }
        });
      }
    }
    if ((state.workspace || 'player') === 'player' && state.view === 'library') {
      const hasHistory = typeof ListeningRoom.listeningHistory === 'object' && Object.keys(ListeningRoom.listeningHistory).length > 0;
      const heading = hasHistory ? 'Welcome back.' : context.greeting;
      if ($('#heading').textContent !== heading) $('#heading').textContent = heading;
      const pick = Array.isArray(window.tamorixPersonalPicks)
        ? window.tamorixPersonalPicks.find((item) => item && item.kind === 'song')
        : null;
      const description = pick && pick.reason ? pick.reason : context.description;
      if ($('#description').textContent !== description) $('#description').textContent = description;
    }
  }
  window.tamorixWelcome = renderWelcome;
  new MutationObserver(renderWelcome).observe($('.player-left'), { childList: true });
  setInterval(renderWelcome, 60000);

  // ==== Seek feedback ====

  {
    const seek = $('#seek');
    const light = () => seek.classList.add('tuning');
    const dim = () => seek.classList.remove('tuning');
    seek.addEventListener('pointerdown', light);
    seek.addEventListener('keydown', light);
    for (const name of ['change', 'blur', 'pointerup', 'pointercancel']) seek.addEventListener(name, dim);
  }

  // ==== Movie playback settings ====

  {
    const tools = $('#movie-player .movie-tools');
    const settings = el('details', 'movie-settings');
    const summary = refinedElement('summary', null, null, { title: 'Playback settings', 'aria-label': 'Playback settings' });
    setControlIcon(summary, 'sliders');
    const light = refinedElement('span', 'pilot-light', null, { id: 'movie-state-indicator', 'data-status': 'online' });
    summary.append(el('span', 'movie-settings-text', 'Settings'), light);
    const content = el('div', 'movie-settings-content');
    const header = el('div', 'movie-settings-header');
    const close = closeButton('movie-settings-close', 'Close playback settings');
    header.append(el('h3', null, 'Playback'), close);
    const body = el('div', 'movie-settings-body');
    const hint = $('.movie-hint');
    hint.open = false;
    body.append($('.movie-quality-label'), $('#movie-conversion'), hint);
    content.append(header, body);
    settings.append(summary, content);
    tools.append(settings);

    const closeSettings = () => {
      settings.open = false;
      summary.focus();
    };
    close.addEventListener('click', closeSettings);
    settings.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && settings.open) {
        event.preventDefault();
        event.stopPropagation();
        closeSettings();
      }
    });

    const status = $('#movie-status');
    const attention = refinedElement('button', 'secondary', 'Playback settings', { type: 'button' });
    attention.hidden = true;
    status.after(attention);
    attention.addEventListener('click', () => {
      settings.open = true;
      close.focus();
    });

    const conversion = $('#movie-conversion');
    const followConversion = () => {
      const failed = ['failed', 'cancelled'].includes(conversion.dataset.state);
      light.dataset.status = failed ? 'offline' : 'online';
    };
    new MutationObserver(followConversion).observe(conversion, { attributes: true, attributeFilter: ['data-state'] });
    followConversion();

    const movieOpen = () => typeof movieState === 'object' && movieState !== null && Boolean(movieState.current);
    const followStatus = () => {
      const needs = movieOpen()
        && (conversion.dataset.state === 'failed' || $('#video').dataset.playbackError !== undefined);
      status.classList.toggle('needs-attention', needs);
    };
    new MutationObserver(followStatus).observe(status, { childList: true, characterData: true, subtree: true });
    new MutationObserver(() => {
      attention.hidden = !status.classList.contains('needs-attention');
    }).observe(status, { attributes: true, attributeFilter: ['class'] });

    App.on('movie-opening', () => {
      settings.open = false;
    });
  }

  // ==== Album covers chosen on this device ====

  const albumCoverChooser = refinedElement('input', null, null, {
    type: 'file', accept: 'image/jpeg,image/png,image/webp',
  });
  albumCoverChooser.hidden = true;
  document.body.append(albumCoverChooser);

  const chooseCoverButton = refinedElement('button', 'secondary album-art-action', 'Choose cover', {
    type: 'button', title: 'Choose an album cover on this device',
  });
  const findCoverButton = refinedElement('button', 'secondary album-art-action', 'Find cover', {
    type: 'button', title: 'Look up this album and artist with MusicBrainz / Cover Art Archive. No audio is sent.',
  });
  chooseCoverButton.hidden = true;
  findCoverButton.hidden = true;
  $('.album-actions').append(chooseCoverButton, findCoverButton);

  const coverLimits = Object.freeze({
    types: ['image/jpeg', 'image/png', 'image/webp'],
    chosenBytes: 8 * 1024 * 1024,
    foundBytes: 10 * 1024 * 1024,
    pixels: 10000,
  });

  function showAlbumCoverButtons(key, trackId) {
    for (const button of [chooseCoverButton, findCoverButton]) {
      button.dataset.albumKey = key;
      button.dataset.trackId = trackId;
      button.hidden = false;
    }
  }

  // Checks a chosen file against the type, byte and pixel limits; `tooLarge` is
  // the message for an image past the pixel limit.
  async function checkChosenImage(file, tooLarge) {
    if (!coverLimits.types.includes(file.type) || file.size > coverLimits.chosenBytes) {
      throw new Error('Choose a JPG, PNG or WebP smaller than 8 MB.');
    }
    const size = await imageFileSize(file);
    if (size.width > coverLimits.pixels || size.height > coverLimits.pixels) throw new Error(tooLarge);
  }

  chooseCoverButton.addEventListener('click', () => albumCoverChooser.click());

  albumCoverChooser.addEventListener('change', async () => {
    const file = albumCoverChooser.files && albumCoverChooser.files[0];
    albumCoverChooser.value = '';
    const key = chooseCoverButton.dataset.albumKey;
    if (!file || !key) return;
    const feedback = $('#album-feedback');
    try {
      await checkChosenImage(file, 'Choose an image smaller than 10,000 pixels on either side.');
      await posterStore('readwrite', (store) => store.put(file, `album:${key}`));
      resetArtwork();
      feedback.textContent = 'Cover saved on this device. Original files are unchanged.';
    } catch (error) {
      feedback.textContent = error.message;
    }
  });

  findCoverButton.addEventListener('click', async () => {
    const key = findCoverButton.dataset.albumKey;
    const trackId = findCoverButton.dataset.trackId;
    if (!key || !trackId) return;
    const feedback = $('#album-feedback');
    findCoverButton.disabled = true;
    feedback.textContent = 'Looking up the album and artist with MusicBrainz / Cover Art Archive…';
    try {
      const response = await fetch(`/api/art/${encodeURIComponent(trackId)}/lookup`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}', credentials: 'same-origin',
      }).catch(() => {
        throw new Error(OFFLINE_NOTICE);
      });
      if (!response.ok) {
        let message = '';
        try {
          const body = await response.json();
          message = body && body.error ? String(body.error) : '';
        } catch {
          message = '';
        }
        throw new Error(message || 'Cover lookup is unavailable. Try Choose cover.');
      }
      const image = await response.blob();
      if (image.size > coverLimits.foundBytes) throw new Error('That cover is too large.');
      await posterStore('readwrite', (store) => store.put(image, `album:${key}`));
      resetArtwork();
      feedback.textContent = 'Cover found by MusicBrainz / Cover Art Archive and saved on this device.';
    } catch (error) {
      feedback.textContent = error.message;
    } finally {
      findCoverButton.disabled = false;
    }
  });

  // ==== Mood section of the personalisation dialog ====

  // Track id → mood labels, as the server's mood index lists them.
  let localMoodIndex = {};

  function drawMoodSection() {
    const result = $('#ai-result');
    if (!result) return;
    for (const old of result.querySelectorAll(':scope > .local-moods')) old.remove();
    const labels = [...new Set(Object.values(localMoodIndex).flatMap((entry) => (Array.isArray(entry) ? entry : [])))];
    if (!labels.length) return;
    const section = el('section', 'local-moods');
    section.append(el('h3', null, 'Play one of your moods.'), ...labels.map((label) => {
      const button = el('button', 'secondary', label);
      button.type = 'button';
      button.addEventListener('click', () => playMood(label));
      return button;
    }));
    result.prepend(section);
  }

  async function loadMoodIndex() {
    try {
      const answer = await api('/api/moods');
      const items = answer && answer.items;
      localMoodIndex = items && typeof items === 'object' && !Array.isArray(items) ? items : {};
    } catch {
      localMoodIndex = {};
    }
    drawMoodSection();
  }

  // Pages through the whole library for the songs tagged with the label and
  // plays them in library order.
  async function playMood(label) {
    const intent = beginPlaybackIntent();
    const found = [];
    try {
      for (let offset = 0; ;) {
        const answer = await api(`/api/tracks?offset=${offset}`);
        if (!isPlaybackIntent(intent)) return;
        const page = Array.isArray(answer.tracks) ? answer.tracks : [];
        if (!page.length) break;
        found.push(...page.filter((t) => Array.isArray(localMoodIndex[t.id]) && localMoodIndex[t.id].includes(label)));
        offset += page.length;
        if (offset >= answer.total) break;
      }
      if (!found.length) {
        notice('No songs have that mood in this library yet.');
        return;
      }
      const playing = playTracks(found, intent);
      const dialog = $('#ai-dialog');
      if (dialog && dialog.open) dialog.close();
      await playing;
    } catch (error) {
      if (isPlaybackIntent(intent)) notice(error.message);
    }
  }

  {
    App.on('moods-saved', loadMoodIndex);

    const install = (dialog) => {
      if (dialog.dataset.localMoods === 'ready') return;
      dialog.dataset.localMoods = 'ready';
      new MutationObserver(() => {
        if (dialog.open) loadMoodIndex();
      }).observe(dialog, { attributes: true, attributeFilter: ['open'] });
      const result = $('#ai-result');
      if (result) {
        new MutationObserver(() => {
          if (!result.querySelector(':scope > .local-moods') && Object.keys(localMoodIndex).length) drawMoodSection();
        }).observe(result, { childList: true });
      }
    };
    const watcher = new MutationObserver(() => {
      const dialog = $('#ai-dialog');
      if (!dialog) return;
      watcher.disconnect();
      install(dialog);
    });
    if ($('#ai-dialog')) install($('#ai-dialog'));
    else watcher.observe(document.body, { childList: true });

    document.addEventListener('click', (event) => {
      if (!(event.target instanceof Element) || !event.target.closest('.ai-corner')) return;
      loadMoodIndex();
      renderWelcome();
    });
  }

  // ==== Start-up (keep last) ====

  if (state.tracks.length) render();

  return Object.freeze({ repeatMode });
})();
