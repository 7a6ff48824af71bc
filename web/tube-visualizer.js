'use strict';

// The spectrum visualiser: bars drawn only from the measured, decoded audio of
// this page (never a microphone, never the network, never on its own), and a
// rotary face for a range input. This script only defines `TamoVisuals`; the
// listening room puts it to work. Under node it is also the module export.
const TamoVisuals = (() => {
  const lowestHz = 45;
  const highestHz = 16000;
  const frameGapMs = 32;
  const reducedFrameGapMs = 500;
  const rise = 0.28;
  const keep = 0.72;
  const barGap = 3;
  const analyserSettings = { fftSize: 2048, minDecibels: -80, maxDecibels: -15, smoothingTimeConstant: 0.6 };
  const graphs = new WeakMap();
  const preparations = new WeakMap();

  function clampUnit(value) {
    return Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
  }

  // The bins of each band: logarithmic steps from 45 Hz to the top frequency.
  function bandRanges(rate, size, count, bins) {
    const top = Math.min(highestHz, rate / 2);
    const ranges = [];
    for (let band = 0; band < count; band += 1) {
      const low = lowestHz * (top / lowestHz) ** (band / count);
      const high = lowestHz * (top / lowestHz) ** ((band + 1) / count);
      const first = Math.max(1, Math.floor((low * size) / rate));
      const end = Math.min(bins, Math.max(first + 1, Math.ceil((high * size) / rate)));
      ranges.push([first, end]);
    }
    return ranges;
  }

  function bands(data, rate, size, count = 40, volume = 1) {
    const bins = data ? data.length : 0;
    return bandRanges(rate, size, count, bins).map(([first, end]) => {
      let sum = 0;
      let taken = 0;
      for (let bin = first; bin < end; bin += 1) {
        const value = (data[bin] || 0) / 255;
        sum += value * value;
        taken += 1;
      }
      return clampUnit(Math.sqrt(sum / Math.max(1, taken)) * volume);
    });
  }

  function mirrored(list) {
    return list.slice().reverse().concat(list);
  }

  function rms(samples, volume = 1) {
    const count = samples ? samples.length : 0;
    let sum = 0;
    for (let index = 0; index < count; index += 1) sum += samples[index] * samples[index];
    return clampUnit(Math.sqrt(sum / Math.max(1, count)) * volume);
  }

  // A level rises at once and falls smoothly.
  function settleLevel(previous, measured) {
    return measured > previous ? measured : previous * keep + measured * rise;
  }

  function reducedMotion() {
    return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
  }

  function analyserGraph(context, analyser) {
    return {
      context,
      analyser,
      frequencies: new Uint8Array(analyser.frequencyBinCount),
      samples: new Float32Array(analyser.fftSize),
    };
  }

  function ownGraph(element) {
    const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
    if (!Context) return null;
    const context = new Context();
    const source = context.createMediaElementSource(element);
    const analyser = context.createAnalyser();
    Object.assign(analyser, analyserSettings);
    source.connect(analyser);
    analyser.connect(context.destination);
    return analyserGraph(context, analyser);
  }

  function draw(canvas, levels, energy, mirror) {
    const ratio = Math.min(2, globalThis.devicePixelRatio || 1);
    const box = canvas.getBoundingClientRect();
    const width = Math.max(1, box.width);
    const height = Math.max(1, box.height);
    const pixelsWide = Math.round(width * ratio);
    const pixelsHigh = Math.round(height * ratio);
    if (canvas.width !== pixelsWide) canvas.width = pixelsWide;
    if (canvas.height !== pixelsHigh) canvas.height = pixelsHigh;
    const pen = canvas.getContext('2d');
    if (!pen) return;
    pen.setTransform(ratio, 0, 0, ratio, 0, 0);
    pen.clearRect(0, 0, width, height);
    const bars = mirror ? mirrored(levels) : levels;
    const barWidth = Math.max(1, (width - barGap * (bars.length - 1)) / bars.length);
    pen.fillStyle = '#6d4a2b';
    bars.forEach((_, index) => pen.fillRect(index * (barWidth + barGap), height - 3, barWidth, 2));
    const fill = pen.createLinearGradient(0, height, 0, 0);
    fill.addColorStop(0, '#bf581e');
    fill.addColorStop(0.45, '#f5a542');
    fill.addColorStop(1, '#ffe2a2');
    pen.fillStyle = fill;
    pen.shadowColor = '#e99030';
    pen.shadowBlur = reducedMotion() ? 0 : 7 + energy * 10;
    pen.shadowOffsetY = 1;
    bars.forEach((level, index) => {
      const barHeight = Math.max(2, level * height * 0.92);
      pen.fillRect(index * (barWidth + barGap), height - barHeight, barWidth, barHeight);
    });
    pen.shadowBlur = 0;
    canvas.style.setProperty('--signal', String(energy));
  }

  function create(element, canvas, options = {}) {
    const count = 40;
    let levels = new Array(count).fill(0);
    let lastFrame = -Infinity;
    let pending = 0;
    let alive = true;
    const report = (mode) => {
      if (typeof options.onState === 'function') options.onState(mode);
    };
    const level = (energy) => {
      if (typeof options.onLevel === 'function') options.onLevel(energy);
    };
    const external = () => (typeof options.external === 'function' && options.external() === true)
      || element.webkitCurrentPlaybackTargetIsWireless === true;
    const graph = () => graphs.get(element) || null;
    const playing = () => !element.paused && !element.ended && element.readyState >= 3;
    const running = () => Boolean(graph()) && graph().context.state === 'running';

    function paint(values, energy) {
      draw(canvas, values, energy, options.mirror === true);
      level(energy);
    }

    function settle() {
      if (pending) cancelAnimationFrame(pending);
      pending = 0;
      levels = new Array(count).fill(0);
      paint(levels, 0);
      if (external()) report('remote');
      else report(element.paused ? 'paused' : 'idle');
    }

    function canRun() {
      return alive && playing() && document.visibilityState === 'visible' && !external() && running();
    }

    function frame(now) {
      pending = 0;
      if (!canRun()) {
        settle();
        return;
      }
      const reduced = reducedMotion();
      if (now - lastFrame >= (reduced ? reducedFrameGapMs : frameGapMs)) {
        lastFrame = now;
        const { analyser, context, frequencies, samples } = graph();
        analyser.getByteFrequencyData(frequencies);
        analyser.getFloatTimeDomainData(samples);
        const volume = element.muted || element.volume === 0 ? 0 : 1;
        const measured = bands(frequencies, context.sampleRate, analyser.fftSize, count, volume);
        const energy = rms(samples, volume);
        levels = volume === 0 ? new Array(count).fill(0) : levels.map((old, band) => settleLevel(old, measured[band]));
        if (reduced) paint(new Array(count).fill(volume === 0 ? 0 : 0.1), 0);
        else paint(levels, energy);
        report('measured');
      }
      pending = requestAnimationFrame(frame);
    }

    function refresh() {
      if (!alive) return;
      if (playing() && !external() && running() && document.visibilityState === 'visible') {
        if (!pending) pending = requestAnimationFrame(frame);
      } else {
        settle();
      }
    }

    async function prepareGraph() {
      let found = graph();
      if (!found && typeof element.prepare === 'function') {
        const engineGraph = await element.prepare();
        if (!engineGraph) return false;
        found = analyserGraph(engineGraph.context, engineGraph.analyser);
      }
      if (!found) {
        found = ownGraph(element);
        if (!found) return false;
        try {
          await found.context.resume();
        } catch {
          // A context that cannot start stays suspended and is closed below.
        }
        if (found.context.state !== 'running') {
          found.context.close().catch(() => {});
          return false;
        }
      } else if (found.context.state === 'suspended') {
        await found.context.resume();
      }
      graphs.set(element, found);
      return found.context.state === 'running';
    }

    async function prepare() {
      if (!alive || external()) return false;
      const waiting = preparations.get(element);
      if (waiting) {
        await waiting.catch(() => false);
        refresh();
        return Boolean(graph());
      }
      const task = prepareGraph();
      preparations.set(element, task);
      try {
        const ready = await task;
        refresh();
        return ready;
      } catch {
        report('unavailable');
        return false;
      } finally {
        preparations.delete(element);
      }
    }

    const events = ['playing', 'play', 'pause', 'ended', 'emptied', 'waiting', 'volumechange',
      'webkitcurrentplaybacktargetiswirelesschanged'];
    for (const name of events) element.addEventListener(name, refresh);
    document.addEventListener('visibilitychange', refresh);
    const motion = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null;
    if (motion) motion.addEventListener('change', refresh);
    const resize = typeof ResizeObserver === 'function'
      ? new ResizeObserver(() => {
        if (!pending) paint(levels, 0);
      })
      : null;
    if (resize) resize.observe(canvas);
    paint(levels, 0);

    function destroy() {
      alive = false;
      if (pending) cancelAnimationFrame(pending);
      pending = 0;
      for (const name of events) element.removeEventListener(name, refresh);
      document.removeEventListener('visibilitychange', refresh);
      if (motion) motion.removeEventListener('change', refresh);
      if (resize) resize.disconnect();
    }

    return { prepare, refresh, destroy };
  }

  // The knob's turn and spoken value for a range input's value.
  function knobTurn(value, min, max) {
    const low = Number.isFinite(min) ? min : 0;
    const high = Number.isFinite(max) ? max : 100;
    const fraction = clampUnit(high > low ? (value - low) / (high - low) : 0);
    return { degrees: -135 + fraction * 270, text: `${Math.round(fraction * 100)} percent` };
  }

  function knob(input) {
    const face = input.ownerDocument.createElement('span');
    face.className = 'knob-face';
    face.setAttribute('aria-hidden', 'true');
    input.classList.add('knob-range');
    input.title = 'Drag horizontally or use arrow keys to adjust volume';
    const control = input.ownerDocument.createElement('span');
    control.className = 'rotary-control';
    input.replaceWith(control);
    control.append(face, input);
    const redraw = () => {
      const number = (text) => (text === '' || text === null ? NaN : Number(text));
      const turn = knobTurn(Number(input.value), number(input.getAttribute('min')), number(input.getAttribute('max')));
      face.style.setProperty('--turn', `${turn.degrees}deg`);
      input.setAttribute('aria-valuetext', turn.text);
    };
    input.addEventListener('input', redraw);
    input.addEventListener('change', redraw);
    turnByHand(control, input);
    redraw();
    return redraw;
  }

  // Pixels of a straight drag, and degrees of a drag around the knob, that
  // sweep the whole range; the share of the range one wheel notch turns.
  const DRAG_SPAN_PX = 180;
  const TURN_SPAN_DEGREES = 270;
  const WHEEL_STEP = 0.02;

  // The native range under the knob would jump to the pressed point and
  // ignores the wheel. A press instead holds the value and a drag turns it:
  // rightwards or upwards raises it, and so does a clockwise drag around the
  // knob (outside its face); each wheel notch is a small step. The arrow keys
  // stay the range's own.
  function turnByHand(control, input) {
    const bounds = () => {
      const number = (text, fallback) => (text === '' || text === null || !Number.isFinite(Number(text)) ? fallback : Number(text));
      const low = number(input.getAttribute('min'), 0);
      const high = number(input.getAttribute('max'), 100);
      return { low, span: high > low ? high - low : 1 };
    };
    const setFraction = (fraction) => {
      const { low, span } = bounds();
      const before = input.value;
      input.value = String(low + clampUnit(fraction) * span);
      if (input.value !== before) input.dispatchEvent(new Event('input', { bubbles: true }));
    };
    const fraction = () => {
      const { low, span } = bounds();
      return (Number(input.value) - low) / span;
    };
    let drag = null;
    const centre = () => {
      const box = control.getBoundingClientRect();
      return { x: box.left + box.width / 2, y: box.top + box.height / 2, radius: box.width / 2 };
    };
    control.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || input.disabled) return;
      event.preventDefault();
      input.focus({ preventScroll: true });
      drag = { id: event.pointerId, x: event.clientX, y: event.clientY, value: fraction(), moved: false };
      control.setPointerCapture(event.pointerId);
    });
    control.addEventListener('pointermove', (event) => {
      if (!drag || event.pointerId !== drag.id) return;
      const middle = centre();
      const dx = event.clientX - drag.x;
      const dy = event.clientY - drag.y;
      // Outside the face, a movement mostly across the radius turns the knob
      // by the angle it sweeps; any other is a straight drag.
      const rx = drag.x - middle.x;
      const ry = drag.y - middle.y;
      const distance = Math.hypot(rx, ry);
      const radial = distance ? (dx * rx + dy * ry) / distance : 0;
      const across = distance ? (rx * dy - ry * dx) / distance : 0;
      let step;
      if (distance > middle.radius && Math.abs(across) > Math.abs(radial)) {
        let turn = Math.atan2(event.clientY - middle.y, event.clientX - middle.x) - Math.atan2(ry, rx);
        if (turn > Math.PI) turn -= 2 * Math.PI;
        if (turn < -Math.PI) turn += 2 * Math.PI;
        step = (turn * 180) / Math.PI / TURN_SPAN_DEGREES;
      } else {
        step = (dx - dy) / DRAG_SPAN_PX;
      }
      drag.value = clampUnit(drag.value + step);
      drag.x = event.clientX;
      drag.y = event.clientY;
      drag.moved = true;
      setFraction(drag.value);
    });
    const release = (event) => {
      if (!drag || event.pointerId !== drag.id) return;
      const moved = drag.moved;
      drag = null;
      if (moved) input.dispatchEvent(new Event('change', { bubbles: true }));
    };
    control.addEventListener('pointerup', release);
    control.addEventListener('pointercancel', release);
    control.addEventListener('wheel', (event) => {
      if (input.disabled || !event.deltaY) return;
      event.preventDefault();
      setFraction(fraction() + (event.deltaY < 0 ? WHEEL_STEP : -WHEEL_STEP));
      input.dispatchEvent(new Event('change', { bubbles: true }));
    }, { passive: false });
  }

  return Object.freeze({ bands, mirrored, rms, create, knob, bandRanges, settleLevel, knobTurn });
})();

if (typeof module !== 'undefined' && module.exports) module.exports = TamoVisuals;
