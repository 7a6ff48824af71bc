'use strict';

// The movie theatre: the searchable, sortable movie list as poster shelves or a
// compact list, and the movie player, which plays the original file or a
// compatible HLS stream that the home server prepares on demand, with the
// conversion panel, resume positions, subtitles and error recovery. It is the
// shell's "movies" view and runs the hooks "movies-rendered", "movie-opening"
// and "movie-source-changed" for later scripts.

const Movies = (() => {
  const { $, audio, el, notice, setControlIcon, time } = App.Core;
  const { plural, searchText } = App.Library;
  const { load, render, showLogin, state } = App;
  const { api, post } = App.Api;
  const { setOnline } = App.Connection;
  const { controlHeos, hostPresent, nativeAudioCommand } = App.Output;

  const MOVIE_SORTS = ['title_asc', 'title_desc', 'duration_asc', 'duration_desc', 'modified_desc', 'modified_asc'];
  const MOVIE_POLL_MS = 1500;
  const MOVIE_CANCEL_POLL_MS = 1000;
  const MOVIE_SAVE_EVERY_MS = 10000;
  const MOVIE_END_MARGIN_S = 20;
  const MOVIE_INTERRUPTED = 'The stream was interrupted. Reopen this movie to retry, or try Original file.';

  function storedMovieValue(key) {
    return App.storage.read(key);
  }

  // A refused write leaves the choice for this page only.
  function storeMovieValue(key, value) {
    App.storage.write(key, value);
  }

  const movieState = {
    items: [],
    total: 0,
    current: null,
    hls: null,
    poll: null,
    waiting: false, // the conversion waits for another movie's to end
    playVersion: 0,
    progressAt: 0,
    playIntent: false,
    changingSource: false,
    fallback: false,
    cancelling: false,
    attached: false,
    loading: false,
    error: '',
    display: storedMovieValue('tamorix-movie-view') === 'list' ? 'list' : 'posters',
    sort: MOVIE_SORTS.includes(storedMovieValue('tamorix-movie-sort')) ? storedMovieValue('tamorix-movie-sort') : 'title_asc',
    metadataAvailable: true,
    transcodingAvailable: true,
  };

  const video = $('#video');
  const movieVideo = video;

  function movieURL(movie, rest) {
    return `/api/video/${encodeURIComponent(movie.id)}/${rest}`;
  }

  // ==== Movie list ====

  function movieRuntime(movie) {
    const duration = Number(movie.duration);
    if (!Number.isFinite(duration) || duration <= 0) return 'Details pending';
    if (duration < 60) return `${Math.round(duration)} sec`;
    return `${Math.round(duration / 60)} min`;
  }

  function movieDetail(movie) {
    return movie.height ? `${movie.height}p · ${movie.format}` : String(movie.format || '');
  }

  function movieWatched(movie) {
    const progress = Number(movie.progress) || 0;
    const duration = Number(movie.duration) || 0;
    if (progress <= 0 || duration <= 0) return '';
    const share = progress / duration;
    return share >= 0.98 ? 'Watched' : `${Math.round(share * 100)}% watched`;
  }

  function movieCard(movie, list) {
    const card = el('button', list ? 'movie-card movie-row' : 'movie-card');
    card.type = 'button';
    card.setAttribute('aria-label', `Watch ${movie.title}`);
    const poster = el('span', 'movie-poster');
    const image = el('img');
    image.alt = '';
    image.loading = 'lazy';
    image.decoding = 'async';
    image.addEventListener('error', () => image.remove());
    image.src = movieURL(movie, 'poster');
    const badge = el('span', 'play-badge');
    setControlIcon(badge, 'play');
    poster.append(image, badge);
    const progress = Number(movie.progress) || 0;
    const duration = Number(movie.duration) || 0;
    if (progress > 0 && duration > 0) {
      const bar = el('span', 'movie-progress');
      const fill = el('span');
      fill.style.width = `${Math.min(100, (progress / duration) * 100)}%`;
      bar.append(fill);
      poster.append(bar);
    }
    const ticket = el('span', 'movie-ticket');
    ticket.append(el('strong', null, movie.title),
      el('small', null, list ? movieDetail(movie) : `${movieRuntime(movie)} · ${movieDetail(movie)}`));
    card.append(poster, ticket);
    if (list) {
      card.append(el('span', 'movie-runtime', movieRuntime(movie)), el('span', 'movie-format', movieDetail(movie)),
        el('span', 'movie-watched', movieWatched(movie)), el('span', 'movie-chevron', '›'));
    }
    card.addEventListener('click', () => openMovie(movie));
    return card;
  }

  function renderMovies() {
    const list = movieState.display === 'list';
    const movies = $('#movies');
    $('#section-title').textContent = 'Now showing in your library';
    $('#count').textContent = movieState.loading && !movieState.items.length
      ? 'Opening your movies…'
      : `${plural(movieState.total, 'movie', 'movies')} · your collection`;
    $('#albums').hidden = true;
    $('#songs').hidden = true;
    $('#album-results-status').hidden = true;
    const albumSwitch = $('#albums-view').closest('.view-toggle');
    if (albumSwitch) albumSwitch.hidden = true;
    $('#movie-library-tools').hidden = false;
    $('#movie-sort').value = movieState.sort;
    $('#movie-posters-view').classList.toggle('selected', !list);
    $('#movie-posters-view').setAttribute('aria-pressed', String(!list));
    $('#movie-list-view').classList.toggle('selected', list);
    $('#movie-list-view').setAttribute('aria-pressed', String(list));

    const more = $('#more');
    more.hidden = movieState.items.length >= movieState.total;
    more.toggleAttribute('aria-disabled', movieState.loading);

    const status = $('#movie-results-status');
    status.replaceChildren();
    status.hidden = !movieState.loading && !movieState.error;
    if (movieState.loading) {
      status.textContent = 'Loading movies…';
    } else if (movieState.error) {
      const retry = el('button', 'quiet', 'Try again');
      retry.type = 'button';
      retry.addEventListener('click', () => load(movieState.items.length > 0));
      status.append(el('span', null, movieState.error), retry);
    }

    const empty = !movieState.items.length && !movieState.loading && !movieState.error;
    $('#empty').hidden = !empty;
    if (empty) {
      $('#empty h3').textContent = searchText() ? 'No matching movies.' : 'Make room for movie night.';
      $('#empty p').textContent = 'Choose File → Library settings on the home computer to add movie folders. Your files stay where they are.';
    }

    const head = $('#movie-list-head');
    head.hidden = !list || !movieState.items.length;
    if (list && !head.children.length) {
      head.append(el('span'), el('span', null, 'Title'), el('span', null, 'Runtime'), el('span', null, 'Format'),
        el('span', null, 'Progress'), el('span'));
    }
    movies.hidden = false;
    movies.classList.toggle('movie-list', list);
    movies.replaceChildren(...movieState.items.map((movie) => movieCard(movie, list)));
    App.run('movies-rendered');
  }

  // The music view's render leaves no part of the theatre's list showing.
  App.on('rendered', (view) => {
    if (view !== 'music') return;
    $('#movies').hidden = true;
    $('#movie-library-tools').hidden = true;
    $('#movie-results-status').hidden = true;
    $('#movie-list-head').hidden = true;
    const albumSwitch = $('#albums-view').closest('.view-toggle');
    if (albumSwitch) albumSwitch.hidden = false;
    $('#more').removeAttribute('aria-disabled');
  });

  async function loadMovies(append) {
    state.loadVersion += 1;
    const version = state.loadVersion;
    movieState.loading = true;
    movieState.error = '';
    if (!append) movieState.items = [];
    render();
    const offset = append ? movieState.items.length : 0;
    try {
      const answer = await api(`/api/videos?q=${encodeURIComponent(searchText())}&offset=${offset}&sort=${movieState.sort}`);
      if (version !== state.loadVersion) return undefined;
      const videos = Array.isArray(answer.videos) ? answer.videos : [];
      movieState.items = append ? movieState.items.concat(videos) : videos;
      movieState.total = Number(answer.total) || 0;
      movieState.metadataAvailable = answer.metadata_available !== false;
      movieState.transcodingAvailable = answer.transcoding_available !== false;
      movieState.loading = false;
      setOnline(true);
      render();
    } catch (error) {
      if (version !== state.loadVersion) return undefined;
      movieState.loading = false;
      movieState.error = 'Movies could not load. Try again.';
      render();
      if (error.status === 401) showLogin();
    }
    return undefined;
  }

  function enterMovies() {
    document.body.classList.add('browsing-movies');
    $('#heading').textContent = 'Tonight at home.';
    $('#description').textContent = 'Your collection. Your own picture house. Choose a film and settle in.';
    $('#search').placeholder = 'Search your movies';
    $('#shuffle').hidden = true;
  }

  // Leaving the theatre closes the movie that is open.
  function leaveMovies() {
    if (movieState.current) closeMovie(false);
  }

  App.view('movies', { load: loadMovies, render: renderMovies, enter: enterMovies, leave: leaveMovies });

  App.on('login-opening', () => {
    if (state.nativeAudio) nativeAudioCommand('stop');
    if (movieState.current) closeMovie(false);
  });

  App.on('signing-out', () => closeMovie(false));

  $('#movie-sort').addEventListener('change', () => {
    const value = $('#movie-sort').value;
    movieState.sort = MOVIE_SORTS.includes(value) ? value : 'title_asc';
    storeMovieValue('tamorix-movie-sort', movieState.sort);
    load();
  });

  for (const [id, display] of [['#movie-posters-view', 'posters'], ['#movie-list-view', 'list']]) {
    $(id).addEventListener('click', () => {
      movieState.display = display;
      storeMovieValue('tamorix-movie-view', display);
      render();
    });
  }

  // ==== Movie player ====

  function movieStatus(text) {
    $('#movie-status').textContent = text || '';
  }

  const CONVERSION_TEXTS = {
    preparing: ['Getting your movie ready', () => 'Preparing a compatible stream on your home computer.'],
    ready: ['Converting while you watch', (job) => {
      const prepared = Number(job.prepared_seconds);
      return `${Number.isFinite(prepared) && prepared > 0 ? `${time(prepared)} ready. ` : ''}Preparing the rest as you watch.`;
    }],
    complete: ['Ready to stream', () => 'Ready on your home computer. Seek anywhere.'],
    cancelling: ['Stopping conversion…', () => 'Stopping the prepared stream. Originals stay unchanged.'],
    cancelled: ['Conversion cancelled', () => 'Choose a quality to prepare it again, or try Original.'],
    queued: ['Waiting for another movie',
      () => 'Another movie is being prepared on your home computer. This one starts by itself when it is done.'],
    failed: ['Conversion could not finish',
      (job) => job.error || 'Try again, or choose Original file if this device supports it.'],
  };
  const CONVERSION_OTHER = ['Conversion is no longer running',
    () => 'Try again to create a compatible stream on your home computer.'];

  function conversionState(job) {
    const status = String(job.status || 'idle');
    const stopped = ['failed', 'cancelled', 'idle'].includes(status) || !CONVERSION_TEXTS[status];
    const panel = $('#movie-conversion');
    panel.hidden = false;
    panel.dataset.state = status;
    const cancel = $('#movie-cancel');
    cancel.hidden = !['queued', 'preparing', 'ready', 'cancelling'].includes(status);
    cancel.disabled = status === 'cancelling';
    $('#movie-retry').hidden = !stopped;
    $('#conversion-light').dataset.status = stopped ? 'offline' : 'online';
    const bar = $('#conversion-progress');
    const amount = $('#conversion-amount');
    bar.hidden = stopped;
    const progress = job.progress;
    if (stopped || typeof progress !== 'number' || !Number.isFinite(progress)) {
      bar.removeAttribute('value');
      amount.textContent = '';
    } else {
      const share = Math.min(1, Math.max(0, progress));
      bar.value = share;
      amount.textContent = `${Math.floor(share * 100)}%`;
    }
    const [title, explain] = CONVERSION_TEXTS[status] || CONVERSION_OTHER;
    $('#conversion-title').textContent = title;
    $('#conversion-explanation').textContent = explain(job);
  }

  function clearMovieSource() {
    movieState.changingSource = true;
    movieVideo.pause();
    delete movieVideo.dataset.playbackError;
    if (movieState.hls) {
      movieState.hls.destroy();
      movieState.hls = null;
    }
    movieVideo.removeAttribute('src');
    for (const child of [...movieVideo.querySelectorAll('source, track')]) child.remove();
    movieVideo.load();
  }

  function saveMovieProgress() {
    const movie = movieState.current;
    const seconds = movieVideo.currentTime;
    if (!movie || typeof seconds !== 'number' || !Number.isFinite(seconds) || movieVideo.readyState < 1) {
      return Promise.resolve();
    }
    movieState.progressAt = Date.now();
    movie.progress = seconds;
    return post(movieURL(movie, 'progress'), { seconds }).catch(() => {});
  }

  function hlsLevel(quality) {
    if (quality === '360') return 0;
    if (quality === '720') return 1;
    return -1;
  }

  // Once metadata is there, and only for the current source: seek to the
  // position when it lies inside what can be played, then play or stay paused.
  function startAt(version, position) {
    const begin = () => {
      if (version !== movieState.playVersion) return;
      if (position > 0) {
        const seekable = movieVideo.seekable;
        const end = seekable && seekable.length ? seekable.end(seekable.length - 1) : movieVideo.duration;
        if (!Number.isFinite(end) || position < end) {
          movieVideo.currentTime = position;
        } else {
          movieStatus(`Your saved position (${time(position)}) is beyond the converted portion. Playback starts from the available part.`);
        }
      }
      movieState.changingSource = false;
      if (!movieState.playIntent) {
        movieVideo.pause();
        return;
      }
      Promise.resolve(movieVideo.play()).catch(() => {
        if (version === movieState.playVersion) movieStatus('Ready. Press Play on the movie to begin.');
      });
    };
    if (movieVideo.readyState >= 1) begin();
    else movieVideo.addEventListener('loadedmetadata', begin, { once: true });
  }

  function attachStream(version, position) {
    const movie = movieState.current;
    const quality = $('#movie-quality').value;
    const master = movieURL(movie, 'hls/master.m3u8');
    movieState.attached = true;
    if (typeof Hls === 'function' && Hls.isSupported()) {
      movieVideo.dataset.delivery = 'hls-js';
      const player = new Hls({ enableWorker: false, maxBufferLength: 30 });
      movieState.hls = player;
      const recovered = { media: false, network: false };
      player.on(Hls.Events.MANIFEST_PARSED, () => {
        if (version !== movieState.playVersion) return;
        player.currentLevel = hlsLevel(quality);
        startAt(version, position);
      });
      player.on(Hls.Events.ERROR, (_, data) => {
        if (!data || !data.fatal || version !== movieState.playVersion) return;
        movieVideo.dataset.playbackError = `${data.type}: ${data.details}`;
        if (data.type === Hls.ErrorTypes.MEDIA_ERROR && !recovered.media) {
          recovered.media = true;
          player.recoverMediaError();
          return;
        }
        if (data.type === Hls.ErrorTypes.NETWORK_ERROR && !recovered.network) {
          recovered.network = true;
          player.startLoad(movieVideo.currentTime);
          return;
        }
        movieStatus(MOVIE_INTERRUPTED);
      });
      player.loadSource(master);
      player.attachMedia(movieVideo);
      return;
    }
    if (movieVideo.canPlayType('application/vnd.apple.mpegurl')) {
      movieVideo.dataset.delivery = 'native-hls';
      movieVideo.src = quality === 'auto' ? master : movieURL(movie, `hls/${quality}.m3u8`);
      startAt(version, position);
      return;
    }
    movieState.attached = false;
    movieVideo.dataset.playbackError = 'Adaptive streaming is unavailable in this browser. Try Safari or Original file.';
    movieStatus('Adaptive streaming is unavailable in this browser. Try Safari or Original file.');
  }

  function scheduleMoviePoll(version, position, delay) {
    clearTimeout(movieState.poll);
    movieState.poll = setTimeout(() => pollConversion(version, position), delay);
  }

  async function pollConversion(version, position) {
    const movie = movieState.current;
    if (!movie || version !== movieState.playVersion) return;
    let job;
    try {
      job = await api(movieURL(movie, 'job'));
    } catch (error) {
      if (version !== movieState.playVersion) return;
      movieStatus(error.message);
      $('#movie-cancel').hidden = true;
      $('#movie-retry').hidden = false;
      return;
    }
    if (version !== movieState.playVersion) return;
    const status = String(job.status || 'idle');
    if (movieState.cancelling && !['cancelled', 'complete', 'failed', 'cancelling'].includes(status)) {
      scheduleMoviePoll(version, position, MOVIE_CANCEL_POLL_MS);
      return;
    }
    conversionState(job);
    if (['cancelled', 'cancelling', 'failed', 'idle'].includes(status)) {
      if (status !== 'failed') clearMovieSource();
      if (status === 'failed') movieStatus('The stream stopped. Open Settings to retry.');
      else if (status === 'cancelling') movieStatus('Stopping playback…');
      else movieStatus('Playback stopped.');
    }
    if (status !== 'cancelling') movieState.cancelling = false;
    if ((status === 'ready' || status === 'complete') && !movieState.attached && !movieState.cancelling) {
      attachStream(version, position);
    }
    if (['preparing', 'ready', 'cancelling'].includes(status)) {
      scheduleMoviePoll(version, position, movieState.cancelling ? MOVIE_CANCEL_POLL_MS : MOVIE_POLL_MS);
    }
  }

  async function startMovieSource(position = 0, paused = !movieState.playIntent) {
    const movie = movieState.current;
    if (!movie) return;
    movieState.playIntent = !paused;
    movieState.playVersion += 1;
    const version = movieState.playVersion;
    clearTimeout(movieState.poll);
    clearMovieSource();
    movieState.cancelling = false;
    movieState.attached = false;
    movieState.waiting = false;
    for (const caption of Array.isArray(movie.captions) ? movie.captions : []) {
      const track = document.createElement('track');
      track.kind = 'subtitles';
      track.label = `${caption.title} (${caption.language})`;
      track.srclang = caption.language === 'und' ? 'en' : caption.language;
      track.src = movieURL(movie, `subtitle/${caption.index}`);
      movieVideo.append(track);
    }
    movieStatus('Opening your movie…');
    $('#movie-conversion').hidden = true;
    if ($('#movie-quality').value === 'original') {
      movieVideo.dataset.delivery = 'original';
      movieVideo.src = movieURL(movie, 'original');
      startAt(version, position);
      return;
    }
    conversionState({ status: 'preparing' });
    await prepareConversion(version, position);
  }

  // The home computer converts one movie at a time and refuses (429) a second
  // while another converts. That is no failure: the movie waits, says so and
  // asks again on the job poll's beat, until the source changes or it starts.
  async function prepareConversion(version, position) {
    const movie = movieState.current;
    if (!movie || version !== movieState.playVersion) return;
    try {
      await post(movieURL(movie, 'prepare'));
      if (version !== movieState.playVersion) return;
      if (movieState.waiting) movieStatus('Opening your movie…');
      movieState.waiting = false;
      await pollConversion(version, position);
    } catch (error) {
      if (version !== movieState.playVersion) return;
      if (error.status === 429) {
        if (!movieState.waiting) {
          conversionState({ status: 'queued' });
          movieStatus('Another movie is being prepared. This one starts by itself when it is done.');
        }
        movieState.waiting = true;
        clearTimeout(movieState.poll);
        movieState.poll = setTimeout(() => prepareConversion(version, position), MOVIE_POLL_MS);
        return;
      }
      movieState.waiting = false;
      conversionState({ status: 'failed', error: error.message });
      movieStatus('Playback needs attention. Open Settings to retry or choose another quality.');
    }
  }

  // The original file plays directly when the server cannot convert, or for
  // H.264 in MP4, M4V or MOV with AAC, MP3 or no audio; anything else converts.
  function movieQuality(movie, transcodingAvailable) {
    if (!transcodingAvailable) return 'original';
    const direct = String(movie.video_codec).toLowerCase() === 'h264'
      && ['MP4', 'M4V', 'MOV'].includes(String(movie.format).toUpperCase())
      && ['aac', 'mp3', 'none'].includes(String(movie.audio_codec).toLowerCase());
    return direct ? 'original' : 'auto';
  }

  function movieStart(movie) {
    const progress = Number(movie.progress) || 0;
    const duration = Number(movie.duration) || 0;
    if (progress <= 0) return 0;
    return duration > 0 && progress >= duration - MOVIE_END_MARGIN_S ? 0 : progress;
  }

  async function startMovie(movie) {
    notice('');
    audio.pause();
    if (state.nativeAudio) nativeAudioCommand('stop');
    if (state.heos && !state.heosPaused) {
      try {
        await controlHeos('stop');
      } catch (error) {
        notice(error.message);
        return;
      }
    }
    if (movieState.current) await closeMovie(false);
    movieState.current = movie;
    movieState.playIntent = true;
    movieState.progressAt = 0;
    movieState.fallback = false;
    $('#movie-title').textContent = movie.title;
    $('#movie-details').textContent = movie.video_codec === 'unknown'
      ? `${movie.format} · Codec details unavailable on the host.`
      : `${Math.round((Number(movie.duration) || 0) / 60)} minutes · ${movie.width} × ${movie.height} · `
        + `${String(movie.video_codec).toUpperCase()} / ${String(movie.audio_codec).toUpperCase()}`;
    const quality = $('#movie-quality');
    quality.value = movieQuality(movie, movieState.transcodingAvailable);
    for (const option of quality.options) option.disabled = !movieState.transcodingAvailable && option.value !== 'original';
    $('#movie-player').hidden = false;
    document.body.classList.add('watching-movie');
    window.scrollTo(0, 0);
    $('#movie-close').focus();
    await movieSource(movieStart(movie), false);
  }

  // Opens the movie; the hooks see the opening and the source it chose.
  function openMovie(movie) {
    App.run('movie-opening', movie);
    const task = startMovie(movie);
    App.run('movie-source-changed');
    return task;
  }

  function movieSource(...values) {
    const task = startMovieSource(...values);
    App.run('movie-source-changed');
    return task;
  }

  async function closeMovie(reload = true) {
    movieState.playVersion += 1;
    clearTimeout(movieState.poll);
    const saving = saveMovieProgress();
    clearMovieSource();
    movieState.changingSource = false;
    movieState.current = null;
    movieState.cancelling = false;
    movieState.attached = false;
    $('#movie-player').hidden = true;
    $('#movie-conversion').hidden = true;
    movieStatus('');
    document.body.classList.remove('watching-movie', 'cinema-window');
    await saving;
    if (reload && (state.workspace || 'player') === 'player' && state.view === 'movies') {
      await load();
      const first = $('#movies > .movie-card');
      if (first) first.focus();
    }
  }

  // ==== Player events and controls ====

  movieVideo.addEventListener('timeupdate', () => {
    if (movieState.current && Date.now() - movieState.progressAt > MOVIE_SAVE_EVERY_MS) saveMovieProgress();
  });
  for (const name of ['pause', 'ended']) {
    movieVideo.addEventListener(name, () => {
      if (movieState.current && !movieState.changingSource) saveMovieProgress();
    });
  }
  movieVideo.addEventListener('play', () => {
    if (movieState.current) movieState.playIntent = true;
  });
  movieVideo.addEventListener('pause', () => {
    if (!movieState.current || movieState.changingSource || movieVideo.ended || movieVideo.error) return;
    movieState.playIntent = false;
  });
  movieVideo.addEventListener('playing', () => {
    if (!movieState.current) return;
    movieStatus(movieVideo.dataset.delivery === 'original'
      ? 'Streaming the original from your home computer'
      : 'Streaming from your home computer · Compatible playback');
  });
  movieVideo.addEventListener('error', () => {
    const movie = movieState.current;
    const failure = movieVideo.error;
    if (!movie || !failure || movieState.cancelling || (!movieVideo.getAttribute('src') && !movieState.hls)) return;
    const original = movieVideo.dataset.delivery === 'original';
    if (original && movieState.transcodingAvailable && !movieState.fallback) {
      movieState.fallback = true;
      const position = Number.isFinite(movieVideo.currentTime) && movieVideo.currentTime > 0
        ? movieVideo.currentTime : Number(movie.progress) || 0;
      $('#movie-quality').value = 'auto';
      movieSource(position);
      return;
    }
    movieVideo.dataset.playbackError = `media ${failure.code}: ${failure.message || ''}`;
    if (!original) movieStatus(MOVIE_INTERRUPTED);
    else if (!movieState.transcodingAvailable) {
      movieStatus('This device cannot play the original format. Compatible playback needs FFmpeg on the home computer.');
    } else movieStatus('This format could not play. Choose Automatic playback to convert it on your home computer.');
  });

  $('#movie-close').addEventListener('click', () => closeMovie());

  $('#movie-quality').addEventListener('change', () => {
    const quality = $('#movie-quality').value;
    if (movieState.hls && quality !== 'original') {
      movieState.hls.currentLevel = hlsLevel(quality);
      return;
    }
    movieSource(Number(movieVideo.currentTime) || 0);
  });

  $('#movie-restart').addEventListener('click', () => {
    if (!movieState.current) return;
    movieVideo.currentTime = 0;
    saveMovieProgress();
    movieState.playIntent = true;
    Promise.resolve(movieVideo.play()).catch(() => movieStatus('Ready. Press Play on the movie to begin.'));
  });

  $('#movie-retry').addEventListener('click', () => {
    if (movieState.current) movieSource(Number(movieState.current.progress) || 0);
  });

  $('#movie-airplay').addEventListener('click', () => {
    if (hostPresent()) {
      movieStatus('To show this movie on a television, open macOS Control Center → Screen Mirroring. This shares your display, including other visible windows. The in-app AirPlay speaker picker supports music.');
    } else if (typeof movieVideo.webkitShowPlaybackTargetPicker === 'function') {
      movieVideo.webkitShowPlaybackTargetPicker();
    } else {
      movieStatus('Use Safari for Apple’s movie AirPlay picker.');
    }
  });

  $('#movie-cancel').addEventListener('click', async () => {
    const movie = movieState.current;
    if (!movie || movieState.cancelling) return;
    const version = movieState.playVersion;
    const button = $('#movie-cancel');
    button.disabled = true;
    let reply;
    try {
      reply = await post(movieURL(movie, 'cancel'));
    } catch (error) {
      if (version === movieState.playVersion) movieStatus(error.message);
      button.disabled = false;
      return;
    }
    if (version !== movieState.playVersion) return;
    if (reply && reply.status === 'complete') {
      conversionState({ status: 'complete', progress: 1 });
      return;
    }
    movieState.cancelling = true;
    movieState.waiting = false;
    clearTimeout(movieState.poll);
    const position = Number(movieVideo.currentTime) || Number(movie.progress) || 0;
    saveMovieProgress();
    clearMovieSource();
    conversionState({ status: (reply && reply.status) || 'cancelling' });
    movieStatus('Stopping playback…');
    pollConversion(version, position);
  });

  // ==== Reconnection hooks ====

  window.tamorixMovieConnectionState = function () {
    const movie = movieState.current;
    if (!movie) return null;
    const position = movieVideo.currentTime;
    return {
      id: movie.id,
      version: movieState.playVersion,
      position: typeof position === 'number' && Number.isFinite(position) ? position : 0,
      playing: movieState.playIntent,
    };
  };

  window.tamorixRestoreMovieConnection = function (saved) {
    const movie = movieState.current;
    if (!saved || !movie || movie.id !== saved.id || movieState.playVersion !== saved.version) return;
    const now = Number(movieVideo.currentTime) || 0;
    movieSource(Math.max(Number(saved.position) || 0, now), !movieState.playIntent);
  };

  return Object.freeze({ closeMovie, movieState, openMovie, video });
})();
