// Runs the page's classic scripts in a node vm context with a stand-in
// document, so that their pure helpers and their request logic can be tested
// without a browser. Elements are plain records that remember what the script
// set; anything the script reaches that the stand-in does not model answers
// with an inert object, so unrelated sections of a script load quietly.
import vm from 'node:vm';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const webDirectory = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');

// An object that accepts every use: property reads give further inert objects,
// calls and construction give one too, writes are remembered. `then` is absent
// so that awaiting one resolves at once.
function inert() {
  const remembered = new Map();
  const target = function () {};
  return new Proxy(target, {
    get(_, key) {
      if (key === 'then') return undefined;
      if (key === Symbol.toPrimitive) return () => '';
      if (key === Symbol.iterator) return function* () {};
      if (typeof key === 'symbol') return undefined;
      if (!remembered.has(key)) remembered.set(key, inert());
      return remembered.get(key);
    },
    set(_, key, value) {
      remembered.set(key, value);
      return true;
    },
    apply() {
      return inert();
    },
    construct() {
      return inert();
    },
  });
}

class FakeClassList {
  constructor() {
    this.names = new Set();
  }
  add(...names) {
    for (const name of names) this.names.add(name);
  }
  remove(...names) {
    for (const name of names) this.names.delete(name);
  }
  toggle(name, force) {
    const on = force === undefined ? !this.names.has(name) : Boolean(force);
    if (on) this.names.add(name);
    else this.names.delete(name);
    return on;
  }
  contains(name) {
    return this.names.has(name);
  }
}

// An element record: the properties the page scripts set and read, real dialog
// open and close, listeners that a test can fire, and inert objects for the rest.
function fakeElement(name) {
  const record = {
    name,
    textContent: '',
    hidden: false,
    disabled: false,
    open: false,
    value: '',
    dataset: {},
    style: {},
    children: [],
    attributes: {},
    listeners: {},
    classList: new FakeClassList(),
    showModal() {
      record.open = true;
    },
    close() {
      record.open = false;
    },
    addEventListener(type, listener) {
      (record.listeners[type] ||= []).push(listener);
    },
    removeEventListener() {},
    dispatch(type, event = {}) {
      const full = { preventDefault() {}, stopPropagation() {}, target: record, ...event };
      return (record.listeners[type] || []).map((listener) => listener(full));
    },
    replaceChildren(...nodes) {
      record.children = nodes;
    },
    append(...nodes) {
      record.children.push(...nodes);
    },
    setAttribute(key, value) {
      record.attributes[key] = String(value);
    },
    getAttribute(key) {
      return key in record.attributes ? record.attributes[key] : null;
    },
    removeAttribute(key) {
      delete record.attributes[key];
    },
    querySelector() {
      return null;
    },
    querySelectorAll() {
      return [];
    },
    closest() {
      return null;
    },
  };
  return new Proxy(record, {
    get(target, key) {
      if (key in target || typeof key === 'symbol') return target[key];
      target[key] = inert();
      return target[key];
    },
  });
}

// The deferred answer of one request made through the stand-in fetch.
function pendingRequest(url, options) {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  const request = { url: String(url), options: options || {}, promise };
  request.answer = (status, body) => {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    resolve(new Response(text, { status }));
  };
  request.fail = () => reject(new TypeError('Failed to fetch'));
  const signal = request.options.signal;
  if (signal) {
    signal.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError')));
  }
  return request;
}

// Loads the named scripts of web/ in order into one fresh page context.
// Returns the context (the page's global object), the element records by
// selector, the requests made so far and the timers that were armed.
// `globals` adds or replaces page globals before the scripts run. `app` is
// the shell object of app.js (its namespaces: app.Core, app.Status, …).
export function loadPage(scripts = ['app.js'], globals = {}) {
  const elements = new Map();
  const element = (selector) => {
    if (!elements.has(selector)) elements.set(selector, fakeElement(selector));
    return elements.get(selector);
  };
  const requests = [];
  const timers = [];
  const base = {
    console,
    document: {
      querySelector: element,
      querySelectorAll: () => [],
      getElementById: (id) => element(`#${id}`),
      createElement: (tag) => fakeElement(tag),
      createElementNS: (_, tag) => fakeElement(tag),
      body: element('body'),
      documentElement: element('html'),
      addEventListener() {},
      hidden: false,
      visibilityState: 'visible',
    },
    navigator: { platform: 'Linux x86_64', userAgent: 'node' },
    localStorage: { getItem: () => null, setItem() {}, removeItem() {} },
    location: { origin: 'http://127.0.0.1', href: 'http://127.0.0.1/' },
    fetch: (url, options) => {
      const request = pendingRequest(url, options);
      requests.push(request);
      return request.promise;
    },
    setTimeout: (callback, delay) => {
      timers.push({ callback, delay });
      return timers.length;
    },
    clearTimeout() {},
    setInterval: (callback, delay) => {
      timers.push({ callback, delay, repeats: true });
      return timers.length;
    },
    clearInterval() {},
    addEventListener() {},
    removeEventListener() {},
    webkit: undefined,
    __TAMORIX_BROWSER__: undefined,
    tamorixConnectionChanging: undefined,
    tamorixRequestReconnect: undefined,
    closeMovie: undefined,
  };
  const global = new Proxy(base, {
    get(target, key) {
      if (key in target) return target[key];
      if (key in globalThis) return globalThis[key];
      target[key] = inert();
      return target[key];
    },
    has() {
      return true;
    },
  });
  Object.assign(base, globals);
  base.window = global;
  base.self = global;
  base.globalThis = global;
  const context = vm.createContext(global);
  for (const script of scripts) {
    const source = fs.readFileSync(path.join(webDirectory, script), 'utf8');
    vm.runInContext(source, context, { filename: script });
  }
  // Reads a top-level constant such as `App`, which is no global property.
  const evaluate = (expression) => vm.runInContext(expression, context);
  // The page's shell with the player's namespaces, when app.js was loaded.
  const app = vm.runInContext('typeof App === "object" ? App : undefined', context);
  return { page: base, app, context, element, requests, timers, evaluate };
}

// Lets every settled promise run its continuations.
export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}
