// What the shell pushes into the page through window.__vantorShell.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadBridge, plain, settle } from "./harness.mjs";

const TOKEN = "0123456789abcdef0123456789abcdef";
const CLOSE_ID = "0123456789abcdef";

// Fails the test if the page would see an unhandled rejection while fn runs.
async function withoutUnhandledRejections(fn) {
  const seen = [];
  const onRejection = (reason) => seen.push(reason);
  process.on("unhandledRejection", onRejection);
  try {
    await fn();
    await settle();
    await settle();
  } finally {
    process.off("unhandledRejection", onRejection);
  }
  assert.deepEqual(seen, []);
}

function openPage() {
  const bytesById = { 1: new Uint8Array([1]).buffer, 2: new Uint8Array([2, 2]).buffer, 3: new Uint8Array([3]).buffer };
  return loadBridge({
    answers: {
      shell_open_bytes: ({ id }) => {
        if (!(id in bytesById)) throw new Error("none");
        return bytesById[id];
      }
    }
  });
}

test("opens pushed before the handler registers are handed over in order, then live", async () => {
  const { win, calls } = openPage();
  const shell = win.__vantorShell;
  shell.push("open", { id: 1, name: "a.hwp", token: TOKEN });
  shell.push("open", { id: 2, name: "b.docx", token: "not-a-token" });
  await settle();
  assert.deepEqual(calls.map((c) => [c.name, plain(c.args)]), [
    ["shell_open_bytes", { id: 1 }],
    ["shell_open_bytes", { id: 2 }]
  ]);

  const first = [];
  win.vantorDesktop.onOpenFile((m) => first.push(m));
  // Handed over during registration, not later.
  assert.deepEqual(first.map((m) => [m.name, [...new Uint8Array(m.bytes)], m.token]), [
    ["a.hwp", [1], TOKEN],
    ["b.docx", [2, 2], null]
  ]);

  const second = [];
  win.vantorDesktop.onOpenFile((m) => second.push(m.name));
  win.vantorDesktop.onOpenFile("not a function");
  shell.push("open", { id: 3, name: "c.pdf", token: TOKEN });
  await settle();
  assert.equal(first.length, 2, "a replaced handler gets nothing more");
  assert.deepEqual(second, ["c.pdf"], "nothing is handed over twice");
});

test("an open whose bytes cannot be fetched delivers nothing and raises nothing", async () => {
  const { win } = openPage();
  const got = [];
  win.vantorDesktop.onOpenFile((m) => got.push(m));
  await withoutUnhandledRejections(() => {
    win.__vantorShell.push("open", { id: 99, name: "gone.hwp", token: TOKEN });
  });
  assert.deepEqual(got, []);
});

test("malformed open pushes are ignored without asking for bytes", async () => {
  const { win, calls } = openPage();
  for (const message of [undefined, null, "a.hwp", { id: 1 }, { id: 1, name: 5 }]) {
    win.__vantorShell.push("open", message);
  }
  for (const kind of ["Open", "close", undefined]) {
    win.__vantorShell.push(kind, { id: 1, name: "a.hwp", phase: "idle" });
  }
  await settle();
  assert.deepEqual(calls, []);
});

test("whatsnew messages are normalised and queued until a handler registers", () => {
  const cases = [
    { message: { since: "0.4.6" }, delivered: { all: false, since: "0.4.6" } },
    { message: { all: 1, since: "1".repeat(40) }, delivered: { all: true, since: "1".repeat(32) } },
    { message: { since: 46 }, delivered: { all: false, since: null } },
    { message: undefined, delivered: { all: false, since: null } }
  ];
  const { win } = loadBridge();
  for (const { message } of cases) win.__vantorShell.push("whatsnew", message);
  const got = [];
  win.vantorDesktop.onWhatsNew(null);
  win.vantorDesktop.onWhatsNew((m) => got.push(plain(m)));
  assert.deepEqual(got, cases.map((c) => c.delivered));
});

test("update messages are checked, cut and queued until a handler registers", () => {
  const cases = [
    { message: { phase: "available", version: "0.5.0", notes: "n", newer: true },
      delivered: { phase: "available", version: "0.5.0", notes: "n", percent: 0, message: "" } },
    { message: { phase: "downloading", percent: 42.5, version: "v".repeat(40), notes: "n".repeat(2100), message: "m".repeat(250) },
      delivered: { phase: "downloading", version: "v".repeat(32), notes: "n".repeat(2000), percent: 42.5, message: "m".repeat(200) } },
    { message: { phase: "whatever-the-shell-says", percent: NaN }, delivered: { phase: "whatever-the-shell-says", version: "", notes: "", percent: 0, message: "" } },
    { message: { phase: "x", percent: Infinity }, delivered: { phase: "x", version: "", notes: "", percent: 0, message: "" } },
    { message: { phase: "x", percent: "50" }, delivered: { phase: "x", version: "", notes: "", percent: 0, message: "" } },
    { message: { phase: 3 }, delivered: undefined },
    { message: "error", delivered: undefined }
  ];
  const { win } = loadBridge();
  for (const { message } of cases) win.__vantorShell.push("update", message);
  const got = [];
  win.vantorDesktop.onUpdate((m) => got.push(plain(m)));
  assert.deepEqual(got, cases.filter((c) => c.delivered).map((c) => c.delivered));

  // The fixed text the shell sends when updates are not configured.
  win.__vantorShell.push("update", { phase: "error", message: "이 설치본에서는 업데이트 확인을 쓸 수 없습니다." });
  assert.deepEqual(got.at(-1), { phase: "error", version: "", notes: "", percent: 0, message: "이 설치본에서는 업데이트 확인을 쓸 수 없습니다." });
});

