// The import script against a real IndexedDB implementation (in memory) and a page
// storage map: what lands in the site's stores, what is never overwritten, and how the
// automatic run talks to the shell.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";
import { IDBFactory } from "fake-indexeddb";
import { plain, settle } from "./harness.mjs";

const importText = readFileSync(new URL("../../scripts/import.js", import.meta.url), "utf8");

function makeStorage(initial = {}, { broken = false } = {}) {
  const map = new Map(Object.entries(initial));
  return {
    map,
    getItem(k) {
      if (broken) throw new Error("SecurityError");
      return map.has(k) ? map.get(k) : null;
    },
    setItem(k, v) {
      if (broken) throw new Error("QuotaExceededError");
      map.set(k, String(v));
    }
  };
}

// A page with its own storage; `answers` plays the shell (command -> function(args)).
function loadPage({ answers = null, top = null, before = null, storage = makeStorage(), indexedDB = new IDBFactory() } = {}) {
  const calls = [];
  let reloads = 0;
  const win = { indexedDB, localStorage: storage, location: { reload: () => reloads++ } };
  win.window = win;
  win.top = top ?? win;
  if (answers) {
    win.__vantorInvoke = async (name, args) => {
      calls.push({ name, args: plain(args) });
      if (!(name in answers)) return null;
      return answers[name](args);
    };
  }
  if (before) before(win);
  vm.createContext(win);
  vm.runInContext(importText, win, { filename: "import.js" });
  return { win, calls, storage, indexedDB, reloads: () => reloads };
}

