// Runs the page scripts in a fresh vm context that stands in for a page: a fake window
// with the host's invoke function, timers on a hand-driven clock, and whatever DOM
// pieces a test adds.
import { readFileSync } from "node:fs";
import vm from "node:vm";

const here = new URL(".", import.meta.url);
export const bridgeText = readFileSync(new URL("../../scripts/bridge.js", here), "utf8");
export const compatText = readFileSync(new URL("../../scripts/compat.js", here), "utf8");

// The shell fills the placeholder in before injecting the bridge.
export const injectedBridge = bridgeText.replaceAll("__VO_STORE_MANAGED__", "no");

// A clock that only moves when the test says so, driving setInterval/setTimeout and
// Date.now inside the page.
export function makeClock() {
  const clock = {
    now: 0,
    timers: new Map(),
    nextId: 1,
    setInterval(fn, ms) {
      const id = clock.nextId++;
      clock.timers.set(id, { fn, ms, due: clock.now + ms, repeat: true });
      return id;
    },
    setTimeout(fn, ms) {
      const id = clock.nextId++;
      clock.timers.set(id, { fn, ms, due: clock.now + (ms || 0), repeat: false });
      return id;
    },
    clear(id) {
      clock.timers.delete(id);
    },
    // Moves time forward by ms, firing due timers in order.
    advance(ms) {
      const end = clock.now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of clock.timers) {
          if (t.due <= end && (next === null || t.due < next[1].due)) next = [id, t];
        }
        if (next === null) break;
        const [id, t] = next;
        clock.now = t.due;
        if (t.repeat) t.due += t.ms;
        else clock.timers.delete(id);
        t.fn();
      }
      clock.now = end;
    }
  };
  return clock;
}

// Lets every pending promise callback run, including ones chained across realms.
export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

// Copies a value made inside the page into this realm so deepStrictEqual can compare
// it with literals (objects from the page have the page's Object.prototype).
export function plain(value) {
  return structuredClone(value);
}

/**
 * Builds a page and runs the bridge in it.
 * answers: command name -> function(args, options) giving the shell's answer; throwing
 * (or returning a rejected promise) makes the call fail. Unlisted commands answer null.
 */
export function loadBridge({
  answers = {},
  text = injectedBridge,
  top = null,
  withInvoke = true,
  platform = "Linux x86_64",
  before = null
} = {}) {
  const calls = [];
  const listeners = new Map();
  const clock = makeClock();
  const win = {
    navigator: { platform },
    document: { focused: true, hasFocus() { return win.document.focused; } },
    addEventListener(type, fn) {
      if (!listeners.has(type)) listeners.set(type, new Set());
      listeners.get(type).add(fn);
    },
    removeEventListener(type, fn) {
      listeners.get(type)?.delete(fn);
    },
    setInterval: clock.setInterval,
    clearInterval: clock.clear,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clear,
    Date: { now: () => clock.now }
  };
  win.window = win;
  win.top = top ?? win;
  if (withInvoke) {
    win.__vantorInvoke = async (name, args, options) => {
      calls.push({ name, args, options });
      const answer = answers[name];
      return answer ? answer(args, options) : null;
    };
  }
  if (before) before(win);
  vm.createContext(win);
  vm.runInContext(text, win, { filename: "bridge.js" });
  return {
    win,
    calls,
    clock,
    listenerCount: (type) => listeners.get(type)?.size ?? 0,
    fire: (type) => {
      for (const fn of [...(listeners.get(type) ?? [])]) fn({ type });
    },
    names: () => calls.map((c) => c.name),
    // Evaluates an expression inside the page, for values that must come from its realm.
    run: (code) => vm.runInContext(code, win)
  };
}

// Runs the compatibility script against the given ReadableStream constructor (or none).
export function loadCompat(ReadableStream) {
  const win = {};
  if (ReadableStream !== undefined) win.ReadableStream = ReadableStream;
  vm.createContext(win);
  vm.runInContext(compatText, win, { filename: "compat.js" });
  return win;
}
