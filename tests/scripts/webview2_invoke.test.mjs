// The WebView2 invoke function against a fake chrome.webview and fetch: what it posts, how
// it answers, and that the bridge works on top of it unchanged.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";
import { injectedBridge, plain, settle } from "./harness.mjs";

const invokeText = readFileSync(new URL("../../scripts/webview2_invoke.js", import.meta.url), "utf8");
const ORIGIN = "https://vantor.localhost";
const TICKET = "0123456789abcdef0123456789abcdef";
const OTHER_TICKET = "fedcba9876543210fedcba9876543210";

// A page with WebView2's chrome.webview: posted messages are recorded as the runtime
// serialises them (JSON), fetches are answered by `answerFetch`.
function loadPage({ origin = ORIGIN, inFrame = false, webview = true, answerFetch, withBridge } = {}) {
  const posted = [];
  const fetches = [];
  const listeners = [];
  const win = {
    location: { origin },
    Response,
    fetch(url, init) {
      const request = { url, method: init?.method, body: init?.body, init };
      fetches.push(request);
      return Promise.resolve().then(() =>
        answerFetch ? answerFetch(request) : new Response(null, { status: 204 })
      );
    },
    navigator: { platform: "Win32" },
    document: { hasFocus: () => true },
    addEventListener() {},
    removeEventListener() {}
  };
  win.window = win;
  win.top = inFrame ? { elsewhere: true } : win;
  if (webview) {
    win.chrome = {
      webview: {
        postMessage(message) {
          posted.push(JSON.parse(JSON.stringify(message)));
        },
        addEventListener(type, fn) {
          if (type === "message") listeners.push(fn);
        }
      }
    };
  }
  vm.createContext(win);
  // Messages arrive as objects of the page's own realm, as the runtime makes them.
  const parseInPage = vm.runInContext("JSON.parse", win);
  vm.runInContext(invokeText, win, { filename: "webview2_invoke.js" });
  if (withBridge) vm.runInContext(injectedBridge, win, { filename: "bridge.js" });
  return {
    win,
    posted,
    fetches,
    // What the shell's PostWebMessageAsJson delivers.
    answer(data) {
      const inPage = data === undefined ? data : parseInPage(JSON.stringify(data));
      for (const fn of listeners) fn({ data: inPage });
    },
    run: (code) => vm.runInContext(code, win)
  };
}

function bytesOf(view) {
  return [...new Uint8Array(view.buffer, view.byteOffset, view.byteLength)];
}

async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail("the promise resolved");
}

test("the function exists only in the top document of the app origin", () => {
  const cases = [
    { name: "top document of the app", options: {}, defined: true },
    { name: "a frame of the app", options: { inFrame: true }, defined: false },
    { name: "another site", options: { origin: "https://vantor.localhost.evil.example" }, defined: false },
    { name: "plain http", options: { origin: "http://vantor.localhost" }, defined: false },
    { name: "about:blank", options: { origin: "null" }, defined: false },
    { name: "no web view messaging", options: { webview: false }, defined: false }
  ];
  for (const { name, options, defined } of cases) {
    const { win } = loadPage(options);
    assert.equal("__vantorInvoke" in win, defined, name);
    if (defined) {
      const d = Object.getOwnPropertyDescriptor(win, "__vantorInvoke");
      assert.equal(d.writable || d.configurable || d.enumerable, false, name);
      assert.equal(typeof d.value, "function", name);
    }
  }
});

test("a JSON call goes as one message and settles with the shell's answer", async () => {
  const page = loadPage();
  const first = page.win.__vantorInvoke("shell_doc_state", { hasDoc: true, name: "a", gone: undefined });
  const second = page.win.__vantorInvoke("shell_app_version");
  assert.deepEqual(page.posted, [
    { vantor: 1, id: 1, name: "shell_doc_state", args: { hasDoc: true, name: "a" }, headers: {} },
    { vantor: 1, id: 2, name: "shell_app_version", args: {}, headers: {} }
  ]);
  // Answers may come in any order; each settles its own call.
  page.answer({ vantor: 1, id: 2, json: "0.4.7" });
  page.answer({ vantor: 1, id: 1, json: null });
  assert.equal(await second, "0.4.7");
  assert.equal(await first, null);
});

test("a failure answer rejects with an Error carrying the shell's text", async () => {
  const page = loadPage();
  const call = page.win.__vantorInvoke("shell_open_bytes", { id: 7 });
  page.answer({ vantor: 1, id: 1, error: "none" });
  const error = await rejection(call);
  assert.equal(error.message, "none");
  assert.equal(error.name, "Error");
});

