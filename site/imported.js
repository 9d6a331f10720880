// What the hand-over from the previous desktop edition brought into this page's storage:
// the recent documents and drafts in the site's IndexedDB stores and the settings in
// localStorage. The shell's import script writes them before this page loads (and
// reloads it once after importing), so a new user sees here what came along.
"use strict";

(() => {
  const TEXT = {
    ko: {
      heading: "이전 버전에서 가져온 항목",
      recent: "최근 문서", drafts: "임시 저장 문서", settings: "설정",
      none: "없음", withBody: "내용 있음", withoutBody: "목록만",
      hint: "이전 데스크톱 버전이 내보낸 자료는 처음 실행할 때 한 번 가져옵니다.",
    },
    en: {
      heading: "Imported from the previous edition",
      recent: "Recent documents", drafts: "Drafts", settings: "Settings",
      none: "none", withBody: "with contents", withoutBody: "listed only",
      hint: "What the previous desktop edition exported is imported once, at the first start.",
    },
  };
  const SETTINGS_PREFIX = "vantor-office.";

  function openExisting(name) {
    return new Promise((resolve) => {
      let request;
      try {
        request = indexedDB.open(name);
      } catch (e) {
        resolve(null);
        return;
      }
      // Only look: a database this page did not have is not created here.
      request.onupgradeneeded = () => request.transaction.abort();
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => resolve(null);
    });
  }

  function readStore(db, store) {
    return new Promise((resolve) => {
      if (!db || !db.objectStoreNames.contains(store)) return resolve([]);
      const tx = db.transaction([store], "readonly");
      const keys = tx.objectStore(store).getAllKeys();
      const values = tx.objectStore(store).getAll();
      tx.oncomplete = () => resolve(keys.result.map((key, i) => [key, values.result[i]]));
      tx.onerror = () => resolve([]);
    });
  }

  async function collect() {
    const recentDb = await openExisting("vantor-office-recent");
    const draftDb = await openExisting("vantor-office");
    const items = await readStore(recentDb, "items");
    const drafts = await readStore(draftDb, "meta");
    const draftBodies = new Map(await readStore(draftDb, "files"));
    if (recentDb) recentDb.close();
    if (draftDb) draftDb.close();
    const settings = [];
    try {
      for (let i = 0; i < localStorage.length; i++) {
        const key = localStorage.key(i);
        if (key && key.startsWith(SETTINGS_PREFIX)) settings.push([key, localStorage.getItem(key)]);
      }
    } catch (e) {
      // Storage switched off: nothing to show.
    }
    settings.sort((a, b) => (a[0] < b[0] ? -1 : 1));
    return { items, drafts, draftBodies, settings };
  }

  const label = (o) => String(o.name || o.title || o.fileName || o.id);

  function list(title, rows, t) {
    const block = document.createElement("div");
    const h3 = document.createElement("h3");
    h3.textContent = `${title} (${rows.length})`;
    const ul = document.createElement("ul");
    ul.className = "imported";
    if (!rows.length) {
      const li = document.createElement("li");
      li.className = "muted";
      li.textContent = t.none;
      ul.append(li);
    }
    for (const row of rows) {
      const li = document.createElement("li");
      li.textContent = row;
      ul.append(li);
    }
    block.append(h3, ul);
    return block;
  }

  let data = null;

  function render() {
    const card = document.getElementById("imported-card");
    if (!card || !data) return;
    const t = TEXT[document.documentElement.lang === "en" ? "en" : "ko"];
    const h2 = document.createElement("h2");
    h2.textContent = t.heading;
    const hint = document.createElement("p");
    hint.className = "muted";
    hint.textContent = t.hint;
    const recent = data.items.map(([, item]) => `${label(item)} — ${item.hasBytes ? t.withBody : t.withoutBody}`);
    const drafts = data.drafts.map(([id, meta]) => {
      const body = data.draftBodies.get(id);
      return `${label(meta)} — ${body ? body.byteLength : 0} B`;
    });
    const settings = data.settings.map(([key, value]) => `${key} = ${value}`);
    card.replaceChildren(h2, hint, list(t.recent, recent, t), list(t.drafts, drafts, t), list(t.settings, settings, t));
  }

  if (typeof indexedDB === "undefined") return;
  collect().then((found) => {
    data = found;
    render();
  });
  // The demo switches language by setting the page's lang attribute.
  new MutationObserver(render).observe(document.documentElement, { attributes: true, attributeFilter: ["lang"] });
})();