function open(indexedDB, name, upgrade) {
  return new Promise((resolve, reject) => {
    const request = upgrade ? indexedDB.open(name, 1) : indexedDB.open(name);
    if (upgrade) request.onupgradeneeded = () => upgrade(request.result);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function all(db, store) {
  return new Promise((resolve, reject) => {
    const tx = db.transaction([store], "readonly");
    const keys = tx.objectStore(store).getAllKeys();
    const values = tx.objectStore(store).getAll();
    tx.oncomplete = () => resolve(new Map(keys.result.map((k, i) => [k, values.result[i]])));
    tx.onerror = () => reject(tx.error);
  });
}

async function contents(indexedDB) {
  const recent = await open(indexedDB, "vantor-office-recent");
  const drafts = await open(indexedDB, "vantor-office");
  const out = {
    items: await all(recent, "items"),
    recentFiles: await all(recent, "files"),
    meta: await all(drafts, "meta"),
    draftFiles: await all(drafts, "files")
  };
  recent.close();
  drafts.close();
  return out;
}

const bytes = (buffer) => [...new Uint8Array(buffer)];

test("a fresh page gets recent documents, drafts with bodies, and prefixed text settings", async () => {
  const page = loadPage({ storage: makeStorage({ "vantor-office.lang": "ko" }) });
  const fetched = [];
  const backing = new Uint8Array([9, 9, 1, 2, 3, 9]);
  const blobs = {
    "r1.bin": () => backing.subarray(2, 5), // a view: exactly its bytes, not the whole buffer
    "d1.bin": () => new Uint8Array([7]).buffer,
    "d2.bin": () => Promise.reject(new Error("none"))
  };
  const manifest = {
    recent: [
      { item: { id: "r1", name: "a.hwp", opened: 5 }, blob: "r1.bin" },
      { item: { id: "r2", name: "b.pdf" } },
      { item: { id: "r3", name: "c.pdf" }, blob: null }
    ],
    drafts: [
      { meta: { id: "d1", title: "초안" }, blob: "d1.bin" },
      { meta: { id: "d2", title: "lost body" }, blob: "d2.bin" }
    ],
    settings: {
      "vantor-office.theme": "dark",
      "vantor-office.lang": "en",
      "vantor-office.zoom": 2,
      "vantor-officeX.y": "no dot",
      "other.key": "not ours"
    }
  };
  const counts = await page.win.__vantorMigrateImport(manifest, (name) => {
    fetched.push(name);
    return blobs[name]();
  });
  assert.deepEqual(plain(counts), { recent: 3, drafts: 1, settings: 1, skipped: 1, leftBehind: ["d2"] });
  assert.deepEqual(fetched, ["r1.bin", "d1.bin", "d2.bin"]);

  const c = await contents(page.indexedDB);
  assert.deepEqual(plain(c.items.get("r1")), { id: "r1", name: "a.hwp", opened: 5, hasBytes: true });
  assert.deepEqual(plain(c.items.get("r2")), { id: "r2", name: "b.pdf", hasBytes: false });
  assert.equal(c.items.get("r3").hasBytes, false);
  assert.deepEqual([...c.recentFiles.keys()], ["r1"]);
  assert.deepEqual(bytes(c.recentFiles.get("r1")), [1, 2, 3]);
  assert.deepEqual(plain(c.meta.get("d1")), { id: "d1", title: "초안" });
  assert.deepEqual([...c.meta.keys()], ["d1"]);
  assert.deepEqual(bytes(c.draftFiles.get("d1")), [7]);

  assert.deepEqual(Object.fromEntries(page.storage.map), {
    "vantor-office.lang": "ko",
    "vantor-office.theme": "dark"
  });
});

test("drafts whose body cannot be read are named, whatever way the read failed", async () => {
  const page = loadPage();
  const manifest = {
    drafts: [
      { meta: { id: "kept" }, blob: "ok.bin" },
      { meta: { id: "too-large" }, blob: "big.bin" },
      { meta: { id: "thrown" }, blob: "throws.bin" },
      { meta: { id: "not-bytes" }, blob: "text.bin" },
      { meta: { id: "no-blob-name" } }
    ]
  };
  const blobs = {
    "ok.bin": () => new Uint8Array([1]),
    "big.bin": () => Promise.reject(new Error("size")),
    "throws.bin": () => {
      throw new Error("read");
    },
    "text.bin": () => "not bytes"
  };
  const counts = await page.win.__vantorMigrateImport(manifest, (name) =>
    name in blobs ? blobs[name]() : Promise.reject(new Error("name"))
  );
  assert.deepEqual(plain(counts), {
    recent: 0,
    drafts: 1,
    settings: 0,
    skipped: 4,
    leftBehind: ["too-large", "thrown", "not-bytes", "no-blob-name"]
  });
});

test("records the site already has are never overwritten, nor their bodies fetched", async () => {
  const indexedDB = new IDBFactory();
  const recent = await open(indexedDB, "vantor-office-recent", (db) => {
    db.createObjectStore("items", { keyPath: "id" }).put({ id: "r1", name: "mine.hwp" });
    db.createObjectStore("files").put(new Uint8Array([1]).buffer, "r1");
  });
  recent.close();
  const drafts = await open(indexedDB, "vantor-office", (db) => {
    db.createObjectStore("meta", { keyPath: "id" }).put({ id: "d1", title: "mine" });
    db.createObjectStore("files").put(new Uint8Array([2]).buffer, "d1");
  });
  drafts.close();

  const page = loadPage({ indexedDB });
  const fetched = [];
  const manifest = {
    recent: [{ item: { id: "r1", name: "theirs.hwp" }, blob: "r1.bin" }],
    drafts: [{ meta: { id: "d1", title: "theirs" }, blob: "d1.bin" }]
  };
  const getBlob = (name) => {
    fetched.push(name);
    return new Uint8Array([0]);
  };
  const counts = await page.win.__vantorMigrateImport(manifest, getBlob);
  assert.deepEqual(plain(counts), { recent: 0, drafts: 0, settings: 0, skipped: 2, leftBehind: [] });
  assert.deepEqual(fetched, []);
  const c = await contents(indexedDB);
  assert.deepEqual(plain(c.items.get("r1")), { id: "r1", name: "mine.hwp" });
  assert.deepEqual(bytes(c.recentFiles.get("r1")), [1]);
  assert.deepEqual(plain(c.meta.get("d1")), { id: "d1", title: "mine" });
  assert.deepEqual(bytes(c.draftFiles.get("d1")), [2]);
});

test("entries without an object or a text id are skipped and counted; a second run only skips", async () => {
  const page = loadPage();
  const manifest = {
    recent: [null, { item: null }, { item: { id: 5 } }, { blob: "x.bin" }, { item: { id: "ok" } }],
    drafts: [{ meta: { id: 7 }, blob: "d.bin" }, { blob: "d.bin" }, { meta: { id: "d" }, blob: "d.bin" }],
    settings: { "vantor-office.a": "1" }
  };
  const getBlob = () => new Uint8Array([1, 2]);
  assert.deepEqual(plain(await page.win.__vantorMigrateImport(manifest, getBlob)), {
    recent: 1,
    drafts: 1,
    settings: 1,
    skipped: 6,
    leftBehind: []
  });
  assert.deepEqual(plain(await page.win.__vantorMigrateImport(manifest, getBlob)), {
    recent: 0,
    drafts: 0,
    settings: 0,
    skipped: 8,
    leftBehind: []
  });
  // Missing members count as empty.
  assert.deepEqual(plain(await page.win.__vantorMigrateImport({}, getBlob)), {
    recent: 0,
    drafts: 0,
    settings: 0,
    skipped: 0,
    leftBehind: []
  });
});

test("unusable settings storage skips settings silently; a broken database rejects", async () => {
  const quiet = loadPage({ storage: makeStorage({}, { broken: true }) });
  const counts = await quiet.win.__vantorMigrateImport({ settings: { "vantor-office.a": "1" } }, () => null);
  assert.deepEqual(plain(counts), { recent: 0, drafts: 0, settings: 0, skipped: 0, leftBehind: [] });

  // A database the site made without the files store: the write transaction fails.
  const indexedDB = new IDBFactory();
  (await open(indexedDB, "vantor-office-recent", (db) => db.createObjectStore("items", { keyPath: "id" }))).close();
  const page = loadPage({ indexedDB });
  await assert.rejects(
    page.win.__vantorMigrateImport({ recent: [{ item: { id: "r" } }] }, () => null)
  );
});

const manifestText = JSON.stringify({
  format: "vantor-office-migration",
  version: 1,
  recent: [{ item: { id: "r1" }, blob: "r1.bin" }],
  drafts: [{ meta: { id: "d1" }, blob: "d1.bin" }],
  settings: { "vantor-office.theme": "dark" }
});

async function waitFor(predicate) {
  for (let i = 0; i < 200 && !predicate(); i++) await settle();
  assert.ok(predicate(), "the page never got there");
}

test("the automatic run imports, reports success and reloads", async () => {
  const page = loadPage({
    answers: {
      shell_migration_manifest: () => manifestText,
      shell_migration_blob: ({ name }) => (name === "d1.bin" ? new Uint8Array([4, 5]).buffer : Promise.reject(new Error("none"))),
      shell_migration_done: () => null
    }
  });
  await waitFor(() => page.reloads() === 1);
  assert.deepEqual(page.calls, [
    { name: "shell_migration_manifest", args: {} },
    { name: "shell_migration_blob", args: { name: "r1.bin" } },
    { name: "shell_migration_blob", args: { name: "d1.bin" } },
    { name: "shell_migration_done", args: { ok: true } }
  ]);
  const c = await contents(page.indexedDB);
  assert.equal(c.items.get("r1").hasBytes, false);
  assert.deepEqual(bytes(c.draftFiles.get("d1")), [4, 5]);
  assert.equal(page.storage.getItem("vantor-office.theme"), "dark");
});

test("the automatic run reports failure without reloading, and stops quietly when nothing is offered", async () => {
  const cases = [
    { manifest: () => "{not json", done: [false] },
    { manifest: () => null, done: [] }, // nothing pending, or another window owns it
    { manifest: () => Promise.reject(new Error("unknown command")), done: [] }
  ];
  for (const c of cases) {
    const page = loadPage({ answers: { shell_migration_manifest: c.manifest, shell_migration_done: () => null } });
    await waitFor(() => page.calls.length >= 1);
    for (let i = 0; i < 20; i++) await settle();
    assert.deepEqual(
      page.calls.filter((x) => x.name === "shell_migration_done").map((x) => x.args.ok),
      c.done
    );
    assert.equal(page.reloads(), 0);
  }

  // A failed import (the database refuses) also answers false.
  const indexedDB = new IDBFactory();
  (await open(indexedDB, "vantor-office", (db) => db.createObjectStore("meta", { keyPath: "id" }))).close();
  const page = loadPage({
    indexedDB,
    answers: {
      shell_migration_manifest: () => manifestText,
      shell_migration_blob: () => new Uint8Array([1]),
      shell_migration_done: () => null
    }
  });
  await waitFor(() => page.calls.some((x) => x.name === "shell_migration_done"));
  assert.deepEqual(page.calls.at(-1), { name: "shell_migration_done", args: { ok: false } });
  assert.equal(page.reloads(), 0);
});

test("no automatic run when the site opts out or there is no shell; nothing at all in frames", async () => {
  const optedOut = loadPage({
    answers: { shell_migration_manifest: () => manifestText },
    before: (win) => {
      win.__vantorMigrateNoAuto = true;
    }
  });
  await settle();
  assert.deepEqual(optedOut.calls, []);
  assert.equal(typeof optedOut.win.__vantorMigrateImport, "function");

  const noShell = loadPage();
  assert.equal(typeof noShell.win.__vantorMigrateImport, "function");

  const frame = loadPage({ answers: { shell_migration_manifest: () => manifestText }, top: {} });
  await settle();
  assert.equal("__vantorMigrateImport" in frame.win, false);
  assert.deepEqual(frame.calls, []);

  const existing = () => "site's own";
  const second = loadPage({
    answers: { shell_migration_manifest: () => manifestText },
    before: (win) => {
      win.__vantorMigrateImport = existing;
    }
  });
  await settle();
  assert.equal(second.win.__vantorMigrateImport, existing);
  assert.deepEqual(second.calls, []);
});
