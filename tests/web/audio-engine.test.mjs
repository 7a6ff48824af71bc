// Unit tests of the audio engine against stand-ins for the media element and
// Web Audio, loaded as the CommonJS module the page script also exports.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const TamoAudio = require('../../web/audio-engine.js');

class FakeStorage {
  constructor(entries = {}) { this.entries = { ...entries }; }
  getItem(key) { return key in this.entries ? this.entries[key] : null; }
  setItem(key, value) { this.entries[key] = String(value); }
}

class FakeParam {
  constructor(value) { this.value = value; this.log = []; }
  setTargetAtTime(value, time, constant) { this.value = value; this.log.push(['target', value, time, constant]); }
  cancelScheduledValues(time) { this.log.push(['cancel', time]); }
  setValueAtTime(value, time) { this.value = value; this.log.push(['set', value, time]); }
  linearRampToValueAtTime(value, time) { this.value = value; this.log.push(['ramp', value, time]); }
}

class FakeNode {
  constructor(kind) { this.kind = kind; this.outputs = []; }
  connect(target) { this.outputs.push(target); return target; }
}

class FakeContext {
  static startState = 'running';
  static created = [];
  constructor() {
    this.state = FakeContext.startState;
    this.currentTime = 5;
    this.destination = new FakeNode('destination');
    this.closed = false;
    FakeContext.created.push(this);
  }
  async resume() {}
  async close() { this.closed = true; }
  createGain() { return Object.assign(new FakeNode('gain'), { gain: new FakeParam(1) }); }
  createBiquadFilter() {
    return Object.assign(new FakeNode('filter'), {
      type: 'lowpass', frequency: new FakeParam(350), Q: new FakeParam(1), gain: new FakeParam(0),
    });
  }
  createAnalyser() { return Object.assign(new FakeNode('analyser'), { fftSize: 2048, frequencyBinCount: 1024 }); }
  createMediaElementSource(element) { return Object.assign(new FakeNode('source'), { element }); }
}

class FakeMedia extends EventTarget {
  constructor(attributes = {}) {
    super();
    this.attributes = { ...attributes };
    this.paused = true;
    this.currentTime = 0;
    this.duration = 200;
    this.volume = 1;
    this.muted = false;
    this.loads = 0;
    this.playFailure = null;
    this.playGate = null;
  }
  get src() { return this.attributes.src || ''; }
  set src(value) { this.attributes.src = value; }
  getAttribute(name) { return name in this.attributes ? this.attributes[name] : null; }
  removeAttribute(name) { delete this.attributes[name]; }
  cloneNode() { return new FakeMedia(this.attributes); }
  async play() {
    if (this.playGate) await this.playGate;
    if (this.playFailure) throw this.playFailure;
    this.paused = false;
    this.dispatchEvent(new Event('play'));
  }
  pause() {
    if (this.paused) return;
    this.paused = true;
    this.dispatchEvent(new Event('pause'));
  }
  load() { this.loads += 1; }
}

function mount() {
  const element = new FakeMedia({ id: 'audio', preload: 'auto', src: '/api/stream/a' });
  const inserted = [];
  element.parentNode = { insertBefore: (node, before) => inserted.push({ node, before }) };
  const engine = TamoAudio.create(element);
  return { element, clone: inserted[0].node, inserted, engine };
}

beforeEach(() => {
  globalThis.localStorage = new FakeStorage();
  globalThis.AudioContext = FakeContext;
  FakeContext.startState = 'running';
  FakeContext.created = [];
});

test('settings are normalised: clamped gains, explicit off switch, bounded crossfade', () => {
  const cases = [
    { input: { gains: ['3', 20, -20] }, expected: { enabled: true, gains: [0, 9, -9, 0, 0, 0], crossfade: 0 } },
    { input: { enabled: false, gains: [1, 2, 3, 4, 5, 6, 7], crossfade: 12 },
      expected: { enabled: false, gains: [1, 2, 3, 4, 5, 6], crossfade: 10 } },
    { input: { enabled: 'false', gains: 'loud', crossfade: -3 }, expected: { enabled: true, gains: [0, 0, 0, 0, 0, 0], crossfade: 0 } },
    { input: { gains: [NaN, 2.5], crossfade: '4' }, expected: { enabled: true, gains: [0, 2.5, 0, 0, 0, 0], crossfade: 0 } },
    { input: null, expected: { enabled: true, gains: [0, 0, 0, 0, 0, 0], crossfade: 0 } },
    { input: { crossfade: 6.5 }, expected: { enabled: true, gains: [0, 0, 0, 0, 0, 0], crossfade: 6.5 } },
  ];
  for (const { input, expected } of cases) assert.deepEqual(TamoAudio.settings(input), expected, JSON.stringify(input));
});

