// The self-check's table: for each of the shell's 17 commands, one call that cannot
// change anything (an argument refused before any work, a token or id that names
// nothing, an action that only reads or reports), and which answers are right for
// some installation. Commands that can only be called by opening a dialog are listed
// with the reason they are not called. No DOM here: selfcheck.js shows the rows.
"use strict";

(() => {
  const CALL_LIMIT_MS = 10000;
  const UPDATE_LIMIT_MS = 30000;
  const SHOWN_CHARS = 200;

  // Never issued: tokens are 16 random bytes, open ids and close-check ids count or draw
  // from elsewhere, so these name nothing in any window.
  const NO_TOKEN = "0".repeat(32);
  const NO_CLOSE_ID = "0".repeat(16);
  const NO_OPEN_ID = 0;

  const UPDATES_OFF = "이 설치본에서는 업데이트 확인을 쓸 수 없습니다.";
  const CHECK_FAILED = "업데이트를 확인하지 못했습니다. 인터넷 연결을 확인해 주세요.";
  const ORIGINS = ["vantor://localhost", "https://vantor.localhost"];

  const say = (ko, en) => ({ ko, en });
  const pass = (note) => ({ verdict: "pass", note });
  const warn = (note) => ({ verdict: "warn", note });
  const fail = (expected) => ({ verdict: "fail", note: expected });

  function cut(text, n = SHOWN_CHARS) {
    return text.length > n ? `${text.slice(0, n - 1)}…` : text;
  }

  const isObject = (v) => v !== null && typeof v === "object";
  const isBytes = (v) =>
    Object.prototype.toString.call(v) === "[object ArrayBuffer]" || ArrayBuffer.isView(v);

  function describe(value) {
    if (value === undefined) return "undefined";
    if (isBytes(value)) return `<${value.byteLength} bytes>`;
    try {
      return JSON.stringify(value);
    } catch (e) {
      return String(value);
    }
  }

  // The outcome of one call: {value}, {error} or {timeout}; never throws.
  function within(start, ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve({ timeout: ms }), ms);
      const done = (outcome) => {
        clearTimeout(timer);
        resolve(outcome);
      };
      Promise.resolve()
        .then(start)
        .then(
          (value) => done({ value }),
          (e) => done({ error: e && typeof e.message === "string" ? e.message : String(e) })
        );
    });
  }

  function shown(outcome) {
    if ("timeout" in outcome) return `no answer within ${outcome.timeout / 1000} s`;
    if ("error" in outcome) return `error: ${outcome.error}`;
    return describe(outcome.value);
  }

  const isError = (o, text) => "error" in o && o.error === text;
  const isNull = (o) => "value" in o && o.value === null;
  const isReason = (o, reason) =>
    "value" in o && isObject(o.value) && o.value.ok === false && o.value.reason === reason;

  // Commands that answer null and change nothing for the argument the check sends.
  function nullCheck(command, args, what) {
    return {
      command,
      what,
      call: (c) => c.invoke(command, args),
      judge: (o) => (isNull(o) ? pass(say("정상 무응답 (null)", "null, as expected")) : fail(say("null", "null")))
    };
  }

  const CHECKS = [
    {
      command: "shell_open_bytes",
      what: say("없는 열기 번호 0을 요청", "asks for open id 0, which is never issued"),
      call: (c) => c.invoke("shell_open_bytes", { id: NO_OPEN_ID }),
      judge: (o) =>
        isError(o, "none") ? pass(say("넘길 문서 없음 (none)", "nothing to hand over (none)")) : fail(say("오류 none", "error none"))
    },
    {
      command: "shell_log_open_failure",
      what: say("목록에 없는 단계의 기록 — 로그에 쓰지 않음", "a record with a stage outside the list, which is never logged"),
      call: (c) =>
        c.invoke("shell_log_open_failure", {
          record: { stage: "self-check", errorName: "Error", message: "self-check", inputBytes: 0, wasmBytes: null, elapsedMs: 0 }
        }),
      judge: (o) => (isNull(o) ? pass(say("버려짐 (null)", "dropped (null)")) : fail(say("null", "null")))
    },
    {
      command: "shell_pick_file",
      what: say("파일 하나 골라 열기", "picks and opens one file"),
      skip: say("파일 열기 대화 상자가 열리므로 호출하지 않음", "not called: it opens a file dialog")
    },
    {
      command: "shell_pick_files",
      what: say("여러 파일 골라 열기", "picks and opens several files"),
      skip: say("파일 열기 대화 상자가 열리므로 호출하지 않음", "not called: it opens a file dialog")
    },
    nullCheck(
      "shell_doc_state",
      { hasDoc: false, name: "", token: null },
      say("문서 없음을 알림 (이 화면에는 문서가 없음)", "reports no document, which is true of this page")
    ),
    {
      command: "shell_app_version",
      what: say("프로그램 버전을 읽음", "reads the program's version"),
      call: (c) => c.invoke("shell_app_version", {}),
      judge: (o, c) => {
        if ("value" in o && typeof o.value === "string" && /^[0-9]+\.[0-9]+\.[0-9]+/.test(o.value) && o.value.length <= 32) {
          c.version = o.value;
          return pass(say(`버전 ${o.value}`, `version ${o.value}`));
        }
        return fail(say("0.4.7 같은 버전 글", "a version text such as 0.4.7"));
      }
    },
    nullCheck(
      "shell_set_language",
      { lang: "xx" },
      say("모르는 언어 xx — 설정을 쓰지 않음", "unknown language xx, which writes no setting")
    ),
    {
      command: "shell_save_file",
      what: say("1바이트를 어느 문서도 아닌 토큰으로 저장 요청", "saves 1 byte under a token that names no document"),
      call: (c) =>
        c.invoke("shell_save_file", new Uint8Array([0x21]), {
          headers: { "x-token": NO_TOKEN, "x-name": "self-check.txt", "x-copy-only": "" }
        }),
      judge: (o) =>
        isReason(o, "unknown-token")
          ? pass(say("모르는 토큰으로 거절", "refused: unknown token"))
          : fail(say('{"ok":false,"reason":"unknown-token"}', '{"ok":false,"reason":"unknown-token"}'))
    },
    {
      command: "shell_save_as",
      what: say("빈 내용의 사본 저장 — 대화 상자 전에 거절", "saves an empty copy, refused before any dialog"),
      call: (c) =>
        c.invoke("shell_save_as", new Uint8Array(0), {
          headers: { "x-token": "", "x-name": "self-check.txt", "x-copy-only": "1" }
        }),
      judge: (o) =>
        isReason(o, "empty")
          ? pass(say("빈 문서로 거절", "refused: empty"))
          : fail(say('{"ok":false,"reason":"empty"}', '{"ok":false,"reason":"empty"}'))
    },
    {
      command: "shell_print",
      what: say("이 화면 인쇄", "prints this page"),
      skip: say("인쇄 대화 상자가 열리므로 호출하지 않음", "not called: it opens the print dialog")
    },
    {
      command: "shell_update_action",
      what: say(
        "업데이트 확인 (check) 후 알림을 기다림 — 업데이트가 켜져 있으면 사용자의 [업데이트 확인]과 같음",
        "asks for an update check and waits for its message; with updates on, the same as the user's own check"
      ),
      limit: UPDATE_LIMIT_MS,
      call: async (c) => {
        const message = c.nextUpdate(UPDATE_LIMIT_MS - 1000);
        const answer = await c.invoke("shell_update_action", { action: "check" });
        return { answer, message: await message };
      },
      judge: (o, c) => judgeUpdate(o, c)
    },
    {
      command: "shell_auth",
      what: say("로그인 상태를 읽음 (session)", "reads the sign-in state (session)"),
      call: (c) => c.invoke("shell_auth", { op: "session" }),
      show: (o) => ("value" in o && isObject(o.value) && isObject(o.value.user) ? shown({ value: hideUser(o.value) }) : shown(o)),
      judge: (o) => judgeAuth(o)
    },
    nullCheck(
      "shell_close_ack",
      { id: NO_CLOSE_ID },
      say("기다리는 닫기 질문이 없는 번호에 응답", "acknowledges a close question that nobody asked")
    ),
    nullCheck(
      "shell_close_answer",
      { id: NO_CLOSE_ID, ok: false },
      say("기다리는 닫기 질문이 없는 번호에 '닫지 않음' 답", "answers 'keep open' to a close question that nobody asked")
    ),
    {
      command: "shell_migration_manifest",
      what: say("이전 판 자료 넘겨받기 목록을 읽음", "reads the previous edition's hand-over manifest"),
      call: (c) => c.invoke("shell_migration_manifest", {}),
      show: (o) => ("value" in o && typeof o.value === "string" ? `<manifest, ${o.value.length} characters>` : shown(o)),
      judge: (o, c) => {
        if (isNull(o)) {
          c.manifest = null;
          return pass(say("넘겨받을 자료 없음 (null)", "nothing to hand over here (null)"));
        }
        if ("value" in o && typeof o.value === "string" && manifestFormat(o.value) === "vantor-office-migration") {
          c.manifest = o.value;
          return pass(say("이 창이 자료를 넘겨받는 중", "this window is taking over the previous edition's data"));
        }
        return fail(say("null 또는 vantor-office-migration 목록", "null, or a vantor-office-migration manifest"));
      }
    },
    {
      command: "shell_migration_blob",
      what: say("규칙에 어긋난 이름 'self check.bin'을 요청", "asks for the invalid name 'self check.bin'"),
      call: (c) => c.invoke("shell_migration_blob", { name: "self check.bin" }),
      judge: (o, c) => {
        // Only the window that took the manifest may read bodies; any other is told
        // "origin", and the owner after the hand-over has ended is told "none".
        if (c.manifest === null && (isError(o, "origin") || isError(o, "none"))) {
          return pass(say("넘겨받는 창이 아니어서 거절", "refused: this window is not taking over data"));
        }
        if (typeof c.manifest === "string" && isError(o, "name")) {
          return pass(say("잘못된 이름으로 거절 (name)", "refused: invalid name"));
        }
        return fail(c.manifest === null ? say("오류 origin 또는 none", "error origin or none") : say("오류 name", "error name"));
      }
    },
    {
      command: "shell_migration_done",
      what: say("넘겨받을 자료가 없을 때만 '완료'를 알림", "reports 'done' only when nothing is being handed over"),
      // While this window takes over the previous edition's data, a report would end it.
      skipIf: (c) => {
        if (c.manifest === null) return null;
        if (c.manifest === undefined) {
          return say("넘겨받기 상태를 알 수 없어 호출하지 않음", "not called: the manifest answer did not tell whether data is being handed over");
        }
        return say("이 창이 자료를 넘겨받는 중이라 호출하지 않음", "not called: this window is taking over data, a report would end it");
      },
      call: (c) => c.invoke("shell_migration_done", { ok: true }),
      judge: (o) => (isNull(o) ? pass(say("바뀐 것 없음 (null)", "nothing changed (null)")) : fail(say("null", "null")))
    }
  ];

  function manifestFormat(text) {
    try {
      const m = JSON.parse(text);
      return isObject(m) ? m.format : undefined;
    } catch (e) {
      return undefined;
    }
  }

  // A bug report should not carry who is signed in.
  function hideUser(answer) {
    const user = answer.user;
    return {
      ...answer,
      user: { name: user.name ? "…" : user.name, email: user.email ? "…" : user.email, provider: user.provider }
    };
  }

  function judgeAuth(o) {
    if (isNull(o)) return pass(say("로그인 설정 없음 (extra/login.json 없음)", "sign-in not configured (no extra/login.json)"));
    const a = "value" in o ? o.value : null;
    if (isObject(a) && a.signedIn === false && Array.isArray(a.providers) && a.providers.length > 0 &&
        a.providers.every((p) => typeof p === "string")) {
      const list = a.providers.join(", ");
      return pass(say(`로그인 안 됨, 제공자 ${list}`, `not signed in; providers ${list}`));
    }
    if (isObject(a) && a.signedIn === true && isObject(a.user) && typeof a.user.name === "string") {
      return pass(say("로그인됨", "signed in"));
    }
    return fail(say("null, 또는 signedIn과 providers/user", "null, or signedIn with providers or user"));
  }

  function judgeUpdate(o, c) {
    const expected = fail(say("null, 이어서 update 알림", "null, then an update message"));
    if (!("value" in o) || o.value.answer !== null) return expected;
    const m = o.value.message;
    if (!m) return fail(say("30초 안에 update 알림", "an update message within 30 s"));
    if (m.phase === "error" && m.message === UPDATES_OFF) {
      return pass(say("업데이트 꺼짐 (extra/update.json 없음 또는 끔)", "updates off (no extra/update.json, or switched off)"));
    }
    if (m.phase === "error" && m.message === CHECK_FAILED) {
      return warn(say("업데이트 켜짐, 확인 실패 — 네트워크나 배포 서버를 확인", "updates on, the check failed: see the network or release service"));
    }
    if (m.phase === "latest" && m.version !== "" && (c.version === null || m.version === c.version)) {
      return pass(say(`최신 버전 (${m.version})`, `up to date (${m.version})`));
    }
    if (["available", "ready", "progress"].includes(m.phase) && m.version !== "") {
      return pass(say(`새 버전 ${m.version} (${m.phase})`, `newer version ${m.version} (${m.phase})`));
    }
    return expected;
  }

  function showUpdate(o) {
    if (!("value" in o)) return shown(o);
    const m = o.value.message;
    const brief = m ? { phase: m.phase, version: m.version || undefined, message: m.message || undefined } : "none";
    return `${describe(o.value.answer)}; message ${describe(brief)}`;
  }

  // The page itself: where it runs and what the bridge built in it.
  function pageRow() {
    const origin = `${location.protocol}//${location.host}`;
    const desk = window.vantorDesktop;
    const kinds = ["vantorDesktop", "VantorAuth", "__vantorShell", "__vantorInvoke"].map((n) => `${n} ${typeof window[n]}`);
    const shell = desk ? `shell ${describe(desk.shell)}, storeManaged ${describe(desk.storeManaged)}` : "";
    const good = ORIGINS.includes(origin) && window.top === window && typeof window.__vantorInvoke === "function" &&
      typeof window.VantorAuth === "object" && typeof window.__vantorShell === "object" && isObject(desk) &&
      desk.shell === "native" && desk.storeManaged === false;
    return {
      command: "bridge",
      what: say("출처와 셸이 넣어 준 객체", "origin, and the objects the shell put into the page"),
      answer: cut([origin, ...kinds, shell].filter(Boolean).join("; ")),
      ...(good ? pass(say("셸 안에서 실행 중", "running inside the shell")) : fail(say(`${ORIGINS.join(" 또는 ")}, 객체 넷, shell "native"`, `${ORIGINS.join(" or ")}, the four objects, shell "native"`)))
    };
  }

  // Runs every check in order; onRow(index, row) is called when a row starts and ends.
  async function run(onRow) {
    const invoke = window.__vantorInvoke;
    const desk = window.vantorDesktop;
    const updates = [];
    const waiters = [];
    const c = {
      version: null,
      manifest: undefined,
      invoke: (name, args, options) =>
        typeof invoke === "function" ? invoke(name, args, options) : Promise.reject(new Error("no invoke function")),
      // The first update message that arrives from now on; messages replayed or queued
      // before the check was asked for are not its answer.
      nextUpdate: (ms) =>
        new Promise((resolve) => {
          waiters.push({ resolve });
          setTimeout(() => resolve(null), ms);
        })
    };
    if (desk && typeof desk.onUpdate === "function") {
      desk.onUpdate((m) => {
        updates.push(m);
        for (const w of waiters.splice(0)) w.resolve(m);
      });
    }

    const rows = [pageRow()];
    onRow(0, rows[0]);
    for (const check of CHECKS) {
      const index = rows.length;
      const skip = check.skip || (check.skipIf && check.skipIf(c));
      if (skip) {
        rows.push({ command: check.command, what: check.what || say("", ""), answer: "", verdict: "skip", note: skip });
        onRow(index, rows[index]);
        continue;
      }
      rows.push({ command: check.command, what: check.what, answer: "", verdict: "running", note: say("", "") });
      onRow(index, rows[index]);
      const outcome = await within(() => check.call(c), check.limit || CALL_LIMIT_MS);
      const show = check.command === "shell_update_action" ? showUpdate : check.show || shown;
      rows[index] = { command: check.command, what: check.what, answer: cut(show(outcome)), ...check.judge(outcome, c) };
      onRow(index, rows[index]);
    }
    return { rows, version: c.version };
  }

  const MARK = { pass: "OK  ", warn: "WARN", fail: "FAIL", skip: "SKIP", running: "... " };

  // Plain text for a bug report: what ran where, then one line per row.
  function reportText({ rows, version }, when) {
    const count = (v) => rows.filter((r) => r.verdict === v).length;
    const width = Math.max(...rows.map((r) => r.command.length));
    const lines = [
      "VantorOffice shell self-check / 반토르 오피스 셸 자가 진단",
      `time: ${when.toISOString()}`,
      `program version: ${version || "unknown"}`,
      `origin: ${location.protocol}//${location.host}`,
      `user agent: ${navigator.userAgent}`,
      `result: ${count("pass")} ok, ${count("warn")} warn, ${count("fail")} fail, ${count("skip")} not called`,
      ""
    ];
    for (const r of rows) {
      const detail = r.verdict === "skip" ? r.note.en : `${r.answer}  (${r.verdict === "fail" ? "expected " : ""}${r.note.en})`;
      lines.push(`[${MARK[r.verdict]}] ${r.command.padEnd(width)}  ${detail}`);
    }
    return lines.join("\n") + "\n";
  }

  window.VantorSelfCheck = Object.freeze({ run, reportText, count: CHECKS.length + 1 });
})();
