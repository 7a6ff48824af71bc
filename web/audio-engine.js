'use strict';

// The audio engine: the page's one audio element becomes two decks that feed a
// single Web Audio path (six-band equaliser with automatic headroom, analyser,
// crossfades). The engine object stands in for the media element, so the rest
// of the page uses it exactly like one. This script runs before the body
// exists and only defines `TamoAudio`; under node it is also the module export.
const TamoAudio = (() => {
  const storageKey = 'tamorix-sound';
  const frequencies = Object.freeze([60, 170, 350, 1000, 3500, 10000]);
  const filterTypes = ['lowshelf', 'peaking', 'peaking', 'peaking', 'peaking', 'highshelf'];
  const presets = Object.freeze([
    Object.freeze({ name: 'Flat', gains: Object.freeze([0, 0, 0, 0, 0, 0]) }),
    Object.freeze({ name: 'Warm', gains: Object.freeze([3, 2, 0, -1, -1, -2]) }),
    Object.freeze({ name: 'Voice', gains: Object.freeze([-2, -1, 1, 3, 2, 0]) }),
    Object.freeze({ name: 'Detail', gains: Object.freeze([-1, 0, 0, 1, 2, 3]) }),
  ]);
  const smoothing = 0.025;
  const shortestFade = 0.05;
  const releaseDelayMs = 40;
  // Events that the active deck passes on; the inactive deck is never heard.
  const relayedEvents = [
    'play', 'playing', 'pause', 'ended', 'error', 'waiting', 'emptied', 'timeupdate', 'loadedmetadata',
    'volumechange', 'durationchange', 'webkitcurrentplaybacktargetiswirelesschanged',
    'webkitplaybacktargetavailabilitychanged',
  ];

  function clamp(value, low, high) {
    const number = typeof value === 'number' && !Number.isNaN(value) ? value : 0;
    return Math.min(high, Math.max(low, number));
  }

  function settings(value) {
    const input = value && typeof value === 'object' ? value : {};
    const stored = Array.isArray(input.gains) ? input.gains : [];
    return {
      enabled: input.enabled !== false,
      gains: frequencies.map((_, band) => clamp(stored[band], -9, 9)),
      crossfade: clamp(input.crossfade, 0, 10),
    };
  }

  // Linear preamp gain that keeps the boosted bands from clipping: the sum of
  // the positive band gains is taken off the input. Cuts never raise it.
  function preampGain(record) {
    const headroom = record.enabled ? record.gains.reduce((sum, gain) => sum + Math.max(0, gain), 0) : 0;
    return 10 ** (-headroom / 20);
  }

  function readStored() {
    try {
      return settings(JSON.parse(globalThis.localStorage.getItem(storageKey)));
    } catch {
      return settings({});
    }
  }

  function writeStored(record) {
    try {
      globalThis.localStorage.setItem(storageKey, JSON.stringify(record));
    } catch {
      // Private modes and full storage refuse writes; the settings still apply.
    }
  }

  function revokeIfObjectURL(source) {
    if (typeof source === 'string' && source.startsWith('blob:')) URL.revokeObjectURL(source);
  }

  function create(element) {
    const clone = element.cloneNode(false);
    clone.removeAttribute('id');
    clone.removeAttribute('src');
    element.parentNode.insertBefore(clone, element.nextSibling);
    const decks = [element, clone];
    let active = 0;
    let serial = 0;
    let preparing = null;
    let graph = null;
    let timer = null;
    let transitioning = false;
    let current = readStored();
    const engine = new EventTarget();

    function emit(type, from) {
      const event = new Event(type);
      if (from && 'availability' in from) event.availability = from.availability;
      engine.dispatchEvent(event);
      const handler = engine[`on${type}`];
      if (typeof handler === 'function') handler.call(engine, event);
    }

    decks.forEach((deck) => {
      for (const type of relayedEvents) {
        deck.addEventListener(type, (event) => {
          if (deck === decks[active]) emit(type, event);
        });
      }
    });

    // The engine owns object URLs once it was given them, so releasing a deck
    // revokes its blob source after the element has dropped the media.
    function release(deck) {
      const source = deck.getAttribute('src');
      deck.pause();
      deck.removeAttribute('src');
      deck.load();
      revokeIfObjectURL(source);
    }

    function setDeckGain(index, value) {
      if (!graph) return;
      const parameter = graph.deckGains[index].gain;
      const now = graph.context.currentTime;
      parameter.cancelScheduledValues(now);
      parameter.setValueAtTime(value, now);
    }

    function finish() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      transitioning = false;
      release(decks[1 - active]);
      setDeckGain(active, 1);
      setDeckGain(1 - active, 0);
    }

    function cancel() {
      serial += 1;
      finish();
    }

    function build(context) {
      const preamp = context.createGain();
      const filters = frequencies.map((frequency, band) => {
        const filter = context.createBiquadFilter();
        filter.type = filterTypes[band];
        filter.frequency.value = frequency;
        filter.Q.value = 1;
        filter.gain.value = 0;
        return filter;
      });
      const analyser = context.createAnalyser();
      analyser.fftSize = 2048;
      analyser.minDecibels = -80;
      analyser.maxDecibels = -15;
      analyser.smoothingTimeConstant = 0.6;
      const sources = decks.map((deck) => context.createMediaElementSource(deck));
      const deckGains = decks.map((_, index) => {
        const gain = context.createGain();
        gain.gain.value = index === active ? 1 : 0;
        sources[index].connect(gain);
        gain.connect(preamp);
        return gain;
      });
      preamp.connect(filters[0]);
      for (let band = 1; band < filters.length; band += 1) filters[band - 1].connect(filters[band]);
      filters[filters.length - 1].connect(analyser);
      analyser.connect(context.destination);
      return {
        context,
        sources,
        deckGains,
        preamp,
        filters,
        analyser,
        frequencyData: new Uint8Array(analyser.frequencyBinCount),
        timeData: new Float32Array(analyser.fftSize),
      };
    }

    async function prepareOnce() {
      if (!graph) {
        const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
        if (!Context) return null;
        const context = new Context();
        try {
          await context.resume();
        } catch {
          // Checked through the state below.
        }
        // Without user activation the context stays suspended; the decks then
        // keep playing directly until a later gesture prepares the graph.
        if (context.state !== 'running') {
          try {
            await context.close();
          } catch {
            // Nothing more to release.
          }
          return null;
        }
        graph = build(context);
        configure({});
        return graph;
      }
      if (graph.context.state !== 'running') {
        try {
          await graph.context.resume();
        } catch {
          // Checked through the state below.
        }
      }
      return graph.context.state === 'running' ? graph : null;
    }

    function prepare() {
      if (!preparing) {
        preparing = prepareOnce().finally(() => {
          preparing = null;
        });
      }
      return preparing;
    }

    function configure(partial) {
      current = settings({ ...current, ...(partial || {}) });
      writeStored(current);
      if (graph) {
        const now = graph.context.currentTime;
        graph.filters.forEach((filter, band) => {
          filter.gain.setTargetAtTime(current.enabled ? current.gains[band] : 0, now, smoothing);
        });
        graph.preamp.gain.setTargetAtTime(preampGain(current), now, smoothing);
      }
      return copySettings();
    }

    function copySettings() {
      return { ...current, gains: current.gains.slice() };
    }

    async function play() {
      const mine = serial;
      try {
        await prepare();
      } catch {
        // A failed preparation counts as no graph: the deck plays directly.
      }
      if (mine !== serial) return undefined;
      return decks[active].play();
    }

    async function transitionTo(source, seconds) {
      const prepared = serial;
      let ready = null;
      try {
        ready = await prepare();
      } catch {
        ready = null;
      }
      if (prepared !== serial) {
        revokeIfObjectURL(source);
        return false;
      }
      const outgoingIndex = active;
      const outgoing = decks[outgoingIndex];
      if (!ready || outgoing.paused || !(seconds > 0)) {
        engine.src = source;
        await play();
        return undefined;
      }
      cancel();
      const version = serial;
      const incomingIndex = 1 - outgoingIndex;
      const incoming = decks[incomingIndex];
      incoming.src = source;
      incoming.volume = outgoing.volume;
      incoming.muted = outgoing.muted;
      setDeckGain(incomingIndex, 0);
      try {
        await incoming.play();
      } catch (error) {
        if (version !== serial) return false;
        release(incoming);
        setDeckGain(outgoingIndex, 1);
        throw error;
      }
      if (version !== serial) return undefined;
      active = incomingIndex;
      transitioning = true;
      let length = Math.max(shortestFade, seconds);
      const remaining = outgoing.duration - outgoing.currentTime;
      if (Number.isFinite(remaining)) length = Math.min(length, Math.max(shortestFade, remaining));
      length = Math.max(shortestFade, length);
      const now = graph.context.currentTime;
      const fadingOut = graph.deckGains[outgoingIndex].gain;
      const fadingIn = graph.deckGains[incomingIndex].gain;
      fadingOut.cancelScheduledValues(now);
      fadingIn.cancelScheduledValues(now);
      fadingOut.setValueAtTime(1, now);
      fadingIn.setValueAtTime(0, now);
      // Complementary linear ramps keep the summed gain at 1 throughout.
      fadingOut.linearRampToValueAtTime(0, now + length);
      fadingIn.linearRampToValueAtTime(1, now + length);
      emit('play');
      emit('playing');
      timer = setTimeout(() => {
        if (version === serial) finish();
      }, length * 1000 + releaseDelayMs);
      return true;
    }

    const activeReadOnly = ['paused', 'ended', 'readyState', 'duration', 'error', 'currentSrc',
      'webkitCurrentPlaybackTargetIsWireless'];
    for (const name of activeReadOnly) {
      Object.defineProperty(engine, name, { get: () => decks[active][name], enumerable: true });
    }
    Object.defineProperties(engine, {
      src: {
        get: () => decks[active].src,
        set: (value) => {
          cancel();
          release(decks[active]);
          decks[active].src = value;
        },
        enumerable: true,
      },
      currentTime: {
        get: () => decks[active].currentTime,
        set: (value) => {
          cancel();
          decks[active].currentTime = value;
        },
        enumerable: true,
      },
      volume: {
        get: () => decks[active].volume,
        set: (value) => {
          for (const deck of decks) deck.volume = value;
        },
        enumerable: true,
      },
      muted: {
        get: () => decks[active].muted,
        set: (value) => {
          for (const deck of decks) deck.muted = value;
        },
        enumerable: true,
      },
    });

    engine.play = play;
    engine.pause = () => {
      cancel();
      decks[active].pause();
    };
    engine.removeAttribute = (name) => {
      if (name === 'src') {
        cancel();
        release(decks[active]);
      } else {
        decks[active].removeAttribute(name);
      }
    };
    engine.load = () => decks[active].load();
    if (typeof element.webkitShowPlaybackTargetPicker === 'function') {
      engine.webkitShowPlaybackTargetPicker = () => {
        cancel();
        decks[active].webkitShowPlaybackTargetPicker();
      };
    }
    engine.prepare = prepare;
    engine.configure = configure;
    engine.settings = copySettings;
    engine.transitionTo = transitionTo;
    engine.isTransitioning = () => transitioning;
    engine.element = () => decks[active];
    return engine;
  }

  return Object.freeze({ create, frequencies, presets, settings });
})();

if (typeof module !== 'undefined' && module.exports) module.exports = TamoAudio;
