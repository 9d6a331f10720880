import { test } from "node:test";
import assert from "node:assert/strict";
import { loadBridge, plain, settle } from "./harness.mjs";

const TOKEN = "0123456789abcdef0123456789abcdef";
const fail = (text) => () => {
  throw new Error(text);
};

function bytesOf(buffer) {
  return [...new Uint8Array(buffer)];
}

test("docState checks the token, cuts the name and makes hasDoc a boolean", async () => {
  const cases = [
    { s: { hasDoc: true, name: "a.hwp", token: TOKEN }, sent: { hasDoc: true, name: "a.hwp", token: TOKEN } },
    { s: { token: TOKEN.toUpperCase() }, sent: { hasDoc: false, name: "", token: null } },
    { s: { token: TOKEN.slice(1) }, sent: { hasDoc: false, name: "", token: null } },
    { s: { token: TOKEN + "0" }, sent: { hasDoc: false, name: "", token: null } },
    { s: { token: TOKEN.slice(1) + "\n" }, sent: { hasDoc: false, name: "", token: null } },
    { s: { token: "g" + TOKEN.slice(1) }, sent: { hasDoc: false, name: "", token: null } },
    { s: { token: 12345 }, sent: { hasDoc: false, name: "", token: null } },
    { s: { hasDoc: "yes", name: "x".repeat(250) }, sent: { hasDoc: true, name: "x".repeat(200), token: null } },
    // Lengths count UTF-16 code units, so a pair at the edge is split as the page's slice would.
    { s: { hasDoc: 0, name: "a".repeat(199) + "😀" }, sent: { hasDoc: false, name: "a".repeat(199) + "\ud83d", token: null } },
    { s: { name: 42 }, sent: { hasDoc: false, name: "", token: null } },
    { s: undefined, sent: { hasDoc: false, name: "", token: null } },
    { s: null, sent: { hasDoc: false, name: "", token: null } }
  ];
  for (const { s, sent } of cases) {
    const { win, calls } = loadBridge();
    assert.equal(win.vantorDesktop.docState(s), undefined);
    assert.deepEqual(calls.map((c) => c.name), ["shell_doc_state"]);
    assert.deepEqual(plain(calls[0].args), sent, JSON.stringify(s));
  }
});

test("pickFiles clamps counts to 0..1000 and turns non-objects into the bridge failure", async () => {
  const bridgeFailure = { ok: false, opened: 0, focused: 0, failed: 0, reason: "bridge" };
  const cases = [
    { answer: () => ({ ok: true, opened: 5000, failed: -1 }), result: { ok: true, opened: 1000, focused: 0, failed: 0, reason: "" } },
    { answer: () => ({ ok: 1, opened: 3.9, focused: 1000, failed: 0 }), result: { ok: true, opened: 3, focused: 1000, failed: 0, reason: "" } },
    { answer: () => ({ ok: false, opened: NaN, focused: Infinity, failed: "5", reason: "r".repeat(50) }),
      result: { ok: false, opened: 0, focused: 0, failed: 0, reason: "r".repeat(40) } },
    { answer: () => ({ opened: null, focused: -0.5, failed: 1e300, reason: 7 }), result: { ok: false, opened: 0, focused: 0, failed: 1000, reason: "" } },
    { answer: () => null, result: bridgeFailure },
    { answer: () => "ok", result: bridgeFailure },
    { answer: fail("sender"), result: bridgeFailure }
  ];
  for (const { answer, result } of cases) {
    const { win, calls } = loadBridge({ answers: { shell_pick_files: answer } });
    assert.deepEqual(plain(await win.vantorDesktop.pickFiles()), result);
    assert.deepEqual(calls.map((c) => [c.name, plain(c.args)]), [["shell_pick_files", {}]]);
  }
});

test("pickFile fetches the bytes of the picked file once and hands over an exact ArrayBuffer", async () => {
  const backing = new Uint8Array([9, 9, 1, 2, 3, 9]);
  const { win, calls } = loadBridge({
    answers: {
      shell_pick_file: () => ({ ok: true, name: "보고서.hwp", id: 7, token: TOKEN }),
      shell_open_bytes: () => backing.subarray(2, 5)
    }
  });
  const r = await win.vantorDesktop.pickFile();
  assert.deepEqual(calls.map((c) => [c.name, plain(c.args)]), [["shell_pick_file", {}], ["shell_open_bytes", { id: 7 }]]);
  assert.equal(r.ok, true);
  assert.equal(r.name, "보고서.hwp");
  assert.equal(r.token, TOKEN);
  assert.equal(Object.prototype.toString.call(r.bytes), "[object ArrayBuffer]");
  assert.deepEqual(bytesOf(r.bytes), [1, 2, 3]);
  assert.notEqual(r.bytes, backing.buffer, "a view is copied, not handed over with its surroundings");
});

