// Pure parts of the listening room and the visualiser: band edges of the
// spectrum, the rise and fall of a level, the knob's turn, and the listening
// history's time-of-day buckets, its one-minute rule and its 500-entry cap.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { loadPage } from './page-context.mjs';

const require = createRequire(import.meta.url);
const TamoVisuals = require('../../web/tube-visualizer.js');
// The listening history's pure half: the module export of web/listening-room.js under node.
const ListeningRoom = require('../../web/listening-room.js');

test('spectrum bands span logarithmic steps from 45 Hz to the top frequency', () => {
  const cases = [
    { name: '48 kHz', rate: 48000, first: [1, 3], second: [2, 3], last: [589, 683] },
  ];
  for (const { name, rate, first, second, last } of cases) {
    const ranges = TamoVisuals.bandRanges(rate, 2048, 40, 1024);
    assert.deepEqual([ranges[0], ranges[1], ranges[39]], [first, second, last], name);
  }
  // The last band ends at the top frequency: 16 kHz at 44.1 kHz, half the rate at 22.05 kHz.
  assert.equal(TamoVisuals.bandRanges(44100, 2048, 40, 1024)[39][1], Math.ceil((16000 * 2048) / 44100));
  assert.equal(TamoVisuals.bandRanges(22050, 2048, 40, 1024)[39][1], 1024);
});

test('band levels, mirroring and energy', () => {
  const full = new Uint8Array(1024).fill(255);
  assert.deepEqual(TamoVisuals.bands(full, 48000, 2048, 40, 1).slice(0, 3), [1, 1, 1]);
  assert.deepEqual(TamoVisuals.bands(full, 48000, 2048, 40, 0).slice(0, 3), [0, 0, 0], 'muted is silent');
  const firstTwo = new Uint8Array(1024);
  firstTwo[1] = 255;
  assert.equal(TamoVisuals.bands(firstTwo, 48000, 2048)[0], Math.sqrt(0.5), 'band 0 averages bins 1 and 2');
  assert.deepEqual(TamoVisuals.mirrored([1, 2, 3]), [3, 2, 1, 1, 2, 3]);
  assert.equal(TamoVisuals.rms(new Float32Array([0.5, -0.5])), 0.5);
  assert.equal(TamoVisuals.rms(new Float32Array([2])), 1, 'clamped');
  assert.equal(TamoVisuals.rms(new Float32Array(0)), 0);
});

test('a level rises at once and falls by 0.72 old + 0.28 new', () => {
  assert.equal(TamoVisuals.settleLevel(0.2, 0.9), 0.9);
  assert.equal(TamoVisuals.settleLevel(1, 0), 0.72);
  assert.ok(Math.abs(TamoVisuals.settleLevel(0.5, 0.25) - (0.5 * 0.72 + 0.25 * 0.28)) < 1e-12);
});

test('the knob turns through 270 degrees', () => {
  const cases = [[0.8, 0, 1, 81, '80 percent'], [0, 0, 1, -135, '0 percent'], [1, 0, 1, 135, '100 percent'],
    [50, NaN, NaN, 0, '50 percent'], [2, 0, 1, 135, '100 percent']];
  for (const [value, min, max, degrees, text] of cases) {
    assert.deepEqual(TamoVisuals.knobTurn(value, min, max), { degrees, text }, `${value} of ${min}..${max}`);
  }
});

function historyPage() {
  return loadPage(['audio-engine.js', 'app.js', 'listening-room.js'], { indexedDB: undefined });
}

test('listening history: buckets, the one-minute rule and the 500-entry cap', () => {
  const page = historyPage();
  // Values of the page's realm, compared as plain data.
  const evaluate = (code) => {
    const value = page.evaluate(code);
    return value !== null && typeof value === 'object' ? JSON.parse(JSON.stringify(value)) : value;
  };
  const at = (hours, minutes) => new Date(2026, 11, 16, hours, minutes).getTime();
  assert.deepEqual([0, 5, 6, 11, 12, 17, 18, 23].map((hour) => ListeningRoom.historyBucket(hour)),
    [0, 0, 1, 1, 2, 2, 3, 3]);

  const added = ListeningRoom.addListening(ListeningRoom.addListening({}, { id: 'a', title: 'A' }, new Date(at(5, 59))),
    { id: 'a', title: 'A' }, new Date(at(6, 0)));
  assert.equal(added.a.count, 2);
  assert.deepEqual(added.a.buckets, [1, 1, 0, 0]);
  assert.equal(added.a.last, at(6, 0));
  assert.equal(added.a.track.title, 'A');

  // The same song within a minute is one play; A, B, A counts A twice.
  evaluate(`App.state.queue = [{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }]; App.state.index = 0;`);
  let now = at(12, 0);
  evaluate('Date.now = () => globalThis.__now');
  const play = (index, time) => {
    globalThis.__now = time;
    evaluate(`globalThis.__now = ${time}; App.state.index = ${index}; ListeningRoom.recordListening()`);
  };
  play(0, now);
  play(0, now + 59000);
  assert.equal(evaluate('ListeningRoom.listeningHistory.a.count'), 1, 'a resume within a minute is no new play');
  play(0, now + 61000);
  assert.equal(evaluate('ListeningRoom.listeningHistory.a.count'), 2, 'after a minute it is');
  play(1, now + 62000);
  play(0, now + 63000);
  assert.equal(evaluate('ListeningRoom.listeningHistory.a.count'), 3, 'only the immediately repeated song is held back');
  now += 100000;

  let many = {};
  for (let index = 0; index < 501; index += 1) many = ListeningRoom.addListening(many, { id: `s${index}` }, new Date(now + index));
  const keys = Object.keys(many);
  assert.equal(keys.length, 500);
  assert.equal(keys[0], 's500', 'newest first');
  assert.equal(many.s0, undefined, 'the oldest entry goes');
});
