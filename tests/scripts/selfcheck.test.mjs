// The self-check page's verdicts for installations the end-to-end test cannot set up: the
// Windows origin, updates and sign-in configured, a hand-over running in the window, and
// shells that answer wrongly. The page runs on top of the real bridge; a fake shell answers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { loadBridge, plain, settle } from "./harness.mjs";

const checksText = readFileSync(new URL("../../site/selfcheck-checks.js", import.meta.url), "utf8");
const OFF = "이 설치본에서는 업데이트 확인을 쓸 수 없습니다.";
const MANIFEST = JSON.stringify({ format: "vantor-office-migration", version: 1, recent: [], drafts: [], settings: {} });
const refuse = (text) => () => {
  throw new Error(text);
};

// What a fresh installation without extra/ answers to the self-check's calls.
function freshShell(win) {
  return {
    shell_open_bytes: refuse("none"),
    shell_app_version: () => "0.4.7",
    shell_save_file: () => ({ ok: false, reason: "unknown-token" }),
    shell_save_as: () => ({ ok: false, reason: "empty" }),
    shell_update_action: () => {
      setImmediate(() => win.__vantorShell.push("update", { phase: "error", message: OFF }));
      return null;
    },
    shell_migration_blob: refuse("origin")
  };
}

function updateAnswer(message) {
  return (win) => () => {
    setImmediate(() => win.__vantorShell.push("update", message));
    return null;
  };
}

async function selfCheck({ origin = "https://vantor.localhost", shell = () => ({}), withInvoke = true, waitMs = 0 } = {}) {
  const answers = {};
  const page = loadBridge({
    answers,
    withInvoke,
    before: (w) => {
      const url = new URL(origin);
      w.location = { protocol: url.protocol, host: url.host };
      w.navigator.userAgent = "TestAgent/1.0";
      Object.assign(answers, freshShell(w), shell(w));
    }
  });
  page.run(checksText);
  const running = page.run("VantorSelfCheck.run(() => {})");
  // Timers of the page run on the fake clock; a check that waits needs it moved.
  for (let waited = 0; waited <= waitMs; waited += 1000) {
    await settle();
    page.clock.advance(1000);
  }
  const result = await running;
  const verdicts = Object.fromEntries(result.rows.map((r) => [r.command, r.verdict]));
  return { page, result, verdicts, report: page.run("VantorSelfCheck.reportText")(result, new Date(0)) };
}

const skipped = ["shell_pick_file", "shell_pick_files", "shell_print"];