test('bands and presets are the published ones', () => {
  assert.deepEqual([...TamoAudio.frequencies], [60, 170, 350, 1000, 3500, 10000]);
  assert.deepEqual(TamoAudio.presets.map((p) => [p.name, [...p.gains]]), [
    ['Flat', [0, 0, 0, 0, 0, 0]],
    ['Warm', [3, 2, 0, -1, -1, -2]],
    ['Voice', [-2, -1, 1, 3, 2, 0]],
    ['Detail', [-1, 0, 0, 1, 2, 3]],
  ]);
});

test('creation clones a second deck and reads the stored settings', () => {
  globalThis.localStorage = new FakeStorage({ 'tamorix-sound': '{"enabled":false,"gains":[4],"crossfade":3}' });
  const { element, clone, inserted, engine } = mount();
  assert.equal(inserted[0].before, undefined, 'inserted right after the element');
  assert.equal(clone.getAttribute('id'), null);
  assert.equal(clone.getAttribute('src'), null);
  assert.equal(clone.getAttribute('preload'), 'auto');
  assert.equal(engine.element(), element);
  assert.deepEqual(engine.settings(), { enabled: false, gains: [4, 0, 0, 0, 0, 0], crossfade: 3 });
  engine.settings().gains[0] = 9;
  assert.equal(engine.settings().gains[0], 4, 'settings() hands out a copy');

  globalThis.localStorage = new FakeStorage({ 'tamorix-sound': '{broken' });
  assert.deepEqual(mount().engine.settings(), { enabled: true, gains: [0, 0, 0, 0, 0, 0], crossfade: 0 });
});

test('the graph routes both decks through preamp, six filters and the analyser', async () => {
  const { engine } = mount();
  const graph = await engine.prepare();
  assert.equal(await engine.prepare(), graph, 'built once');
  assert.equal(FakeContext.created.length, 1);
  assert.deepEqual(graph.filters.map((f) => [f.type, f.frequency.value, f.Q.value]), [
    ['lowshelf', 60, 1], ['peaking', 170, 1], ['peaking', 350, 1], ['peaking', 1000, 1], ['peaking', 3500, 1],
    ['highshelf', 10000, 1]]);
  assert.deepEqual([graph.analyser.fftSize, graph.analyser.minDecibels, graph.analyser.maxDecibels,
    graph.analyser.smoothingTimeConstant], [2048, -80, -15, 0.6]);
  assert.equal(graph.frequencyData.length, 1024);
  assert.equal(graph.timeData.length, 2048);
  assert.deepEqual(graph.deckGains.map((g) => g.gain.value), [1, 0]);
  assert.ok(graph.deckGains.every((g) => g.outputs[0] === graph.preamp));
  assert.equal(graph.preamp.outputs[0], graph.filters[0]);
  assert.equal(graph.filters[5].outputs[0], graph.analyser);
  assert.equal(graph.analyser.outputs[0], graph.context.destination);
});

test('the preamp takes the boosted bands off the input, and the switch silences the equaliser', async () => {
  const { engine } = mount();
  const graph = await engine.prepare();
  const cases = [
    { partial: { gains: [3, 2, 0, -1, -1, -2] }, filters: [3, 2, 0, -1, -1, -2], preamp: 10 ** (-5 / 20) },
    { partial: { gains: [-9, -9, -9, -9, -9, -9] }, filters: [-9, -9, -9, -9, -9, -9], preamp: 1 },
    { partial: { gains: [9, 9, 9, 9, 9, 9] }, filters: [9, 9, 9, 9, 9, 9], preamp: 10 ** (-54 / 20) },
    { partial: { enabled: false }, filters: [0, 0, 0, 0, 0, 0], preamp: 1 },
  ];
  for (const { partial, filters, preamp } of cases) {
    const result = engine.configure(partial);
    assert.deepEqual(graph.filters.map((f) => f.gain.value), filters, JSON.stringify(partial));
    assert.ok(Math.abs(graph.preamp.gain.value - preamp) < 1e-9, JSON.stringify(partial));
    assert.deepEqual(graph.preamp.gain.log.at(-1).slice(2), [5, 0.025], 'glides from now with 0.025 s');
    assert.deepEqual(JSON.parse(globalThis.localStorage.getItem('tamorix-sound')), result);
  }
  assert.ok(Math.abs(10 ** (-5 / 20) - 0.562) < 0.001);
});

test('without Web Audio or activation the engine has no graph and plays directly', async () => {
  delete globalThis.AudioContext;
  let { engine, element } = mount();
  assert.equal(await engine.prepare(), null);
  await engine.play();
  assert.equal(element.paused, false);

  globalThis.AudioContext = FakeContext;
  FakeContext.startState = 'suspended';
  ({ engine, element } = mount());
  assert.equal(await engine.prepare(), null);
  assert.equal(FakeContext.created[0].closed, true);
  element.paused = false;
  assert.equal(await engine.transitionTo('/api/stream/b', 5), undefined, 'switches at once');
  assert.equal(element.getAttribute('src'), '/api/stream/b');
  assert.equal(engine.isTransitioning(), false);
});