test("pickFile answers a reason object for refusals and failures on the way", async () => {
  const cases = [
    { pick: () => ({ ok: false, reason: "cancelled" }), result: { ok: false, reason: "cancelled" } },
    { pick: () => ({ ok: false, reason: "x".repeat(60) }), result: { ok: false, reason: "x".repeat(40) } },
    { pick: () => ({ ok: false }), result: { ok: false, reason: "bridge" } },
    { pick: () => ({ ok: "true", name: "a.hwp", id: 1, reason: "unsupported" }), result: { ok: false, reason: "unsupported" } },
    { pick: () => ({ ok: true, name: 5, id: 1 }), result: { ok: false, reason: "bridge" } },
    { pick: () => null, result: { ok: false, reason: "bridge" } },
    { pick: fail("sender"), result: { ok: false, reason: "bridge" } },
    { pick: () => ({ ok: true, name: "a.hwp", id: 1, token: TOKEN }), bytes: fail("none"), result: { ok: false, reason: "bridge" } }
  ];
  for (const { pick, bytes, result } of cases) {
    const { win } = loadBridge({ answers: { shell_pick_file: pick, shell_open_bytes: bytes ?? (() => new ArrayBuffer(1)) } });
    assert.deepEqual(plain(await win.vantorDesktop.pickFile()), result);
  }
});

test("pickFile keeps an ArrayBuffer as is, copies other byte forms and drops a bad token", async () => {
  const ab = new Uint8Array([4, 5]).buffer;
  const cases = [
    { raw: ab, same: true, expected: [4, 5] },
    { raw: new Uint16Array([0x0201]), same: false, expected: [1, 2] },
    { raw: [1, 2, 300], same: false, expected: [1, 2, 44] }
  ];
  for (const { raw, same, expected } of cases) {
    const { win } = loadBridge({
      answers: {
        shell_pick_file: () => ({ ok: true, name: "a.pdf", id: 3, token: TOKEN.toUpperCase() }),
        shell_open_bytes: () => raw
      }
    });
    const r = await win.vantorDesktop.pickFile();
    assert.equal(r.token, null);
    assert.equal(r.bytes === raw, same);
    assert.deepEqual(bytesOf(r.bytes), expected);
  }
});

test("save calls send raw bytes with the token, the encoded name and the copy flag as headers", async () => {
  const bytes = new Uint8Array([1]);
  const cases = [
    { call: (d) => d.saveFile(TOKEN, bytes, "a b.hwp"), command: "shell_save_file",
      headers: { "x-token": TOKEN, "x-name": "a%20b.hwp", "x-copy-only": "" } },
    { call: (d) => d.saveFile("BAD", bytes, "a/b?c#d&e.docx"), command: "shell_save_file",
      headers: { "x-token": "", "x-name": "a%2Fb%3Fc%23d%26e.docx", "x-copy-only": "" } },
    { call: (d) => d.saveFile(null, bytes), command: "shell_save_file",
      headers: { "x-token": "", "x-name": "", "x-copy-only": "" } },
    { call: (d) => d.saveAs(bytes, "보고서 1.hwp", TOKEN, true), command: "shell_save_as",
      headers: { "x-token": TOKEN, "x-name": "%EB%B3%B4%EA%B3%A0%EC%84%9C%201.hwp", "x-copy-only": "1" } },
    { call: (d) => d.saveAs(bytes, 12, undefined, "true"), command: "shell_save_as",
      headers: { "x-token": "", "x-name": "12", "x-copy-only": "" } },
    { call: (d) => d.saveAs(bytes, "", TOKEN, 1), command: "shell_save_as",
      headers: { "x-token": TOKEN, "x-name": "", "x-copy-only": "" } }
  ];
  for (const { call, command, headers } of cases) {
    const { win, calls } = loadBridge();
    await call(win.vantorDesktop);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].name, command);
    assert.ok(ArrayBuffer.isView(calls[0].args), "the body is bytes, not a JSON object");
    assert.deepEqual(plain(calls[0].options), { headers });
  }
});