test("a fresh installation on the Windows origin is right in every row, and the report says so", async () => {
  const { page, result, verdicts, report } = await selfCheck();
  assert.equal(result.rows.length, 18);
  for (const [command, verdict] of Object.entries(verdicts)) {
    assert.equal(verdict, skipped.includes(command) ? "skip" : "pass", command);
  }
  // Every command of the table is called except the three that open a dialog.
  const called = new Set(page.names());
  assert.equal(called.size, 14);
  for (const command of skipped) assert.ok(!called.has(command), command);
  const lines = report.split("\n");
  assert.equal(lines[2], "program version: 0.4.7");
  assert.equal(lines[3], "origin: https://vantor.localhost");
  assert.equal(lines[4], "user agent: TestAgent/1.0");
  assert.equal(lines[5], "result: 15 ok, 0 warn, 0 fail, 3 not called");
  assert.equal(lines.filter((l) => /^\[(OK {2}|SKIP)\] /.test(l)).length, 18);
  assert.match(report, /\[OK {2}\] shell_update_action +null; message \{"phase":"error","message":"이 설치본에서는/);
});

test("the calls themselves can change nothing: refused arguments and names that name nothing", async () => {
  const { page } = await selfCheck();
  const args = Object.fromEntries(page.calls.map((c) => [c.name, plain({ args: c.args, options: c.options })]));
  assert.deepEqual(args.shell_open_bytes.args, { id: 0 });
  assert.equal(args.shell_set_language.args.lang, "xx");
  assert.equal(args.shell_log_open_failure.args.record.stage, "self-check");
  assert.equal(args.shell_save_file.options.headers["x-token"], "0".repeat(32));
  assert.equal(args.shell_save_file.args.byteLength, 1);
  assert.equal(args.shell_save_as.args.byteLength, 0);
  assert.equal(args.shell_save_as.options.headers["x-copy-only"], "1");
  assert.deepEqual(args.shell_update_action.args, { action: "check" });
  assert.deepEqual(args.shell_auth.args, { op: "session" });
  assert.deepEqual(args.shell_close_answer.args, { id: "0".repeat(16), ok: false });
  assert.deepEqual(args.shell_migration_done.args, { ok: true });
});

test("other installations' right answers are green; a failed update check asks for a look", async () => {
  const cases = [
    { name: "updates on, nothing newer", shell: (w) => ({ shell_update_action: updateAnswer({ phase: "latest", version: "0.4.7" })(w) }),
      expect: { shell_update_action: "pass" } },
    { name: "updates on, an offer", shell: (w) => ({ shell_update_action: updateAnswer({ phase: "available", version: "0.5.0", notes: "x" })(w) }),
      expect: { shell_update_action: "pass" } },
    { name: "updates on, offline",
      shell: (w) => ({ shell_update_action: updateAnswer({ phase: "error", message: "업데이트를 확인하지 못했습니다. 인터넷 연결을 확인해 주세요." })(w) }),
      expect: { shell_update_action: "warn" } },
    { name: "updates on, latest names another version",
      shell: (w) => ({ shell_update_action: updateAnswer({ phase: "latest", version: "0.4.6" })(w) }),
      expect: { shell_update_action: "fail" } },
    { name: "sign-in configured", shell: () => ({ shell_auth: () => ({ signedIn: false, providers: ["google", "apple"] }) }),
      expect: { shell_auth: "pass" } },
    { name: "signed in", shell: () => ({ shell_auth: () => ({ signedIn: true, user: { name: "홍길동", email: "h@example.com", provider: "google" } }) }),
      expect: { shell_auth: "pass" } },
    { name: "sign-in answers an empty provider list", shell: () => ({ shell_auth: () => ({ signedIn: false, providers: [] }) }),
      expect: { shell_auth: "fail" } },
    { name: "the owner after its hand-over ended", shell: () => ({ shell_migration_blob: refuse("none") }),
      expect: { shell_migration_blob: "pass", shell_migration_done: "pass" } },
    { name: "a hand-over running in this window",
      shell: () => ({ shell_migration_manifest: () => MANIFEST, shell_migration_blob: refuse("name") }),
      expect: { shell_migration_manifest: "pass", shell_migration_blob: "pass", shell_migration_done: "skip" } },
    { name: "a blob read that got past the name rule",
      shell: () => ({ shell_migration_manifest: () => MANIFEST, shell_migration_blob: () => new Uint8Array(3) }),
      expect: { shell_migration_blob: "fail" } },
    { name: "the sender check fails", shell: () => ({ shell_app_version: refuse("origin") }),
      expect: { shell_app_version: "fail" } },
    { name: "save as showed a dialog", shell: () => ({ shell_save_as: () => ({ ok: false, reason: "cancelled" }) }),
      expect: { shell_save_as: "fail" } },
    { name: "open bytes handed something over", shell: () => ({ shell_open_bytes: () => new Uint8Array(2) }),
      expect: { shell_open_bytes: "fail" } },
    { name: "a null command answered something", shell: () => ({ shell_close_ack: () => ({ ok: true }) }),
      expect: { shell_close_ack: "fail" } }
  ];
  for (const { name, shell, expect } of cases) {
    const { verdicts, page } = await selfCheck({ shell });
    for (const [command, verdict] of Object.entries(expect)) assert.equal(verdicts[command], verdict, `${name}: ${command}`);
    if (expect.shell_migration_done === "skip") {
      assert.ok(!page.names().includes("shell_migration_done"), `${name}: done must not be sent`);
    }
  }
});

test("who is signed in stays out of the report", async () => {
  const { report } = await selfCheck({
    shell: () => ({ shell_auth: () => ({ signedIn: true, user: { name: "홍길동", email: "h@example.com", provider: "google" } }) })
  });
  assert.doesNotMatch(report, /홍길동|h@example\.com/);
  assert.match(report, /"provider":"google"/);
});

test("an update check that never answers, and a page without the shell, are wrong", async () => {
  const silent = await selfCheck({ shell: () => ({ shell_update_action: () => null }), waitMs: 31000 });
  assert.equal(silent.verdicts.shell_update_action, "fail");
  assert.match(silent.report, /\[FAIL\] shell_update_action +null; message "none"/);

  // Without a manifest answer nobody knows whether a hand-over runs, so done is not sent.
  const outside = await selfCheck({ withInvoke: false });
  for (const [command, verdict] of Object.entries(outside.verdicts)) {
    assert.equal(verdict, [...skipped, "shell_migration_done"].includes(command) ? "skip" : "fail", command);
  }
  assert.match(outside.report, /shell_app_version +error: no invoke function/);

  const elsewhere = await selfCheck({ origin: "https://example.com" });
  assert.equal(elsewhere.verdicts.bridge, "fail");
});
