// print() waits for the print dialog to take the focus and give it back; time here is
// the page's fake clock, moved by hand.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadBridge, plain, settle } from "./harness.mjs";

// Starts print() and reports whether it has settled yet.
async function startPrint(page) {
  const state = { done: false, result: undefined, error: undefined };
  page.win.vantorDesktop.print().then(
    (r) => Object.assign(state, { done: true, result: plain(r) }),
    (e) => Object.assign(state, { done: true, error: e })
  );
  await settle();
  return state;
}

async function advance(page, ms) {
  page.clock.advance(ms);
  await settle();
}

function assertCleanedUp(page) {
  assert.equal(page.listenerCount("blur"), 0, "the blur listener is removed");
  assert.equal(page.clock.timers.size, 0, "no polling timer is left");
}

test("answers that need no waiting resolve at once", async () => {
  const cases = [
    { platform: "MacIntel", answer: { ok: true, reason: "" }, result: { ok: true, reason: "" } },
    { platform: "MacIntel", answer: { ok: 1, reason: 5 }, result: { ok: true, reason: "" } },
    { platform: "Linux x86_64", answer: { ok: false, reason: "r".repeat(150) }, result: { ok: false, reason: "r".repeat(100) } },
    { platform: "Linux x86_64", answer: null, result: { ok: false, reason: "" } },
    { platform: "Linux x86_64", answer: "printed", result: { ok: false, reason: "" } }
  ];
  for (const { platform, answer, result } of cases) {
    const page = loadBridge({ platform, answers: { shell_print: () => answer } });
    page.win.document.focused = false;
    const state = await startPrint(page);
    assert.equal(state.done, true, `${platform} ${JSON.stringify(answer)}`);
    assert.deepEqual(state.result, result);
    assert.deepEqual(page.calls.map((c) => [c.name, plain(c.args)]), [["shell_print", {}]]);
    assertCleanedUp(page);
  }
});

test("after the window lost the focus, print resolves once it has the focus again", async () => {
  const page = loadBridge({ answers: { shell_print: () => ({ ok: true, reason: "" }) } });
  const state = await startPrint(page);
  page.win.document.focused = false;
  page.fire("blur");
  await advance(page, 1200);
  assert.equal(state.done, false, "the dialog still holds the focus");
  page.win.document.focused = true;
  await advance(page, 300);
  assert.equal(state.done, true, "resolved well before the 2.5 s fallback");
  assert.deepEqual(state.result, { ok: true, reason: "" });
  assertCleanedUp(page);
});

test("a blur that comes before the shell answers still counts", async () => {
  let answer;
  const page = loadBridge({ answers: { shell_print: () => new Promise((resolve) => { answer = resolve; }) } });
  const state = await startPrint(page);
  page.fire("blur");
  answer({ ok: true, reason: "" });
  await settle();
  await advance(page, 300);
  assert.equal(state.done, true);
  assertCleanedUp(page);
});

test("without a blur, print resolves after 2.5 s with the focus", async () => {
  const page = loadBridge({ answers: { shell_print: () => ({ ok: true, reason: "" }) } });
  const state = await startPrint(page);
  await advance(page, 2400);
  assert.equal(state.done, false);
  await advance(page, 300);
  assert.equal(state.done, true);
  assertCleanedUp(page);
});

test("a window that never gets the focus back gives up after ten minutes", async () => {
  const page = loadBridge({ answers: { shell_print: () => ({ ok: true, reason: "" }) } });
  page.win.document.focused = false;
  const state = await startPrint(page);
  page.fire("blur");
  await advance(page, 600000);
  assert.equal(state.done, false);
  await advance(page, 300);
  assert.equal(state.done, true);
  assert.deepEqual(state.result, { ok: true, reason: "" });
  assertCleanedUp(page);
});

test("a failed print call rejects and removes the blur listener", async () => {
  const page = loadBridge({
    answers: {
      shell_print: () => {
        throw new Error("origin");
      }
    }
  });
  const state = await startPrint(page);
  assert.equal(state.done, true);
  assert.equal(state.error.message, "origin");
  assertCleanedUp(page);
});