test("save bodies are Uint8Array views over the page's own memory", async () => {
  const { win, calls, run } = loadBridge();
  const buf = new ArrayBuffer(8);
  new Uint8Array(buf).set([0, 1, 2, 3, 4, 5, 6, 7]);
  const pageBytes = run("new Uint8Array([7, 8])");
  const cases = [
    { bytes: pageBytes, check: (v) => assert.equal(v, pageBytes) },
    { bytes: new Int16Array(buf, 2, 2), check: (v) => assert.deepEqual([v.buffer === buf, v.byteOffset, v.length], [true, 2, 4]) },
    { bytes: new DataView(buf, 1, 3), check: (v) => assert.deepEqual([v.buffer === buf, v.byteOffset, v.length], [true, 1, 3]) },
    { bytes: buf, check: (v) => assert.deepEqual([v.buffer === buf, v.byteOffset, v.length], [true, 0, 8]) },
    { bytes: [1, 2, 300], check: (v) => assert.deepEqual([...v], [1, 2, 44]) }
  ];
  for (const { bytes, check } of cases) {
    calls.length = 0;
    await win.vantorDesktop.saveFile(TOKEN, bytes, "a.hwp");
    assert.equal(Object.prototype.toString.call(calls[0].args), "[object Uint8Array]");
    check(calls[0].args);
  }
});

test("save answers are checked and cut, and failures become the bridge result", async () => {
  const bridgeFailure = { ok: false, name: "", reason: "bridge", token: null };
  const cases = [
    { answer: () => ({ ok: true, name: "a.hwp", token: TOKEN }), result: { ok: true, name: "a.hwp", reason: "", token: TOKEN } },
    { answer: () => ({ ok: 1, name: "n".repeat(300), reason: "r".repeat(50), token: "nope" }),
      result: { ok: true, name: "n".repeat(260), reason: "r".repeat(40), token: null } },
    { answer: () => ({ ok: false, reason: "cancelled", name: ["a"] }), result: { ok: false, name: "", reason: "cancelled", token: null } },
    { answer: () => null, result: bridgeFailure },
    { answer: () => "saved", result: bridgeFailure },
    { answer: fail("sender"), result: bridgeFailure }
  ];
  for (const { answer, result } of cases) {
    const { win } = loadBridge({ answers: { shell_save_file: answer, shell_save_as: answer } });
    assert.deepEqual(plain(await win.vantorDesktop.saveFile(TOKEN, new Uint8Array(1), "a.hwp")), result);
    assert.deepEqual(plain(await win.vantorDesktop.saveAs(new Uint8Array(1), "a.hwp", TOKEN, false)), result);
  }
});

test("a name that cannot be percent-encoded gives the bridge result without a call", async () => {
  const { win, calls } = loadBridge();
  const r = await win.vantorDesktop.saveAs(new Uint8Array(1), "bad\ud800.hwp", TOKEN, true);
  assert.deepEqual(plain(r), { ok: false, name: "", reason: "bridge", token: null });
  assert.deepEqual(calls, []);
});

test("appVersion passes only texts that start with a three-part version", async () => {
  const long = "10.20.30-" + "x".repeat(40);
  const cases = [
    { answer: () => "0.4.7", result: "0.4.7" },
    { answer: () => "0.4.7-beta.1", result: "0.4.7-beta.1" },
    { answer: () => long, result: long.slice(0, 32) },
    { answer: () => "v0.4.7", result: null },
    { answer: () => " 0.4.7", result: null },
    { answer: () => "0.4", result: null },
    { answer: () => "1..2", result: null },
    { answer: () => "0.4.x", result: null },
    { answer: () => 47, result: null },
    { answer: () => null, result: null },
    { answer: fail("origin"), result: null }
  ];
  for (const { answer, result } of cases) {
    const { win } = loadBridge({ answers: { shell_app_version: answer } });
    assert.equal(await win.vantorDesktop.appVersion(), result);
  }
});

