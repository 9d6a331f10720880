// The page's only way to the shell. Builds window.__vantorShell (the shell's way in),
// window.vantorDesktop and window.VantorAuth (the site's way out) on top of the host's
// invoke function. Everything that crosses is checked and cut here, so the page never
// sees a path, an overlong text or a malformed token, and shell failures become plain
// results instead of exceptions wherever the site expects a result.
(function () {
  "use strict";

  // Frames inside the page (the editor's iframe) get nothing; a second run in the same
  // document must not fight the frozen objects of the first.
  if (window.top !== window || "vantorDesktop" in window) return;

  // Taken once, so that a page replacing the global later cannot redirect our calls.
  var invoke = window.__vantorInvoke;

  function call(name, args, options) {
    try {
      if (typeof invoke !== "function") return Promise.reject(new Error("bridge"));
      return Promise.resolve(invoke(name, args, options));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function ignore() {}

  function fire(name, args) {
    call(name, args).then(ignore, ignore);
  }

  function isObject(v) {
    return v !== null && typeof v === "object";
  }

  function token(t) {
    return typeof t === "string" && /^[0-9a-f]{32}$/.test(t) ? t : null;
  }

  function text(v, n) {
    return typeof v === "string" ? v.slice(0, n) : "";
  }

  function count(n) {
    if (typeof n !== "number" || !isFinite(n) || n < 0) return 0;
    return Math.min(Math.floor(n), 1000) | 0;
  }

  function openResult(r) {
    if (!isObject(r)) return { ok: false, opened: 0, focused: 0, failed: 0, reason: "bridge" };
    return {
      ok: Boolean(r.ok),
      opened: count(r.opened),
      focused: count(r.focused),
      failed: count(r.failed),
      reason: text(r.reason, 40)
    };
  }

  function saveResult(r) {
    if (!isObject(r)) return { ok: false, name: "", reason: "bridge", token: null };
    return { ok: Boolean(r.ok), name: text(r.name, 260), reason: text(r.reason, 40), token: token(r.token) };
  }

  // The host may hand raw results over as an ArrayBuffer or as a byte array; the page
  // always gets an ArrayBuffer of exactly the bytes.
  function buffer(b) {
    if (Object.prototype.toString.call(b) === "[object ArrayBuffer]") return b;
    if (ArrayBuffer.isView(b)) return new Uint8Array(b.buffer, b.byteOffset, b.byteLength).slice().buffer;
    return new Uint8Array(b || 0).buffer;
  }

  // Raw bodies go out as bytes without copying when the page already has a view.
  function bytesView(b) {
    if (b instanceof Uint8Array) return b;
    if (ArrayBuffer.isView(b)) return new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
    return new Uint8Array(b);
  }

  function user(u) {
    if (!isObject(u)) return null;
    return { name: text(u.name, 100), email: text(u.email, 200), provider: text(u.provider, 20) };
  }

  function authAnswer(r) {
    if (!isObject(r)) return null;
    if (r.signedIn) return { signedIn: true, user: user(r.user) };
    var providers = [];
    if (Array.isArray(r.providers)) {
      for (var i = 0; i < r.providers.length && providers.length < 4; i++) {
        if (typeof r.providers[i] === "string") providers.push(r.providers[i]);
      }
    }
    return { signedIn: false, providers: providers, error: text(r.error, 20) };
  }

  // Messages that arrive before the site has registered its handler wait in the slot's
  // queue and are handed over in arrival order.
  function slot() {
    return { handler: null, queue: [] };
  }
  var slots = { open: slot(), whatsnew: slot(), update: slot() };

  function deliver(s, message) {
    if (s.handler) s.handler(message);
    else s.queue.push(message);
  }

  function listen(s, fn) {
    if (typeof fn !== "function") return;
    s.handler = fn;
    var queued = s.queue;
    s.queue = [];
    for (var i = 0; i < queued.length; i++) fn(queued[i]);
  }

  var closeHandler = null;

  // A short notice from the shell itself (why the page started over), shown above the
  // site's own content until the user dismisses it. Plain text only: never markup.
  var NOTICE_ID = "vantor-shell-notice";
  function showNotice(message) {
    try {
      var old = document.getElementById(NOTICE_ID);
      if (old) old.remove();
      var box = document.createElement("div");
      box.id = NOTICE_ID;
      box.setAttribute("role", "status");
      box.style.cssText = "position:fixed;top:12px;left:50%;transform:translateX(-50%);" +
        "z-index:2147483647;max-width:80%;padding:10px 40px 10px 16px;border-radius:6px;" +
        "background:#333;color:#fff;font:14px/1.5 sans-serif;box-shadow:0 2px 8px rgba(0,0,0,.3)";
      var words = document.createElement("span");
      words.textContent = message;
      var close = document.createElement("button");
      close.type = "button";
      close.textContent = "\u00d7";
      close.setAttribute("aria-label", "\ub2eb\uae30");
      close.style.cssText = "position:absolute;top:6px;right:8px;border:0;background:none;" +
        "color:inherit;font:18px/1 sans-serif;cursor:pointer";
      close.addEventListener("click", function () {
        box.remove();
      });
      box.appendChild(words);
      box.appendChild(close);
      (document.body || document.documentElement).appendChild(box);
    } catch (e) {
      // A document without a DOM to show it in has nobody to tell.
    }
  }

  function closeAnswer(id, ok) {
    fire("shell_close_answer", { id: id, ok: ok });
  }

  window.__vantorShell = {
    push: function (kind, message) {
      if (kind === "open") {
        if (!isObject(message) || typeof message.name !== "string") return;
        var name = message.name;
        var tok = token(message.token);
        // An id that was already fetched fails; the message is then simply dropped.
        call("shell_open_bytes", { id: message.id }).then(function (bytes) {
          deliver(slots.open, { name: name, bytes: buffer(bytes), token: tok });
        }, ignore);
      } else if (kind === "whatsnew") {
        deliver(slots.whatsnew, {
          all: message != null ? Boolean(message.all) : false,
          since: message != null && typeof message.since === "string" ? message.since.slice(0, 32) : null
        });
      } else if (kind === "notice") {
        if (isObject(message) && typeof message.text === "string") showNotice(text(message.text, 200));
      } else if (kind === "update") {
        if (!isObject(message) || typeof message.phase !== "string") return;
        deliver(slots.update, {
          phase: message.phase,
          version: text(message.version, 32),
          notes: text(message.notes, 2000),
          percent: typeof message.percent === "number" && isFinite(message.percent) ? message.percent : 0,
          message: text(message.message, 200)
        });
      }
    },

    // The acknowledgement goes out before the handler runs, so that a slow "unsaved
    // changes" question does not run into the shell's short acknowledgement limit.
    closeCheck: function (id) {
      if (typeof id !== "string" || !/^[0-9a-f]{16}$/.test(id)) return;
      fire("shell_close_ack", { id: id });
      var handler = closeHandler;
      if (!handler) {
        closeAnswer(id, true);
        return;
      }
      new Promise(function (resolve) {
        resolve(handler());
      }).then(function (v) {
        closeAnswer(id, v === true);
      }, function () {
        closeAnswer(id, false);
      });
    },

    // Files dragged in from the system never reach the page (the shell takes the drop),
    // so the site's own drop zone is told about them with a stand-in file.
    dragState: function (on) {
      try {
        var data = new DataTransfer();
        data.items.add(new File([], "x"));
        var event = new DragEvent(on === true ? "dragenter" : "dragend", {
          bubbles: true,
          cancelable: true,
          dataTransfer: data
        });
        document.documentElement.dispatchEvent(event);
      } catch (e) {
        // An environment without these constructors has no drop zone to tell.
      }
    }
  };

  function save(command, bytes, tok, name, copyOnly) {
    return new Promise(function (resolve) {
      var headers = {
        "x-token": token(tok) || "",
        "x-name": name == null || name === "" ? "" : encodeURIComponent(String(name)),
        "x-copy-only": copyOnly === true ? "1" : ""
      };
      resolve(call(command, bytesView(bytes), { headers: headers }));
    }).then(saveResult, function () {
      return saveResult();
    });
  }

  function hasFocus() {
    try {
      return document.hasFocus();
    } catch (e) {
      return false;
    }
  }

  // The shell answers as soon as the print dialog is up, so the promise waits for the
  // window to lose the focus to that dialog and get it back. A dialog that never took
  // the focus counts as closed after 2.5 s; nothing waits longer than ten minutes.
  function print() {
    var blurred = false;
    function onBlur() {
      blurred = true;
    }
    window.addEventListener("blur", onBlur);
    return new Promise(function (resolve, reject) {
      function settle(fn, value) {
        window.removeEventListener("blur", onBlur);
        fn(value);
      }
      call("shell_print", {}).then(function (r) {
        var result = {
          ok: isObject(r) ? Boolean(r.ok) : false,
          reason: isObject(r) ? text(r.reason, 100) : ""
        };
        var platform = typeof navigator === "object" && navigator ? String(navigator.platform) : "";
        if (platform.indexOf("Mac") !== -1 || !result.ok) {
          settle(resolve, result);
          return;
        }
        var start = Date.now();
        var timer = setInterval(function () {
          var waited = Date.now() - start;
          if ((hasFocus() && (blurred || waited > 2500)) || waited > 600000) {
            clearInterval(timer);
            settle(resolve, result);
          }
        }, 300);
      }, function (e) {
        settle(reject, e);
      });
    });
  }

  var updateActions = ["download", "later", "restart", "check"];

  var desktop = Object.freeze({
    storeManaged: "__VO_STORE_MANAGED__" === "yes",
    onOpenFile: function (fn) {
      listen(slots.open, fn);
    },
    onWhatsNew: function (fn) {
      listen(slots.whatsnew, fn);
    },
    onUpdate: function (fn) {
      listen(slots.update, fn);
    },
    updateAction: function (a) {
      if (updateActions.indexOf(a) !== -1) fire("shell_update_action", { action: a });
    },
    print: print,
    pickFile: function () {
      return call("shell_pick_file", {}).then(function (r) {
        if (!isObject(r) || r.ok !== true || typeof r.name !== "string") {
          return { ok: false, reason: (isObject(r) && text(r.reason, 40)) || "bridge" };
        }
        return call("shell_open_bytes", { id: r.id }).then(function (bytes) {
          return { ok: true, name: r.name, bytes: buffer(bytes), token: token(r.token) };
        });
      }).then(null, function () {
        return { ok: false, reason: "bridge" };
      });
    },
    logOpenFailure: function (record) {
      return call("shell_log_open_failure", { record: record }).then(null, ignore);
    },
    saveFile: function (tok, bytes, name) {
      return save("shell_save_file", bytes, tok, name, false);
    },
    saveAs: function (bytes, suggestedName, tok, copyOnly) {
      return save("shell_save_as", bytes, tok, suggestedName, copyOnly);
    },
    pickFiles: function () {
      return call("shell_pick_files", {}).then(openResult, function () {
        return openResult();
      });
    },
    // Files dropped on the page carry no path; the shell opens system drops itself.
    openFiles: function () {
      return Promise.resolve({ ok: false, opened: 0, focused: 0, failed: 0, reason: "no-path" });
    },
    docState: function (s) {
      if (s == null) s = {};
      fire("shell_doc_state", { hasDoc: Boolean(s.hasDoc), name: text(s.name, 200), token: token(s.token) });
    },
    appVersion: function () {
      return call("shell_app_version", {}).then(function (v) {
        return typeof v === "string" && /^[0-9]+\.[0-9]+\.[0-9]+/.test(v) ? v.slice(0, 32) : null;
      }, function () {
        return null;
      });
    },
    setLanguage: function (lang) {
      if (lang === "ko" || lang === "en") fire("shell_set_language", { lang: lang });
    },
    // Lets the site tell this shell from the previous desktop edition; the site is
    // built against this exact value.
    shell: "native",
    onCloseRequest: function (fn) {
      if (typeof fn === "function") closeHandler = fn;
    },
    fileToken: function () {
      return Promise.resolve(null);
    }
  });

  var auth = Object.freeze({
    session: function () {
      return call("shell_auth", { op: "session" }).then(authAnswer);
    },
    start: function (p) {
      return new Promise(function (resolve) {
        resolve(call("shell_auth", { op: "start", provider: String(p) }));
      }).then(authAnswer);
    },
    logout: function () {
      return call("shell_auth", { op: "logout" }).then(ignore);
    }
  });

  Object.defineProperty(window, "vantorDesktop", {
    value: desktop,
    enumerable: true,
    writable: false,
    configurable: false
  });
  Object.defineProperty(window, "VantorAuth", {
    value: auth,
    enumerable: true,
    writable: false,
    configurable: false
  });
})();
