// The page's half of the one-time hand-over from the previous desktop edition: asks the
// shell for the export's manifest, writes its recent documents and drafts into the
// site's own IndexedDB stores and its settings into localStorage, tells the shell how
// it went, and reloads after success so the site starts with the imported data.
//
// Nothing that is already in the page's storage is ever overwritten: the user may have
// worked in this edition before the export was found, and that work wins. A draft is
// imported only with its body, since a draft without its text is no draft.
(function () {
  "use strict";

  if (window.top !== window || "__vantorMigrateImport" in window) return;

  // Taken once, like the bridge does, so a page replacing the global cannot redirect us.
  var invoke = window.__vantorInvoke;

  var RECENT_DB = "vantor-office-recent";
  var DRAFTS_DB = "vantor-office";
  var SETTINGS_PREFIX = "vantor-office.";

  function isObject(v) {
    return v !== null && typeof v === "object";
  }

  function list(v) {
    return Array.isArray(v) ? v : [];
  }

  function requestDone(request) {
    return new Promise(function (resolve, reject) {
      request.onsuccess = function () {
        resolve(request.result);
      };
      request.onerror = function () {
        reject(request.error || new Error("request failed"));
      };
    });
  }

  function transactionDone(tx) {
    return new Promise(function (resolve, reject) {
      tx.oncomplete = function () {
        resolve();
      };
      tx.onerror = function () {
        reject(tx.error || new Error("tx abort"));
      };
      tx.onabort = function () {
        reject(tx.error || new Error("tx abort"));
      };
    });
  }

  // Opens without a version: an existing database is used as the site left it, a new
  // one gets the site's two stores.
  function openDatabase(name, recordStore) {
    return new Promise(function (resolve, reject) {
      var request;
      try {
        request = window.indexedDB.open(name);
      } catch (e) {
        reject(e);
        return;
      }
      request.onupgradeneeded = function (event) {
        if (event.oldVersion !== 0) return;
        var db = request.result;
        db.createObjectStore(recordStore, { keyPath: "id" });
        db.createObjectStore("files");
      };
      request.onsuccess = function () {
        resolve(request.result);
      };
      request.onerror = function () {
        reject(request.error || new Error("open failed"));
      };
      request.onblocked = function () {
        reject(new Error("open blocked"));
      };
    });
  }

  function hasRecord(db, store, id) {
    var tx = db.transaction([store], "readonly");
    return requestDone(tx.objectStore(store).getKey(id)).then(function (key) {
      return key !== undefined;
    });
  }

  // A fresh ArrayBuffer holding exactly the body's bytes, or null when there is none.
  function fetchBody(getBlob, name) {
    return Promise.resolve()
      .then(function () {
        return getBlob(name);
      })
      .then(
        function (b) {
          if (ArrayBuffer.isView(b)) return new Uint8Array(b.buffer, b.byteOffset, b.byteLength).slice().buffer;
          if (Object.prototype.toString.call(b) === "[object ArrayBuffer]") return b.slice(0);
          return null;
        },
        function () {
          return null;
        }
      );
  }

  function putRecord(db, recordStore, record, id, body) {
    var tx = db.transaction([recordStore, "files"], "readwrite");
    var done = transactionDone(tx);
    tx.objectStore(recordStore).put(record);
    if (body !== null) tx.objectStore("files").put(body, id);
    return done;
  }

  async function importRecent(entries, getBlob, counts) {
    var db = await openDatabase(RECENT_DB, "items");
    try {
      for (var entry of entries) {
        var item = isObject(entry) ? entry.item : null;
        if (!isObject(item) || typeof item.id !== "string" || (await hasRecord(db, "items", item.id))) {
          counts.skipped++;
          continue;
        }
        var body = entry.blob ? await fetchBody(getBlob, entry.blob) : null;
        var record = Object.assign({}, item, { hasBytes: body !== null });
        await putRecord(db, "items", record, item.id, body);
        counts.recent++;
      }
    } finally {
      db.close();
    }
  }

  async function importDrafts(entries, getBlob, counts) {
    var db = await openDatabase(DRAFTS_DB, "meta");
    try {
      for (var entry of entries) {
        var meta = isObject(entry) ? entry.meta : null;
        if (!isObject(meta) || typeof meta.id !== "string" || (await hasRecord(db, "meta", meta.id))) {
          counts.skipped++;
          continue;
        }
        var body = await fetchBody(getBlob, entry.blob);
        if (body === null) {
          // Not imported, and said so: the shell keeps every body the page did not receive,
          // so this draft stays in the export for the site to point the user to.
          counts.skipped++;
          counts.leftBehind.push(meta.id);
          continue;
        }
        await putRecord(db, "meta", meta, meta.id, body);
        counts.drafts++;
      }
    } finally {
      db.close();
    }
  }

  function importSettings(settings, counts) {
    if (!isObject(settings)) return;
    for (var key of Object.keys(settings)) {
      var value = settings[key];
      if (!key.startsWith(SETTINGS_PREFIX) || typeof value !== "string") continue;
      try {
        if (window.localStorage.getItem(key) === null) {
          window.localStorage.setItem(key, value);
          counts.settings++;
        }
      } catch (e) {
        // Storage switched off or full: settings are the least of what is handed over.
      }
    }
  }

  async function migrateImport(manifest, getBlob) {
    // leftBehind: the ids of the drafts whose body could not be read.
    var counts = { recent: 0, drafts: 0, settings: 0, skipped: 0, leftBehind: [] };
    var m = isObject(manifest) ? manifest : {};
    await importRecent(list(m.recent), getBlob, counts);
    await importDrafts(list(m.drafts), getBlob, counts);
    importSettings(m.settings, counts);
    return counts;
  }

  Object.defineProperty(window, "__vantorMigrateImport", {
    value: migrateImport,
    configurable: false,
    writable: false,
    enumerable: false
  });

  if (window.__vantorMigrateNoAuto || typeof invoke !== "function") return;

  function call(name, args) {
    try {
      return Promise.resolve(invoke(name, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function getBlob(name) {
    return call("shell_migration_blob", { name: name }).then(function (b) {
      if (ArrayBuffer.isView(b)) return new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
      return new Uint8Array(b);
    });
  }

  async function automaticRun() {
    var text;
    try {
      text = await call("shell_migration_manifest", {});
    } catch (e) {
      return;
    }
    if (typeof text !== "string") return;
    var ok;
    try {
      await migrateImport(JSON.parse(text), getBlob);
      ok = true;
    } catch (e) {
      ok = false;
    }
    try {
      await call("shell_migration_done", { ok: ok });
    } catch (e) {
      return;
    }
    if (ok) window.location.reload();
  }

  automaticRun();
})();