test('only the active deck is heard, and on-properties follow the listeners', async () => {
  const { element, clone, engine } = mount();
  const seen = [];
  engine.addEventListener('timeupdate', () => seen.push('listener'));
  engine.ontimeupdate = () => seen.push('property');
  element.dispatchEvent(new Event('timeupdate'));
  clone.dispatchEvent(new Event('timeupdate'));
  assert.deepEqual(seen, ['listener', 'property']);
  const availability = new Event('webkitplaybacktargetavailabilitychanged');
  availability.availability = 'available';
  let copied = null;
  engine.addEventListener('webkitplaybacktargetavailabilitychanged', (event) => { copied = event.availability; });
  element.dispatchEvent(availability);
  assert.equal(copied, 'available');
});

test('a pause while play prepares wins', async () => {
  const { element, engine } = mount();
  const playing = engine.play();
  engine.pause();
  await playing;
  assert.equal(element.paused, true);
});

async function fading() {
  const mounted = mount();
  const { element, engine } = mounted;
  const graph = await engine.prepare();
  await engine.play();
  element.currentTime = 100;
  element.volume = 0.4;
  element.muted = true;
  const events = [];
  for (const type of ['play', 'playing']) engine.addEventListener(type, () => events.push(type));
  const started = await engine.transitionTo('blob:next', 6);
  return { ...mounted, graph, started, events };
}

test('a crossfade ramps two decks in complement and hands over the active deck', async () => {
  const { element, clone, engine, graph, started, events } = await fading();
  assert.equal(started, true);
  assert.equal(engine.isTransitioning(), true);
  assert.equal(engine.element(), clone);
  assert.equal(clone.getAttribute('src'), 'blob:next');
  assert.deepEqual([clone.volume, clone.muted], [0.4, true], 'incoming copies volume and mute');
  assert.deepEqual(events, ['play', 'playing']);
  assert.deepEqual(graph.deckGains[0].gain.log.slice(-2), [['set', 1, 5], ['ramp', 0, 11]]);
  assert.deepEqual(graph.deckGains[1].gain.log.slice(-2), [['set', 0, 5], ['ramp', 1, 11]]);
  assert.equal(element.paused, false, 'the old deck plays on during the fade');

  engine.volume = 0.7;
  assert.deepEqual([element.volume, clone.volume], [0.7, 0.7]);

  // Seeking ends the fade at once: the old deck is released, the new one is at full gain.
  engine.currentTime = 3;
  assert.equal(engine.isTransitioning(), false);
  assert.equal(element.paused, true);
  assert.equal(element.getAttribute('src'), null);
  assert.deepEqual(graph.deckGains.map((g) => g.gain.value), [0, 1]);
  assert.equal(clone.currentTime, 3);
});

test('the fade is capped by the outgoing time left and ends by itself', async () => {
  const { element, engine } = mount();
  const graph = await engine.prepare();
  await engine.play();
  element.currentTime = 199.9;
  const started = await engine.transitionTo('/api/stream/b', 8);
  assert.equal(started, true);
  const ramp = graph.deckGains[1].gain.log.at(-1);
  assert.ok(Math.abs(ramp[2] - 5.1) < 1e-9, `ramp ends after 0.1 s, got ${ramp[2]}`);
  // The fade's own timers end it; a busy machine may run them late.
  for (const until = Date.now() + 5000; engine.isTransitioning() && Date.now() < until;) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.equal(engine.isTransitioning(), false);
  assert.equal(element.getAttribute('src'), null);
});

test('a failing incoming deck is released and the outgoing deck keeps full gain', async () => {
  const { clone, engine } = mount();
  const graph = await engine.prepare();
  await engine.play();
  clone.playFailure = new Error('decode failed');
  await assert.rejects(engine.transitionTo('/api/stream/b', 4), { message: 'decode failed' });
  assert.equal(clone.getAttribute('src'), null);
  assert.equal(graph.deckGains[0].gain.value, 1);
  assert.equal(engine.isTransitioning(), false);
});

test('a transition overtaken while preparing answers false and drops its object URL', async () => {
  const revoked = [];
  const original = URL.revokeObjectURL;
  URL.revokeObjectURL = (url) => revoked.push(url);
  try {
    const { engine } = mount();
    const pending = engine.transitionTo('blob:late', 4);
    engine.pause();
    assert.equal(await pending, false);
    assert.deepEqual(revoked, ['blob:late']);
  } finally {
    URL.revokeObjectURL = original;
  }
});