test("raw bodies go by count first and then as the view's exact bytes to the upload ticket", async () => {
  const cases = [
    { name: "ArrayBuffer", make: "new Uint8Array([1, 2, 3]).buffer", bytes: [1, 2, 3] },
    { name: "Uint8Array at an offset", make: "new Uint8Array([9, 1, 2, 9]).subarray(1, 3)", bytes: [1, 2] },
    { name: "DataView", make: "new DataView(new Uint8Array([5, 6, 7, 8]).buffer, 1, 2)", bytes: [6, 7] },
    { name: "Int16Array", make: "new Int16Array([258])", bytes: [2, 1] },
    { name: "empty", make: "new Uint8Array(0)", bytes: [] }
  ];
  for (const { name, make, bytes } of cases) {
    const page = loadPage();
    const body = page.run(make);
    const call = page.win.__vantorInvoke("shell_save_file", body, {
      headers: { "X-Token": TICKET, "x-name": "a.hwp", skipped: 5 }
    });
    assert.deepEqual(
      page.posted,
      [{ vantor: 1, id: 1, name: "shell_save_file", args: null, headers: { "x-token": TICKET, "x-name": "a.hwp" }, body: bytes.length }],
      name
    );
    page.answer({ vantor: 1, id: 1, upload: TICKET });
    await settle();
    assert.equal(page.fetches.length, 1, name);
    assert.equal(page.fetches[0].url, `${ORIGIN}/.vantor/upload/${TICKET}`, name);
    assert.equal(page.fetches[0].method, "POST", name);
    assert.deepEqual(bytesOf(page.fetches[0].body), bytes, name);
    page.answer({ vantor: 1, id: 1, json: { ok: true, name: "a.hwp" } });
    assert.deepEqual(plain(await call), { ok: true, name: "a.hwp" }, name);
  }
});

test("a body is sent once: a second upload request for the same call fails it", async () => {
  const page = loadPage();
  const call = page.win.__vantorInvoke("shell_save_as", page.run("new Uint8Array([1])"));
  page.answer({ vantor: 1, id: 1, upload: TICKET });
  page.answer({ vantor: 1, id: 1, upload: OTHER_TICKET });
  assert.equal((await rejection(call)).message, "bridge");
  await settle();
  assert.equal(page.fetches.length, 1);
});

test("a byte answer is fetched once from its ticket and resolves as an ArrayBuffer", async () => {
  const cases = [
    { name: "the bytes", status: 200, body: [1, 2, 3, 4, 5], size: 5, result: [1, 2, 3, 4, 5] },
    { name: "no bytes", status: 200, body: [], size: 0, result: [] },
    { name: "fewer bytes than announced", status: 200, body: [1, 2], size: 5, failure: "bridge" },
    { name: "a refused ticket", status: 404, body: [], size: 0, failure: "bridge" },
    { name: "a failed fetch", status: 0, body: [], size: 0, failure: "bridge" }
  ];
  for (const { name, status, body, size, result, failure } of cases) {
    const page = loadPage({
      answerFetch: () => {
        if (status === 0) throw new TypeError("Failed to fetch");
        return new Response(new Uint8Array(body), { status });
      }
    });
    const call = page.win.__vantorInvoke("shell_open_bytes", { id: 3 });
    page.answer({ vantor: 1, id: 1, bytes: TICKET, size });
    if (failure) {
      assert.equal((await rejection(call)).message, failure, name);
    } else {
      const buffer = await call;
      assert.equal(Object.prototype.toString.call(buffer), "[object ArrayBuffer]", name);
      assert.deepEqual([...new Uint8Array(buffer)], result, name);
    }
    assert.equal(page.fetches[0].url, `${ORIGIN}/.vantor/bytes/${TICKET}`, name);
    assert.equal(page.fetches[0].method, "GET", name);
  }
});

test("calls the shell would refuse unread are refused in the page and never sent", async () => {
  const manyHeaders = Object.fromEntries(Array.from({ length: 17 }, (_, i) => [`h${i}`, "v"]));
  const cases = [
    { name: "a name that is not text", call: [42, {}], error: "TypeError" },
    { name: "a name with a lone surrogate", call: ["shell_\uD800x", {}], error: "TypeError" },
    { name: "a name over 64 bytes", call: ["shell_" + "x".repeat(59), {}], message: "invalid argument" },
    { name: "seventeen headers", call: ["shell_save_file", new Uint8Array(1), { headers: manyHeaders }], message: "invalid argument" },
    { name: "headers over 64 KiB", call: ["shell_save_file", new Uint8Array(1), { headers: { a: "x".repeat(65537) } }], message: "invalid argument" },
    { name: "a function as arguments", call: ["shell_doc_state", () => 1], error: "TypeError" },
    { name: "arguments over 16 MiB", call: ["shell_doc_state", { name: "x".repeat(16 * 1024 * 1024) }], message: "invalid argument" }
  ];
  for (const { name, call, error, message } of cases) {
    const page = loadPage();
    const failure = await rejection(page.win.__vantorInvoke(...call));
    if (error) assert.equal(failure.name, error, name);
    if (message) assert.equal(failure.message, message, name);
    assert.deepEqual(page.posted, [], name);
  }
});

