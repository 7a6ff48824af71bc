// Pure parts of the personalisation surface: the candidate choice (familiar
// items, the spread over the rest of the library, the daily rotation, the cap),
// the time-of-day context, and the listening-history thresholds of the bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { chooseCandidates, listeningContext } from '../../web/ai.mjs';

// The bridge's pure half: the module export of web/ai-host.js under node.
const require = createRequire(import.meta.url);
const AIHost = require('../../web/ai-host.js');

const songs = (count) => Array.from({ length: count }, (_, index) => ({
  id: `s${index}`, kind: 'song', title: `Song ${index}`, artist: 'A', album: 'B', favorite: false,
}));
const movies = (count) => Array.from({ length: count }, (_, index) => ({ id: `m${index}`, kind: 'movie', title: `Movie ${index}` }));

test('candidates: familiar first, then up to 14 of each kind spread evenly, never above 48', () => {
  const few = songs(7);
  assert.deepEqual(chooseCandidates(few).map((item) => item.id), few.map((item) => item.id), 'fewer than 20: all, in order');

  const library = [...songs(1000), ...movies(30)];
  const chosen = chooseCandidates(library, {}, 0);
  assert.equal(chosen.length, 48);
  const ids = chosen.map((item) => item.id);
  assert.deepEqual(ids.slice(0, 20), library.slice(0, 20).map((item) => item.id), 'no history: the first 20, stably');
  // 980 songs remain; 14 picks from start 0 are 70 apart.
  assert.deepEqual(ids.slice(20, 34), Array.from({ length: 14 }, (_, i) => `s${20 + i * 70}`));
  assert.deepEqual(ids.slice(34, 48), Array.from({ length: 14 }, (_, i) => `m${Math.floor((i * 30) / 14)}`));
  assert.equal(new Set(ids).size, 48, 'no item twice');
  assert.deepEqual(Object.keys(chosen[0]).sort(),
    ['album', 'artist', 'completions', 'favorite', 'id', 'kind', 'plays', 'seconds', 'skips', 'title']);

  const nextDay = chooseCandidates(library, {}, 19000).map((item) => item.id);
  const today = chooseCandidates(library, {}, 18999).map((item) => item.id);
  assert.notDeepEqual(nextDay.slice(20), today.slice(20), 'the rotation changes from one day to the next');
  assert.deepEqual(nextDay.slice(0, 20), today.slice(0, 20), 'the familiar part does not rotate');
});

test('candidates: the score ranks favourites, plays and completions, and skips count against', () => {
  const library = songs(30);
  library[25].favorite = true;
  const history = {
    s27: { plays: 40, completions: 0, skips: 0 }, // 10 at most from plays
    s28: { plays: 3, completions: 5, skips: 0 }, // 3 + 8
    s0: { plays: 0, completions: 0, skips: 1 }, // −2: drops behind every unscored song
  };
  const ids = chooseCandidates(library, history).map((item) => item.id);
  assert.deepEqual(ids.slice(0, 3), ['s25', 's28', 's27']);
  assert.equal(ids.slice(0, 20).includes('s0'), false);
  const counted = chooseCandidates(library, history).find((item) => item.id === 's28');
  assert.deepEqual([counted.plays, counted.completions, counted.skips], [3, 5, 0]);
});