test("setLanguage and updateAction send only the known words", async () => {
  const cases = [
    { call: (d) => d.setLanguage("ko"), sent: [["shell_set_language", { lang: "ko" }]] },
    { call: (d) => d.setLanguage("en"), sent: [["shell_set_language", { lang: "en" }]] },
    { call: (d) => d.setLanguage("EN"), sent: [] },
    { call: (d) => d.setLanguage("ko-KR"), sent: [] },
    { call: (d) => d.setLanguage(), sent: [] },
    ...["download", "later", "restart", "check"].map((action) => ({
      call: (d) => d.updateAction(action),
      sent: [["shell_update_action", { action }]]
    })),
    { call: (d) => d.updateAction("Download"), sent: [] },
    { call: (d) => d.updateAction("install"), sent: [] },
    { call: (d) => d.updateAction(["check"]), sent: [] }
  ];
  for (const { call, sent } of cases) {
    const { win, calls } = loadBridge({ answers: { shell_set_language: fail("x"), shell_update_action: fail("x") } });
    assert.equal(call(win.vantorDesktop), undefined);
    await settle();
    assert.deepEqual(calls.map((c) => [c.name, plain(c.args)]), sent);
  }
});

test("logOpenFailure passes the record unchanged and absorbs failures", async () => {
  const record = { stage: "parse", errorName: "RangeError", message: "bad", inputBytes: 10, wasmBytes: 20, elapsedMs: 3 };
  const ok = loadBridge();
  assert.equal(await ok.win.vantorDesktop.logOpenFailure(record), null);
  assert.equal(ok.calls[0].name, "shell_log_open_failure");
  assert.equal(ok.calls[0].args.record, record);

  const failing = loadBridge({ answers: { shell_log_open_failure: fail("origin") } });
  assert.equal(await failing.win.vantorDesktop.logOpenFailure(record), undefined);
});

test("openFiles and fileToken answer at once without asking the shell", async () => {
  const { win, calls } = loadBridge();
  assert.deepEqual(plain(await win.vantorDesktop.openFiles([{ name: "a.hwp" }])), {
    ok: false, opened: 0, focused: 0, failed: 0, reason: "no-path"
  });
  assert.equal(await win.vantorDesktop.fileToken({ name: "a.hwp" }), null);
  assert.deepEqual(calls, []);
});

test("VantorAuth checks the shell's answers", async () => {
  const cases = [
    { answer: null, result: null },
    { answer: "signed-in", result: null },
    { answer: { signedIn: true, user: { name: "n".repeat(120), email: "e".repeat(210), provider: "p".repeat(30), sub: "x" } },
      result: { signedIn: true, user: { name: "n".repeat(100), email: "e".repeat(200), provider: "p".repeat(20) } } },
    { answer: { signedIn: 1, user: "bob" }, result: { signedIn: true, user: null } },
    { answer: { signedIn: false, providers: ["google", 1, "kakao", null, "naver", "apple", "x"], error: "e".repeat(30) },
      result: { signedIn: false, providers: ["google", "kakao", "naver", "apple"], error: "e".repeat(20) } },
    { answer: { signedIn: 0, providers: "google", error: 5 }, result: { signedIn: false, providers: [], error: "" } }
  ];
  for (const { answer, result } of cases) {
    const { win } = loadBridge({ answers: { shell_auth: () => answer } });
    assert.deepEqual(plain(await win.VantorAuth.session()), result);
    assert.deepEqual(plain(await win.VantorAuth.start("google")), result);
  }
});

test("VantorAuth sends the operation, resolves logout to nothing and passes failures on", async () => {
  const { win, calls } = loadBridge({ answers: { shell_auth: () => ({ signedIn: false }) } });
  await win.VantorAuth.session();
  await win.VantorAuth.start("kakao");
  await win.VantorAuth.start(5);
  assert.equal(await win.VantorAuth.logout(), undefined);
  assert.deepEqual(calls.map((c) => plain(c.args)), [
    { op: "session" },
    { op: "start", provider: "kakao" },
    { op: "start", provider: "5" },
    { op: "logout" }
  ]);

  const failing = loadBridge({ answers: { shell_auth: fail("error") } });
  for (const call of [() => failing.win.VantorAuth.session(), () => failing.win.VantorAuth.start("google"),
    () => failing.win.VantorAuth.logout()]) {
    await assert.rejects(call(), { message: "error" });
  }
});
