import { test } from "node:test";
import assert from "node:assert/strict";
import { bridgeText, loadBridge, plain, settle } from "./harness.mjs";

test("the top frame gets the three objects with the right property shapes", () => {
  const { win } = loadBridge();

  const shell = Object.getOwnPropertyDescriptor(win, "__vantorShell");
  assert.equal(shell.writable, true, "__vantorShell stays a plain writable property");
  assert.equal(typeof shell.value.push, "function");
  assert.equal(typeof shell.value.closeCheck, "function");
  assert.equal(typeof shell.value.dragState, "function");

  for (const name of ["vantorDesktop", "VantorAuth"]) {
    const d = Object.getOwnPropertyDescriptor(win, name);
    assert.equal(d.writable, false, `${name} is not writable`);
    assert.equal(d.configurable, false, `${name} is not configurable`);
    assert.ok(Object.isFrozen(d.value), `${name} is frozen`);
    assert.throws(() => Object.defineProperty(win, name, { value: {} }), TypeError);
  }
  assert.throws(() => {
    win.vantorDesktop.print = () => {};
  }, TypeError);
  assert.equal(win.vantorDesktop.shell, "native");
  assert.deepEqual(Object.keys(win.VantorAuth).sort(), ["logout", "session", "start"]);
});

test("a frame inside the page gets nothing and calls nothing", async () => {
  const { win, calls } = loadBridge({ top: { somewhereElse: true } });
  for (const name of ["__vantorShell", "vantorDesktop", "VantorAuth"]) {
    assert.equal(name in win, false, `${name} must not exist in a frame`);
  }
  await settle();
  assert.deepEqual(calls, []);
});

test("an existing vantorDesktop leaves the page untouched", () => {
  const existing = { mine: true };
  const { win } = loadBridge({ before: (w) => { w.vantorDesktop = existing; } });
  assert.equal(win.vantorDesktop, existing);
  assert.equal("__vantorShell" in win, false);
  assert.equal("VantorAuth" in win, false);
});

test("calls go to the invoke function present at install, not a later replacement", async () => {
  const { win, calls } = loadBridge({ answers: { shell_app_version: () => "1.2.3" } });
  const redirected = [];
  win.__vantorInvoke = async (name) => {
    redirected.push(name);
    return "6.6.6";
  };
  assert.equal(await win.vantorDesktop.appVersion(), "1.2.3");
  assert.deepEqual(redirected, []);
  assert.deepEqual(calls.map((c) => c.name), ["shell_app_version"]);
});

test("without an invoke function every member exists and behaves as a failed call", async () => {
  const { win } = loadBridge({ withInvoke: false });
  const d = win.vantorDesktop;
  assert.deepEqual(plain(await d.pickFiles()), { ok: false, opened: 0, focused: 0, failed: 0, reason: "bridge" });
  assert.deepEqual(plain(await d.pickFile()), { ok: false, reason: "bridge" });
  assert.deepEqual(plain(await d.saveFile("", new Uint8Array(1), "a.hwp")), {
    ok: false, name: "", reason: "bridge", token: null
  });
  assert.equal(await d.appVersion(), null);
  assert.equal(await d.logOpenFailure({ stage: "x" }), undefined);
  await assert.rejects(d.print());
  await assert.rejects(win.VantorAuth.session());
  // Fire-and-forget members and the shell's entry points must not throw either.
  d.docState({ hasDoc: true });
  d.setLanguage("ko");
  d.updateAction("check");
  win.__vantorShell.closeCheck("0123456789abcdef");
  win.__vantorShell.push("open", { id: 1, name: "a.hwp", token: "" });
  await settle();
});

test("storeManaged follows the placeholder the shell fills in", () => {
  const placeholder = "__VO_STORE_MANAGED__";
  assert.equal(bridgeText.split(placeholder).length - 1, 1, "the placeholder appears exactly once");
  const cases = [
    { value: "no", expected: false },
    { value: "yes", expected: true }
  ];
  for (const { value, expected } of cases) {
    const { win } = loadBridge({ text: bridgeText.replaceAll(placeholder, value) });
    assert.equal(win.vantorDesktop.storeManaged, expected, `placeholder filled with ${value}`);
  }
});
