// Demo page for the VantorOffice desktop shell. Everything native goes through the
// objects the shell injects before this script runs; without them (a plain browser)
// the page still renders, with the shell buttons disabled.
"use strict";

(() => {
  const desk = window.vantorDesktop || null;
  const LANG_KEY = "vantor.demo.lang";
  const HEX_BYTES = 256;
  const TEXT_BYTES = 2048;

  const TEXT = {
    ko: {
      title: "반토르 오피스",
      subtitle: "데스크톱 셸 데모 — 셸이 페이지에 주는 기능을 하나씩 눌러 볼 수 있습니다.",
      shellHeading: "실행 환경",
      hostIn: "반토르 오피스 데스크톱 셸 안에서 실행 중입니다.",
      hostOut: "셸 밖(일반 브라우저)에서 열렸습니다. 화면은 그대로 보이지만 셸 기능 버튼은 쓸 수 없습니다.",
      version: "셸 버전", shellName: "셸 종류", storeManaged: "스토어 관리",
      selfCheck: "셸 자가 진단 (명령 17개 확인, 문제 보고용) →",
      unknown: "알 수 없음", yes: "예", no: "아니요", bytes: "바이트",
      docHeading: "문서",
      open: "열기", openMany: "여러 개 열기", save: "저장", saveAs: "다른 이름으로 저장",
      saveCopy: "사본 저장", print: "인쇄", close: "닫기",
      noDoc: "열린 문서가 없습니다. [열기]를 누르거나 문서 파일을 창에 끌어다 놓으세요.",
      name: "이름", size: "크기", token: "문서 토큰",
      tokenYes: "있음 ({short}…) — 원래 파일에 바로 저장할 수 있습니다",
      tokenNo: "없음 — [다른 이름으로 저장]으로 저장하세요",
      dirty: "저장하지 않은 변경이 있는 것으로 표시 (창이나 문서를 닫을 때 확인합니다)",
      hexHeading: "앞부분 256바이트 (16진수)",
      textHeading: "앞부분 텍스트 미리 보기 (읽을 수 없는 글자는 ·)",
      emptyFile: "(빈 파일)",
      msgHeading: "셸 알림 (업데이트 · 새 소식)",
      updCheck: "업데이트 확인", updDownload: "내려받기", updRestart: "다시 시작하여 설치", updLater: "나중에",
      noMessages: "아직 받은 알림이 없습니다.",
      dropHint: "여기에 놓으면 셸이 문서를 엽니다",
      dropOutside: "셸 밖에서는 끌어다 놓은 파일을 열 수 없습니다.",
      working: "셸의 응답을 기다리는 중…",
      opened: "“{name}” 문서를 열었습니다.",
      received: "셸이 “{name}” 문서를 보냈습니다.",
      openFailed: "문서를 열지 못했습니다",
      openManyDone: "여러 개 열기: 새로 연 문서 {opened}개, 앞으로 가져온 창 {focused}개, 실패 {failed}개.",
      openManyFailed: "여러 개 열기 실패 (새로 연 문서 {opened}, 앞으로 가져온 창 {focused}, 실패 {failed})",
      saved: "“{name}”에 저장했습니다.",
      saveFailed: "저장하지 못했습니다",
      savedAs: "“{name}”(으)로 저장했습니다. 이제 이 파일이 현재 문서입니다.",
      savedCopy: "사본 “{name}”을(를) 저장했습니다. 현재 문서는 그대로입니다.",
      printed: "인쇄를 마쳤습니다 (인쇄 대화 상자가 닫혔습니다).",
      printFailed: "인쇄하지 못했습니다",
      closed: "문서를 닫았습니다.",
      error: "예기치 않은 오류: {msg}",
      confirmClose: "저장하지 않은 변경이 있습니다. 그래도 창을 닫을까요?",
      keepEditing: "계속 편집", closeAnyway: "그래도 닫기",
      confirmDiscard: "저장하지 않은 변경이 있습니다. 그래도 문서를 닫을까요?",
      whatsnewSince: "새 소식: {since} 버전에서 업데이트되었습니다.",
      whatsnewAll: "새 소식: 모든 릴리스 노트를 보여 달라는 요청입니다.",
      upd_available: "새 버전 {version}을(를) 받을 수 있습니다.",
      upd_progress: "업데이트 내려받는 중… {percent}%",
      upd_ready: "버전 {version} 설치 준비 완료 — 다시 시작하면 설치됩니다.",
      upd_latest: "최신 버전을 쓰고 있습니다 ({version}).",
      upd_error: "업데이트 오류",
      upd_other: "업데이트 상태: {phase}",
      authHeading: "로그인",
      authOut: "로그인하지 않았습니다.",
      authIn: "{name} ({email}) 님으로 로그인했습니다.",
      authWaiting: "브라우저에서 로그인을 마쳐 주세요…",
      auth_google: "Google로 로그인", auth_apple: "Apple로 로그인", authLogout: "로그아웃",
      auth_error: "로그인하지 못했습니다.", auth_cancel: "로그인을 취소했습니다.",
      auth_denied: "이 계정은 반토르 오피스를 쓸 수 있는 그룹에 속하지 않습니다.",
    },
    en: {
      title: "VantorOffice",
      subtitle: "Desktop shell demo — try each thing the shell offers to the page.",
      shellHeading: "Environment",
      hostIn: "Running inside the VantorOffice desktop shell.",
      hostOut: "Opened outside the shell, in a plain browser. Everything shows, but the shell buttons are disabled.",
      version: "Shell version", shellName: "Shell kind", storeManaged: "Store managed",
      selfCheck: "Shell self-check (tries the 17 commands; for bug reports) →",
      unknown: "unknown", yes: "yes", no: "no", bytes: "bytes",
      docHeading: "Document",
      open: "Open", openMany: "Open several", save: "Save", saveAs: "Save as",
      saveCopy: "Save a copy", print: "Print", close: "Close document",
      noDoc: "No document is open. Press Open, or drag a document file onto the window.",
      name: "Name", size: "Size", token: "Document token",
      tokenYes: "present ({short}…) — Save writes back to the original file",
      tokenNo: "none — use Save as",
      dirty: "Mark as having unsaved changes (closing the window or document then asks first)",
      hexHeading: "First 256 bytes (hex)",
      textHeading: "Text preview of the first bytes (unreadable characters as ·)",
      emptyFile: "(empty file)",
      msgHeading: "Shell messages (updates · what's new)",
      updCheck: "Check for updates", updDownload: "Download", updRestart: "Restart and install", updLater: "Later",
      noMessages: "No messages yet.",
      dropHint: "Drop here and the shell opens the document",
      dropOutside: "Outside the shell, dropped files cannot be opened.",
      working: "Waiting for the shell…",
      opened: "Opened “{name}”.",
      received: "The shell sent “{name}”.",
      openFailed: "Could not open a document",
      openManyDone: "Open several: {opened} opened, {focused} window(s) brought forward, {failed} failed.",
      openManyFailed: "Open several failed ({opened} opened, {focused} brought forward, {failed} failed)",
      saved: "Saved to “{name}”.",
      saveFailed: "Could not save",
      savedAs: "Saved as “{name}”; that file is now the current document.",
      savedCopy: "Saved a copy “{name}”; the current document is unchanged.",
      printed: "Printing finished (the print dialog has closed).",
      printFailed: "Could not print",
      closed: "Document closed.",
      error: "Unexpected error: {msg}",
      confirmClose: "There are unsaved changes. Close the window anyway?",
      keepEditing: "Keep editing", closeAnyway: "Close anyway",
      confirmDiscard: "There are unsaved changes. Close the document anyway?",
      whatsnewSince: "What's new: updated from version {since}.",
      whatsnewAll: "What's new: all release notes were requested.",
      upd_available: "Version {version} is available.",
      upd_progress: "Downloading the update… {percent}%",
      upd_ready: "Version {version} is ready — it installs on restart.",
      upd_latest: "You have the latest version ({version}).",
      upd_error: "Update error",
      upd_other: "Update state: {phase}",
      authHeading: "Sign-in",
      authOut: "Not signed in.",
      authIn: "Signed in as {name} ({email}).",
      authWaiting: "Finish signing in in your browser…",
      auth_google: "Sign in with Google", auth_apple: "Sign in with Apple", authLogout: "Sign out",
      auth_error: "Could not sign in.", auth_cancel: "Sign-in was cancelled.",
      auth_denied: "This account is not in a group that may use VantorOffice.",
    },
  };

  // Reason codes from the shell, in plain words; the code itself is shown beside them.
  const REASONS = {
    ko: {
      cancelled: "취소됨", unsupported: "지원하지 않는 파일 형식", unreadable: "파일을 읽을 수 없음",
      "unknown-token": "셸이 모르는 문서 토큰", "ext-mismatch": "확장자가 원래 파일과 다름",
      "already-exists": "같은 이름의 파일이 이미 있음 (사본은 덮어쓰지 않음)", "write-failed": "쓰기 실패",
      "too-large": "너무 큼 (최대 1 GiB)", empty: "빈 문서는 저장할 수 없음", bridge: "셸과 통신하지 못함",
      sender: "요청이 거부됨 (보낸 페이지 확인 실패)", origin: "요청이 거부됨 (출처 확인 실패)",
      EACCES: "권한이 없거나 읽기 전용 파일", EEXIST: "파일이 이미 있음", ENOENT: "경로를 찾을 수 없음",
      "no-path": "경로 없음",
    },
    en: {
      cancelled: "cancelled", unsupported: "unsupported file type", unreadable: "the file could not be read",
      "unknown-token": "the shell does not know this document token", "ext-mismatch": "the extension differs from the original file",
      "already-exists": "a file of that name exists (a copy never overwrites)", "write-failed": "writing failed",
      "too-large": "too large (1 GiB at most)", empty: "an empty document cannot be saved", bridge: "could not reach the shell",
      sender: "request refused (sender check failed)", origin: "request refused (origin check failed)",
      EACCES: "permission denied or read-only file", EEXIST: "the file already exists", ENOENT: "the path does not exist",
      "no-path": "no path",
    },
  };

  const state = {
    lang: "ko",
    version: null,
    doc: null, // {name, bytes: ArrayBuffer, token, hex, text}
    dirty: false,
    busy: false,
    status: null, // {key, vars, result}
    messages: [], // {key, vars, detail, time}
    phase: "",
    // null: sign-in not configured (the card stays hidden); else the last session answer.
    auth: null,
    authNote: "",
    authBusy: false,
  };

  const $ = (id) => document.getElementById(id);

  function t(key, vars) {
    const s = TEXT[state.lang][key] ?? key;
    return s.replace(/\{(\w+)\}/g, (_, k) => (vars && vars[k] != null ? String(vars[k]) : ""));
  }

  function reasonWords(code) {
    const words = REASONS[state.lang][code];
    return words ? `${words} (${code})` : code;
  }

  function formatBytes(n) {
    const plain = `${new Intl.NumberFormat(state.lang === "ko" ? "ko-KR" : "en-US").format(n)} ${t("bytes")}`;
    if (n < 1024) return plain;
    const units = ["KiB", "MiB", "GiB"];
    let v = n / 1024, u = 0;
    while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
    return `${plain} (${v.toFixed(v < 10 ? 1 : 0)} ${units[u]})`;
  }

  function hexDump(view) {
    const lines = [];
    for (let off = 0; off < view.length; off += 16) {
      const row = view.subarray(off, off + 16);
      let hex = "", ascii = "";
      for (let i = 0; i < 16; i++) {
        if (i < row.length) {
          hex += row[i].toString(16).padStart(2, "0") + " ";
          ascii += row[i] >= 0x20 && row[i] < 0x7f ? String.fromCharCode(row[i]) : ".";
        } else {
          hex += "   ";
        }
        if (i === 7) hex += " ";
      }
      lines.push(`${off.toString(16).padStart(8, "0")}  ${hex} |${ascii}|`);
    }
    return lines.join("\n");
  }

  // Only small views over the start of the buffer are read: documents may be up to
  // 1 GiB, so the whole buffer is never copied or turned into text.
  function preview(buffer) {
    const head = (n) => new Uint8Array(buffer, 0, Math.min(buffer.byteLength, n));
    const text = new TextDecoder("utf-8").decode(head(TEXT_BYTES))
      .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f\ufffd]/g, "·");
    return { hex: hexDump(head(HEX_BYTES)), text };
  }

  // Result objects may carry the document bytes; show their size instead.
  function summary(result) {
    const shown = {};
    for (const [k, v] of Object.entries(result)) {
      shown[k] = v instanceof ArrayBuffer ? `<${v.byteLength} bytes>` : v;
    }
    return JSON.stringify(shown);
  }

  function setStatus(key, vars, result) {
    state.status = { key, vars: vars || {}, result: result || null };
    render();
  }

  function addMessage(key, vars, detail) {
    const last = state.messages[state.messages.length - 1];
    const entry = { key, vars, detail: detail || "", time: new Date().toLocaleTimeString() };
    // Download progress arrives once per percent; keep a single line for it.
    if (key === "upd_progress" && last && last.key === key) state.messages[state.messages.length - 1] = entry;
    else state.messages.push(entry);
    if (state.messages.length > 50) state.messages.shift();
    render();
  }

  function reportDoc() {
    const d = state.doc;
    desk.docState(d ? { hasDoc: true, name: d.name, token: d.token } : { hasDoc: false, name: "", token: null });
  }

  function setDoc(name, bytes, token) {
    state.doc = { name, bytes, token, ...preview(bytes) };
    state.dirty = false;
    reportDoc();
  }

  const actions = {
    async open() {
      const r = await desk.pickFile();
      if (r.ok) setDoc(r.name, r.bytes, r.token);
      setStatus(r.ok ? "opened" : "openFailed", { name: r.name }, r);
    },
    async openMany() {
      const r = await desk.pickFiles();
      setStatus(r.ok ? "openManyDone" : "openManyFailed", r, r);
    },
    async save() {
      const d = state.doc;
      const r = await desk.saveFile(d.token, d.bytes, d.name);
      if (r.ok && state.doc === d) state.dirty = false;
      setStatus(r.ok ? "saved" : "saveFailed", { name: r.name }, r);
    },
    async saveAs() {
      const d = state.doc;
      const r = await desk.saveAs(d.bytes, d.name, d.token, false);
      // The shell re-points or issues a token for the chosen file; from now on the
      // document is that file, and the window title follows the reported name.
      if (r.ok && state.doc === d) {
        d.name = r.name || d.name;
        d.token = r.token;
        state.dirty = false;
        reportDoc();
      }
      setStatus(r.ok ? "savedAs" : "saveFailed", { name: r.name }, r);
    },
    async saveCopy() {
      const d = state.doc;
      const r = await desk.saveAs(d.bytes, d.name, d.token, true);
      setStatus(r.ok ? "savedCopy" : "saveFailed", { name: r.name }, r);
    },
    async print() {
      const r = await desk.print();
      setStatus(r.ok ? "printed" : "printFailed", {}, r);
    },
    async close() {
      if (state.dirty && !(await askInPage("confirmDiscard"))) return;
      state.doc = null;
      state.dirty = false;
      reportDoc();
      setStatus("closed");
    },
  };

  // Asks inside the page with its own dialog; resolves true when the user chooses to
  // close. A question already on screen is shared rather than stacked.
  let openQuestion = null;
  function askInPage(key) {
    if (openQuestion) return openQuestion;
    const dialog = $("confirm");
    $("confirm-text").textContent = t(key);
    openQuestion = new Promise((resolve) => {
      dialog.addEventListener("close", () => {
        openQuestion = null;
        resolve(dialog.returnValue === "yes");
      }, { once: true });
    });
    dialog.returnValue = "";
    dialog.showModal();
    return openQuestion;
  }

  async function run(act) {
    if (!desk || state.busy) return;
    // Dialogs stay open while a call is pending; one call at a time keeps results clear.
    state.busy = true;
    setStatus("working");
    try {
      await actions[act]();
    } catch (e) {
      setStatus("error", { msg: (e && e.message) || String(e) });
    } finally {
      state.busy = false;
      // An action that ended without a result (a declined confirmation) leaves no "waiting".
      if (state.status && state.status.key === "working") state.status = null;
      render();
    }
  }

  function setLanguage(lang) {
    state.lang = lang;
    try { localStorage.setItem(LANG_KEY, lang); } catch (e) { /* storage off: the choice lasts this session */ }
    if (desk) desk.setLanguage(lang);
    render();
  }

  function renderStatus() {
    const el = $("status");
    el.replaceChildren();
    const s = state.status;
    if (!s) return;
    let line = t(s.key, s.vars);
    if (s.result && !s.result.ok && s.result.reason) line += `: ${reasonWords(s.result.reason)}`;
    el.append(line);
    if (s.result) {
      const code = document.createElement("code");
      code.textContent = summary(s.result);
      el.append(" ", code);
    }
    el.className = "status" + (s.result && !s.result.ok ? " bad" : "");
  }

  function renderMessages() {
    const list = $("messages");
    list.replaceChildren();
    if (!state.messages.length) {
      const li = document.createElement("li");
      li.className = "muted";
      li.textContent = t("noMessages");
      list.append(li);
    }
    for (const m of state.messages) {
      const li = document.createElement("li");
      li.textContent = `${m.time}  ${t(m.key, m.vars)}`;
      if (m.detail) {
        const small = document.createElement("div");
        small.className = "detail";
        small.textContent = m.detail;
        li.append(small);
      }
      list.append(li);
    }
  }

  function render() {
    document.documentElement.lang = state.lang;
    // The shell titles the window from docState; this only matters in a plain browser.
    document.title = t("title");
    for (const el of document.querySelectorAll("[data-i18n]")) el.textContent = t(el.dataset.i18n);
    for (const b of document.querySelectorAll("[data-lang]")) b.setAttribute("aria-pressed", String(b.dataset.lang === state.lang));

    const host = $("host-line");
    host.textContent = desk ? t("hostIn") : t("hostOut");
    host.className = "host " + (desk ? "in" : "out");
    $("app-version").textContent = desk ? state.version || t("unknown") : "–";
    $("shell-name").textContent = desk ? String(desk.shell) : "–";
    $("store-managed").textContent = desk ? t(desk.storeManaged ? "yes" : "no") : "–";

    const d = state.doc;
    $("empty").hidden = !!d;
    $("doc").hidden = !d;
    if (d) {
      $("doc-name").textContent = d.name;
      $("doc-size").textContent = formatBytes(d.bytes.byteLength);
      $("doc-token").textContent = d.token ? t("tokenYes", { short: d.token.slice(0, 8) }) : t("tokenNo");
      $("dirty").checked = state.dirty;
      $("hex").textContent = d.hex || t("emptyFile");
      $("text").textContent = d.text || t("emptyFile");
    }

    const needsDoc = new Set(["save", "saveAs", "saveCopy", "close"]);
    for (const b of document.querySelectorAll("[data-act]")) {
      const act = b.dataset.act;
      b.disabled = !desk || state.busy || (needsDoc.has(act) && !d) || (act === "save" && !(d && d.token));
    }
    const offered = { check: true, download: state.phase === "available", restart: state.phase === "ready",
      later: state.phase === "available" || state.phase === "ready" };
    for (const b of document.querySelectorAll("[data-upd]")) b.disabled = !desk || !offered[b.dataset.upd];

    renderStatus();
    renderMessages();
    renderAuth();
  }

  // Sign-in: the shell runs the browser flow and keeps the tokens; the page only ever
  // sees who is signed in and which providers are offered.
  function renderAuth() {
    const a = state.auth;
    $("auth-card").hidden = !a;
    if (!a) return;
    const line = state.authBusy ? t("authWaiting")
      : a.signedIn ? t("authIn", { name: a.user.name, email: a.user.email || "–" }) : t("authOut");
    $("auth-line").textContent = state.authNote ? `${line} ${t(state.authNote)}` : line;
    const actions = $("auth-actions");
    actions.replaceChildren();
    const add = (label, fn) => {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = label;
      b.disabled = state.authBusy;
      b.addEventListener("click", fn);
      actions.append(b);
    };
    if (a.signedIn) add(t("authLogout"), signOut);
    else for (const p of a.providers || []) add(t(`auth_${p}`), () => signIn(p));
  }

  async function refreshAuth() {
    const answer = await window.VantorAuth.session();
    if (answer) state.auth = answer;
    render();
  }

  async function signIn(provider) {
    const providers = state.auth.providers;
    state.authBusy = true;
    state.authNote = "";
    render();
    const answer = await window.VantorAuth.start(provider);
    state.authBusy = false;
    if (answer && answer.signedIn) state.auth = answer;
    else state.auth = { signedIn: false, providers };
    state.authNote = answer && !answer.signedIn && answer.error ? `auth_${answer.error}` : "";
    render();
  }

  async function signOut() {
    state.authNote = "";
    await window.VantorAuth.logout();
    await refreshAuth();
  }

  // The file overlay follows drags of files; the shell itself signals drags from the
  // operating system with a synthetic dragenter/dragend and opens the drop on its own.
  function wireDropOverlay() {
    let depth = 0;
    const overlay = $("drop");
    const hasFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes("Files");
    const hide = () => { depth = 0; overlay.hidden = true; };
    window.addEventListener("dragenter", (e) => { if (hasFiles(e)) { depth++; overlay.hidden = false; } });
    window.addEventListener("dragleave", () => { if (depth > 0 && --depth === 0) overlay.hidden = true; });
    window.addEventListener("dragend", hide);
    window.addEventListener("drop", hide);
    if (!desk) {
      // A plain browser would otherwise navigate away to the dropped file.
      window.addEventListener("dragover", (e) => e.preventDefault());
      window.addEventListener("drop", (e) => { e.preventDefault(); setStatus("dropOutside"); });
    }
  }

  // Start-up.
  let saved = null;
  try { saved = localStorage.getItem(LANG_KEY); } catch (e) { /* no storage: use the default */ }
  state.lang = saved === "en" || saved === "ko" ? saved : "ko";

  if (desk) {
    // Documents from the command line may already be waiting; the bridge hands them
    // over as soon as this handler is set.
    desk.onOpenFile(({ name, bytes, token }) => {
      setDoc(name, bytes, token);
      setStatus("received", { name });
    });
    // The window closes only if this resolves to true; a second close request while the
    // question is open shares it.
    desk.onCloseRequest(() => (state.doc && state.dirty ? askInPage("confirmClose") : true));
    desk.onWhatsNew(({ all, since }) => addMessage(all ? "whatsnewAll" : "whatsnewSince", { since: since || "?" }));
    desk.onUpdate((m) => {
      state.phase = m.phase;
      const known = ["available", "progress", "ready", "latest", "error"].includes(m.phase);
      addMessage(known ? `upd_${m.phase}` : "upd_other", m, m.phase === "available" ? m.notes : m.message);
    });
    desk.appVersion().then((v) => { state.version = v; render(); });
    if (window.VantorAuth) refreshAuth();
  }

  for (const b of document.querySelectorAll("[data-lang]")) b.addEventListener("click", () => setLanguage(b.dataset.lang));
  for (const b of document.querySelectorAll("[data-act]")) b.addEventListener("click", () => run(b.dataset.act));
  for (const b of document.querySelectorAll("[data-upd]")) b.addEventListener("click", () => desk && desk.updateAction(b.dataset.upd));
  $("dirty").addEventListener("change", (e) => { state.dirty = e.target.checked; });
  wireDropOverlay();
  render();
})();