test("closeCheck acknowledges first and answers true only for a plain true", async () => {
  const cases = [
    { handler: undefined, ok: true },
    { handler: () => true, ok: true },
    { handler: async () => true, ok: true },
    { handler: () => false, ok: false },
    { handler: () => undefined, ok: false },
    { handler: () => "true", ok: false },
    { handler: () => 1, ok: false },
    { handler: async () => "true", ok: false },
    { handler: () => { throw new Error("boom"); }, ok: false },
    { handler: () => Promise.reject(new Error("boom")), ok: false }
  ];
  for (const { handler, ok } of cases) {
    const { win, calls } = loadBridge();
    let sentBeforeHandler = null;
    if (handler) {
      win.vantorDesktop.onCloseRequest((...args) => {
        assert.equal(args.length, 0);
        sentBeforeHandler = calls.map((c) => c.name);
        return handler();
      });
    }
    win.__vantorShell.closeCheck(CLOSE_ID);
    if (!handler) {
      assert.equal(calls.length, 2, "with no handler the answer goes out at once");
    } else {
      assert.deepEqual(sentBeforeHandler, ["shell_close_ack"]);
    }
    await settle();
    assert.deepEqual(calls.map((c) => [c.name, plain(c.args)]), [
      ["shell_close_ack", { id: CLOSE_ID }],
      ["shell_close_answer", { id: CLOSE_ID, ok }]
    ], String(handler));
  }
});

test("closeCheck ignores ids that are not 16 lower-case hex digits", async () => {
  for (const id of [CLOSE_ID.toUpperCase(), CLOSE_ID.slice(1), CLOSE_ID + "0", "0123456789abcdeg", 1234567890123456, null]) {
    const { win, calls } = loadBridge();
    let asked = false;
    win.vantorDesktop.onCloseRequest(() => {
      asked = true;
      return true;
    });
    win.__vantorShell.closeCheck(id);
    await settle();
    assert.deepEqual(calls, [], `id ${id}`);
    assert.equal(asked, false);
  }
});

test("onCloseRequest replaces the handler only with a function, and failed sends stay silent", async () => {
  const { win, calls } = loadBridge({
    answers: {
      shell_close_ack: () => {
        throw new Error("origin");
      },
      shell_close_answer: () => {
        throw new Error("origin");
      }
    }
  });
  win.vantorDesktop.onCloseRequest(() => true);
  win.vantorDesktop.onCloseRequest(() => false);
  win.vantorDesktop.onCloseRequest("keep the last one");
  await withoutUnhandledRejections(() => win.__vantorShell.closeCheck(CLOSE_ID));
  assert.deepEqual(plain(calls[1].args), { id: CLOSE_ID, ok: false });
});

test("dragState dispatches dragenter or dragend with one empty file named x", () => {
  const dispatched = [];
  const { win } = loadBridge({
    before: (w) => {
      w.File = class {
        constructor(parts, name) {
          this.parts = parts;
          this.name = name;
        }
      };
      w.DataTransfer = class {
        constructor() {
          this.files = [];
          this.items = { add: (f) => this.files.push(f) };
        }
      };
      w.DragEvent = class {
        constructor(type, init) {
          this.type = type;
          this.init = init;
        }
      };
      w.document.documentElement = { dispatchEvent: (e) => dispatched.push(e) };
    }
  });
  win.__vantorShell.dragState(true);
  win.__vantorShell.dragState(false);
  assert.deepEqual(dispatched.map((e) => e.type), ["dragenter", "dragend"]);
  for (const e of dispatched) {
    assert.equal(e.init.bubbles, true);
    assert.equal(e.init.cancelable, true);
    assert.deepEqual(e.init.dataTransfer.files.map((f) => [f.name, f.parts.length]), [["x", 0]]);
  }
});

test("dragState does nothing where drag events cannot be built", () => {
  const { win } = loadBridge();
  assert.equal(win.__vantorShell.dragState(true), undefined);
});

// Just enough of a DOM for the shell's notice: elements with children, attributes and
// click listeners, found again by id.
function noticePage() {
  const make = (tag) => {
    const el = {
      tagName: tag, children: [], attributes: {}, style: {}, listeners: {}, parent: null, id: "", textContent: "",
      setAttribute(name, value) { el.attributes[name] = String(value); },
      addEventListener(type, fn) { el.listeners[type] = fn; },
      appendChild(child) { child.parent = el; el.children.push(child); return child; },
      remove() { if (el.parent) el.parent.children.splice(el.parent.children.indexOf(el), 1); el.parent = null; }
    };
    return el;
  };
  const body = make("body");
  const find = (el, id) => el.id === id ? el : el.children.map((c) => find(c, id)).find(Boolean) ?? null;
  return loadBridge({
    before(win) {
      win.document.body = body;
      win.document.createElement = make;
      win.document.getElementById = (id) => find(body, id);
    }
  });
}

test("a notice is shown as plain text, replaces the one before, and goes when dismissed", () => {
  const { win } = noticePage();
  const body = win.document.body;
  const shown = () => body.children.map((box) => [box.id, box.attributes.role, box.children[0].textContent]);

  for (const malformed of [undefined, null, "text", { text: 5 }, {}])
    win.__vantorShell.push("notice", malformed);
  assert.deepEqual(shown(), []);

  win.__vantorShell.push("notice", { text: "<b>첫째</b>" });
  win.__vantorShell.push("notice", { text: "둘째 " + "가".repeat(300) });
  assert.deepEqual(shown(), [["vantor-shell-notice", "status", "둘째 " + "가".repeat(197)]]);

  body.children[0].children[1].listeners.click();
  assert.deepEqual(shown(), []);
});

test("a notice in a page without a DOM is dropped without an error", () => {
  const { win } = loadBridge();
  assert.doesNotThrow(() => win.__vantorShell.push("notice", { text: "x" }));
});
