'use strict';

// The listening room: the page's surface around the player. This script holds
// the device-local artwork store that the artwork loader, the movie list and the
// album dialog share.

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

if (typeof window.renderMovies === 'function') {
  const previousRenderMovies = window.renderMovies;
  window.renderMovies = function () {
    const result = previousRenderMovies();
    applyMoviePosters();
    return result;
  };
}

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