test('listening context: periods, occasions and the mood text', () => {
  const cases = [
    { at: new Date(2026, 5, 3, 4, 59), greeting: 'A little late-night listening.',
      description: 'Something from your collection for this late night.' },
    { at: new Date(2026, 5, 3, 5, 0), greeting: 'Good morning.', description: 'Something from your collection for this morning.' },
    { at: new Date(2026, 5, 3, 12, 0), greeting: 'Good afternoon.', description: 'Something from your collection for this afternoon.' },
    { at: new Date(2026, 9, 24, 17, 0), greeting: 'Good evening.', description: 'Something from your collection for Halloween week.' },
    { at: new Date(2026, 9, 23, 17, 0), greeting: 'Good evening.', description: 'Something from your collection for this evening.' },
    { at: new Date(2026, 11, 16, 9, 0), greeting: 'Good morning.', description: 'Something from your collection for the holiday season.' },
    { at: new Date(2027, 0, 7, 9, 0), greeting: 'Good morning.', description: 'Something from your collection for a fresh start to the year.' },
    { at: new Date(2027, 0, 8, 9, 0), greeting: 'Good morning.', description: 'Something from your collection for this morning.' },
  ];
  for (const { at, greeting, description } of cases) {
    const context = listeningContext(at);
    assert.deepEqual([context.greeting, context.description], [greeting, description], at.toString());
  }
  assert.equal(listeningContext(new Date(2026, 11, 16, 20, 0)).mood,
    'Suggest music and movies for evening, during the holiday season. Use the supplied playback history and collection. Do not assume the weather.');
  assert.equal(listeningContext(new Date(2026, 5, 16, 20, 0)).mood,
    'Suggest music and movies for evening. Use the supplied playback history and collection. Do not assume the weather.');
});

// Feeds one tracker a run of [id, position, duration, playing] steps.
function listen(steps, kind = 'song') {
  const step = AIHost.aiHistoryStep;
  const entries = {};
  let tracker = null;
  for (const [id, position, duration, playing = true] of steps) {
    tracker = step(entries, tracker, kind, id, position, duration, playing, 1000);
  }
  return entries;
}

const run = (id, from, to, duration, stepSeconds = 1) => Array.from(
  { length: Math.floor((to - from) / stepSeconds) + 1 }, (_, i) => [id, from + i * stepSeconds, duration],
);

test('history: plays, skips, completions and seeks', () => {
  const counts = (entry) => (entry ? [entry.plays, entry.completions, entry.skips] : null);
  const cases = [
    { name: '10 s then another song is one skip', steps: [...run('a', 0, 10, 200), ['b', 0, 200]], id: 'a', want: [0, 0, 1] },
    { name: '40 s is a play and no skip', steps: [...run('a', 0, 40, 200), ['b', 0, 200]], id: 'a', want: [1, 0, 0] },
    { name: '2 s or less is no skip', steps: [...run('a', 0, 2, 200), ['b', 0, 200]], id: 'a', want: [0, 0, 0] },
    { name: 'a short song counts at half its duration', steps: run('a', 0, 6, 12), id: 'a', want: [1, 0, 0] },
    { name: 'at least 5 s even for a very short song', steps: run('a', 0, 4, 6), id: 'a', want: [0, 0, 0] },
    { name: 'completion at 90 % of the duration', steps: run('a', 0, 54, 60), id: 'a', want: [1, 1, 0] },
    { name: 'a seek to the end completes nothing', steps: [...run('a', 0, 3, 60), ['a', 58, 60], ['a', 59, 60]], id: 'a',
      want: [0, 0, 0] },
    { name: 'paused time counts nothing', steps: run('a', 0, 40, 200).map(([id, p, d]) => [id, p, d, false]), id: 'a',
      want: null },
    { name: 'a restart counts a second play', steps: [...run('a', 0, 60, 60), ...run('a', 0, 40, 60)], id: 'a',
      want: [2, 1, 0] },
  ];
  for (const { name, steps, id, want } of cases) {
    const entry = listen(steps)[id];
    assert.deepEqual(counts(entry), want, name);
  }
  const seconds = listen([...run('a', 0, 3, 60), ['a', 30, 60], ['a', 31, 60]]).a.seconds;
  assert.equal(seconds, 4, 'the 27 s jump adds nothing, the steps around it do');
  const movie = listen(run('m', 0, 100, 7200, 2), 'movie').m;
  assert.equal(movie.plays, 0, 'movies need 120 s');
  assert.equal(listen(run('m', 0, 120, 7200, 2), 'movie').m.plays, 1);
});

test('history keeps the 10000 latest entries', () => {
  const trim = AIHost.aiTrimHistory;
  const entries = {};
  for (let index = 0; index < 10003; index += 1) entries[`t${index}`] = { last: index };
  const kept = trim(entries);
  assert.equal(Object.keys(kept).length, 10000);
  assert.equal('t0' in kept || 't1' in kept || 't2' in kept, false);
  assert.equal('t10002' in kept && 't3' in kept, true);
});