test("what page code throws while its arguments are read rejects the call with that", async () => {
  const page = loadPage();
  const thrown = new RangeError("mine");
  const options = { get headers() { throw thrown; } };
  assert.equal(await rejection(page.win.__vantorInvoke("shell_save_file", new Uint8Array(1), options)), thrown);
  const cyclic = {};
  cyclic.self = cyclic;
  assert.equal((await rejection(page.win.__vantorInvoke("shell_doc_state", cyclic))).name, "TypeError");
  assert.deepEqual(page.posted, []);
});

test("page code replacing globals later reaches neither the messages nor the tickets", async () => {
  const page = loadPage({ answerFetch: () => new Response(new Uint8Array([4, 2]), { status: 200 }) });
  page.run(`
    chrome.webview.postMessage = function (m) { throw new Error("redirected"); };
    window.fetch = function () { throw new Error("redirected"); };
    JSON.stringify = function () { return "{}"; };
    Object.prototype.json = "forged";
    Object.prototype.headers = { "x-forged": "1" };
    Object.defineProperty(Object.getPrototypeOf(Uint8Array.prototype), "byteLength", {
      get() { return 99; }
    });
  `);
  const call = page.win.__vantorInvoke("shell_open_bytes", { id: 1 });
  const save = page.win.__vantorInvoke("shell_save_file", page.run("new Uint8Array([1, 2, 3])"));
  assert.deepEqual(page.posted, [
    { vantor: 1, id: 1, name: "shell_open_bytes", args: { id: 1 }, headers: {} },
    { vantor: 1, id: 2, name: "shell_save_file", args: null, headers: {}, body: 3 }
  ]);
  page.answer({ vantor: 1, id: 1, bytes: TICKET, size: 2 });
  assert.deepEqual([...new Uint8Array(await call)], [4, 2]);
  // The fetch's options have no prototype: the forged headers never reach it.
  assert.equal(page.fetches[0].init.headers, undefined);
  page.answer({ vantor: 1, id: 2, error: "write-failed" });
  assert.equal((await rejection(save)).message, "write-failed");
});

test("messages that are not answers to a waiting call change nothing", async () => {
  const page = loadPage();
  const call = page.win.__vantorInvoke("shell_app_version");
  for (const data of [
    null,
    "text",
    { vantor: 2, id: 1, json: "no" },
    { vantor: 1, id: 99, json: "no" },
    { vantor: 1, id: "1", json: "no" }
  ]) {
    page.answer(data);
  }
  page.answer({ vantor: 1, id: 1, json: "0.4.7" });
  assert.equal(await call, "0.4.7");
});

test("answers the page cannot use fail the call as the bridge's failure", async () => {
  for (const data of [
    { vantor: 1, id: 1, upload: TICKET }, // no body to send
    { vantor: 1, id: 1, bytes: "not-a-ticket", size: 1 },
    { vantor: 1, id: 1, bytes: TICKET, size: -1 },
    { vantor: 1, id: 1 }
  ]) {
    const page = loadPage();
    const call = page.win.__vantorInvoke("shell_open_bytes", { id: 1 });
    page.answer(data);
    assert.equal((await rejection(call)).message, "bridge", JSON.stringify(data));
    assert.deepEqual(page.fetches, []);
  }
});

test("the bridge works on top of it unchanged: a save sends raw bytes with its headers", async () => {
  const page = loadPage({ withBridge: true });
  const saved = page.run(
    `vantorDesktop.saveAs(new Uint8Array([7, 8, 9]), "보고서.hwp", "${TICKET}", true)`
  );
  await settle();
  assert.deepEqual(page.posted, [
    {
      vantor: 1,
      id: 1,
      name: "shell_save_as",
      args: null,
      headers: { "x-token": TICKET, "x-name": encodeURIComponent("보고서.hwp"), "x-copy-only": "1" },
      body: 3
    }
  ]);
  page.answer({ vantor: 1, id: 1, upload: OTHER_TICKET });
  await settle();
  assert.deepEqual(bytesOf(page.fetches[0].body), [7, 8, 9]);
  page.answer({ vantor: 1, id: 1, json: { ok: true, name: "보고서.hwp", token: TICKET } });
  assert.deepEqual(plain(await saved), { ok: true, name: "보고서.hwp", reason: "", token: TICKET });
});

test("the bridge works on top of it unchanged: a picked file's bytes come from a ticket", async () => {
  const page = loadPage({
    withBridge: true,
    answerFetch: () => new Response(new Uint8Array([1, 2, 3]), { status: 200 })
  });
  const picked = page.run("vantorDesktop.pickFile()");
  await settle();
  page.answer({ vantor: 1, id: 1, json: { ok: true, name: "a.docx", id: 4, token: TICKET } });
  await settle();
  assert.deepEqual(page.posted[1], { vantor: 1, id: 2, name: "shell_open_bytes", args: { id: 4 }, headers: {} });
  page.answer({ vantor: 1, id: 2, bytes: OTHER_TICKET, size: 3 });
  const result = await picked;
  assert.equal(result.ok, true);
  assert.equal(result.name, "a.docx");
  assert.deepEqual([...new Uint8Array(result.bytes)], [1, 2, 3]);
});
