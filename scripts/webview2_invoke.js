// The page's invoke function on WebView2: window.__vantorInvoke(name, args, options) carries
// one command call to the shell as a web message and settles with its answer. Arguments go
// as JSON; a byte array (ArrayBuffer, typed array, DataView) goes as a raw body with
// options.headers beside it, and stays in the page's buffer until the shell asks for it: the
// shell then names a one-time upload ticket and the bytes are POSTed there. An answer is a
// JSON value, or bytes fetched once from a ticket the shell names (an ArrayBuffer for the
// page). Every failure, even of the arguments, rejects the promise with an Error whose
// message is the shell's text ("bridge" when the transport itself failed).
//
// It must run before the bridge, which takes the function at its own start. Everything it
// uses is taken here, once, so that page code that replaces globals or prototypes later can
// neither redirect its calls nor reach the bytes or tickets of other calls.
(function () {
  "use strict";

  var ORIGIN = "https://vantor.localhost";
  // Only the top document of the app: frames (even same-origin ones), about: pages and
  // other sites never get the function.
  if (window.top !== window || !window.location || window.location.origin !== ORIGIN) return;
  var chromeObject = window.chrome;
  var webview = chromeObject && chromeObject.webview;
  if (!webview || typeof webview.postMessage !== "function") return;
  if (Object.prototype.hasOwnProperty.call(window, "__vantorInvoke")) return;

  // The limits the shell applies; beyond them it refuses a call unread.
  var ARGUMENT_TEXT_LIMIT = 16 * 1024 * 1024; // UTF-8 bytes of the arguments' JSON text
  var COMMAND_NAME_LIMIT = 64; // UTF-8 bytes
  var HEADER_COUNT_LIMIT = 16;
  var HEADERS_SIZE_LIMIT = 64 * 1024; // names and values, UTF-8 bytes
  var REFUSED = "invalid argument";
  var BRIDGE = "bridge";

  var apply = Reflect.apply;
  var defineProperty = Object.defineProperty;
  var createObject = Object.create;
  var objectKeys = Object.keys;
  var getDescriptor = Object.getOwnPropertyDescriptor;
  var getPrototype = Object.getPrototypeOf;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseConstructor = Promise;
  var ErrorConstructor = Error;
  var TypeErrorConstructor = TypeError;
  var Bytes = Uint8Array;
  var isView = ArrayBuffer.isView;
  var charCodeAt = String.prototype.charCodeAt;
  var fromCharCode = String.fromCharCode;
  var hasOwn = Object.prototype.hasOwnProperty;
  var toLowerCase = String.prototype.toLowerCase;
  var post = webview.postMessage;
  var listen = webview.addEventListener;
  var fetchFunction = window.fetch;
  var ResponseConstructor = window.Response;

  function getter(object, name) {
    var descriptor = object ? getDescriptor(object, name) : undefined;
    return descriptor && descriptor.get;
  }
  var bufferByteLength = getter(ArrayBuffer.prototype, "byteLength");
  var typedArrayPrototype = getPrototype(Uint8Array.prototype);
  var typedBuffer = getter(typedArrayPrototype, "buffer");
  var typedOffset = getter(typedArrayPrototype, "byteOffset");
  var typedLength = getter(typedArrayPrototype, "byteLength");
  var viewBuffer = getter(DataView.prototype, "buffer");
  var viewOffset = getter(DataView.prototype, "byteOffset");
  var viewLength = getter(DataView.prototype, "byteLength");
  var blobSize = typeof Blob === "function" ? getter(Blob.prototype, "size") : undefined;
  var responseOk = getter(ResponseConstructor && ResponseConstructor.prototype, "ok");
  var responseArrayBuffer = ResponseConstructor && ResponseConstructor.prototype.arrayBuffer;

  // Calls waiting for their answer, by id. No prototype: nothing the page adds to
  // Object.prototype shows through.
  var pending = createObject(null);
  var nextId = 1;

  // Whether `read` (a getter taken above) accepts `value` as its own kind: a brand check
  // that neither a prototype swap nor Symbol.toStringTag can fool.
  function branded(read, value) {
    if (!read) return false;
    try {
      apply(read, value, []);
      return true;
    } catch (e) {
      return false;
    }
  }

  // The UTF-8 size of a text; -1 when it holds a lone surrogate, which has no UTF-8 form.
  function utf8Size(text) {
    var size = 0;
    for (var i = 0; i < text.length; i++) {
      var unit = apply(charCodeAt, text, [i]);
      if (unit < 0x80) size += 1;
      else if (unit < 0x800) size += 2;
      else if (unit >= 0xd800 && unit <= 0xdbff) {
        var next = i + 1 < text.length ? apply(charCodeAt, text, [i + 1]) : 0;
        if (next < 0xdc00 || next > 0xdfff) return -1;
        size += 4;
        i++;
      } else if (unit >= 0xdc00 && unit <= 0xdfff) return -1;
      else size += 3;
    }
    return size;
  }

  function asciiLower(text) {
    var out = "";
    for (var i = 0; i < text.length; i++) {
      var unit = apply(charCodeAt, text, [i]);
      out += unit >= 65 && unit <= 90 ? fromCharCode(unit + 32) : text[i];
    }
    return out;
  }

  function isTicket(value) {
    if (typeof value !== "string" || value.length !== 32) return false;
    for (var i = 0; i < 32; i++) {
      var unit = apply(charCodeAt, value, [i]);
      if (!((unit >= 48 && unit <= 57) || (unit >= 97 && unit <= 102))) return false;
    }
    return true;
  }

  function isSize(value) {
    return typeof value === "number" && value >= 0 && value <= 9007199254740991 && value % 1 === 0;
  }

  function Failure(kind, message, thrown) {
    this.kind = kind;
    this.message = message;
    this.thrown = thrown;
  }

  function reason(failure) {
    if (failure.kind === "thrown") return failure.thrown;
    if (failure.kind === "type") return new TypeErrorConstructor(failure.message);
    return new ErrorConstructor(failure.message);
  }

  // options.headers: its own enumerable members with text values, names in lower case as
  // HTTP treats them; anything else is not a header and is left out.
  function readHeaders(options) {
    var headers = createObject(null);
    if (options === null || typeof options !== "object") return headers;
    var object = options.headers;
    if (object === null || typeof object !== "object") return headers;
    var keys = objectKeys(object);
    var count = 0;
    var total = 0;
    for (var i = 0; i < keys.length; i++) {
      var name = keys[i];
      var value = object[name];
      if (typeof name !== "string" || typeof value !== "string") continue;
      var nameSize = utf8Size(name);
      var valueSize = utf8Size(value);
      if (nameSize < 0 || valueSize < 0) continue;
      var lower = asciiLower(name);
      if (!(lower in headers)) count++;
      headers[lower] = value;
      total += nameSize + valueSize;
      if (count > HEADER_COUNT_LIMIT || total > HEADERS_SIZE_LIMIT) {
        throw new Failure("error", REFUSED);
      }
    }
    return headers;
  }

  // A raw body is a byte view over the page's own memory, not a copy; anything else goes as
  // JSON (read back, so the shell sees exactly what JSON makes of it).
  function encodeBody(args) {
    if (args === undefined || args === null) return { json: createObject(null), bytes: null };
    if (branded(bufferByteLength, args)) {
      return { json: null, bytes: new Bytes(args) };
    }
    if (isView(args)) {
      if (branded(typedBuffer, args)) {
        return {
          json: null,
          bytes: new Bytes(
            apply(typedBuffer, args, []),
            apply(typedOffset, args, []),
            apply(typedLength, args, [])
          )
        };
      }
      return {
        json: null,
        bytes: new Bytes(
          apply(viewBuffer, args, []),
          apply(viewOffset, args, []),
          apply(viewLength, args, [])
        )
      };
    }
    if (branded(blobSize, args)) throw new Failure("type", "Blob bodies are not supported");
    var text;
    try {
      text = stringify(args);
    } catch (e) {
      throw new Failure("thrown", "", e);
    }
    if (typeof text !== "string") throw new Failure("type", "arguments cannot be sent as JSON");
    if (text.length > ARGUMENT_TEXT_LIMIT || utf8Size(text) > ARGUMENT_TEXT_LIMIT) {
      throw new Failure("error", REFUSED);
    }
    return { json: parse(text), bytes: null };
  }

  function settle(id, settleWith, value) {
    var call = pending[id];
    if (!call) return;
    delete pending[id];
    call[settleWith](value);
  }

  function bridgeFailure(id) {
    settle(id, "reject", new ErrorConstructor(BRIDGE));
  }

  function fetchTicket(path, ticket, init) {
    init.cache = "no-store";
    init.credentials = "same-origin";
    return apply(fetchFunction, window, [ORIGIN + "/.vantor/" + path + "/" + ticket, init]);
  }

  function receiveBytes(id, ticket, size) {
    var init = createObject(null);
    init.method = "GET";
    fetchTicket("bytes", ticket, init).then(
      function (response) {
        if (!apply(responseOk, response, [])) return bridgeFailure(id);
        return apply(responseArrayBuffer, response, []).then(function (buffer) {
          if (apply(bufferByteLength, buffer, []) !== size) return bridgeFailure(id);
          settle(id, "resolve", buffer);
        });
      }
    ).then(undefined, function () {
      bridgeFailure(id);
    });
  }

  // The shell has made the file and asks for the bytes. Its answer to the call comes as a
  // message of its own once it has them; the POST's outcome says nothing more.
  function sendBody(id, ticket) {
    var call = pending[id];
    if (!call || !call.body || call.sent) return bridgeFailure(id);
    call.sent = true;
    var init = createObject(null);
    init.method = "POST";
    init.body = call.body;
    fetchTicket("upload", ticket, init).then(undefined, function () {});
  }

  // A member the message itself has; what the page put on Object.prototype is not one.
  function member(message, name) {
    return apply(hasOwn, message, [name]) ? message[name] : undefined;
  }

  function onMessage(event) {
    var message = event && event.data;
    if (message === null || typeof message !== "object" || member(message, "vantor") !== 1) return;
    var id = member(message, "id");
    if (typeof id !== "number" || !pending[id]) return;
    if (apply(hasOwn, message, ["json"])) return settle(id, "resolve", message.json);
    var error = member(message, "error");
    if (typeof error === "string") return settle(id, "reject", new ErrorConstructor(error));
    var upload = member(message, "upload");
    if (isTicket(upload)) return sendBody(id, upload);
    var bytes = member(message, "bytes");
    var size = member(message, "size");
    if (isTicket(bytes) && isSize(size)) return receiveBytes(id, bytes, size);
    bridgeFailure(id);
  }

  function send(id, name, options, args) {
    var nameSize = utf8Size(name);
    if (nameSize < 0) throw new Failure("type", "the command name is not valid text");
    if (nameSize > COMMAND_NAME_LIMIT) throw new Failure("error", REFUSED);
    // Headers first: reading them may run page code; the body's size is taken after that.
    var headers;
    try {
      headers = readHeaders(options);
    } catch (e) {
      throw e instanceof Failure ? e : new Failure("thrown", "", e);
    }
    var body = encodeBody(args);
    var message = { vantor: 1, id: id, name: name, args: body.json, headers: headers };
    if (body.bytes) message.body = apply(typedLength, body.bytes, []);
    pending[id].body = body.bytes;
    try {
      apply(post, webview, [message]);
    } catch (e) {
      throw new Failure("error", BRIDGE);
    }
  }

  function invoke(name, args, options) {
    var id = nextId++;
    return new PromiseConstructor(function (resolve, reject) {
      if (typeof name !== "string") {
        reject(new TypeErrorConstructor("the command name must be a string"));
        return;
      }
      var call = createObject(null);
      call.resolve = resolve;
      call.reject = reject;
      call.body = null;
      call.sent = false;
      pending[id] = call;
      try {
        send(id, name, options, args);
      } catch (e) {
        delete pending[id];
        reject(e instanceof Failure ? reason(e) : new ErrorConstructor(BRIDGE));
      }
    });
  }

  apply(listen, webview, ["message", onMessage]);
  // Not enumerable, writable or configurable: page code can neither replace nor remove it.
  defineProperty(window, "__vantorInvoke", {
    value: invoke,
    enumerable: false,
    writable: false,
    configurable: false
  });
})();
