// Some system web views cannot run `for await (const chunk of stream)` over a
// ReadableStream, which the site's PDF text extraction needs. This adds exactly that
// (ReadableStream.prototype.values and [Symbol.asyncIterator]) where it is missing and
// touches nothing else.
(function () {
  "use strict";

  if (typeof ReadableStream !== "function" || typeof Symbol !== "function" || !Symbol.asyncIterator) return;
  var proto = ReadableStream.prototype;
  if (typeof proto[Symbol.asyncIterator] === "function") return;

  function values(options) {
    // Taking the reader locks the stream for the life of the iteration, as a native
    // iterator does.
    var reader = this.getReader();
    var preventCancel = Boolean(options && options.preventCancel);
    var done = false;

    function release() {
      try {
        reader.releaseLock();
      } catch (e) {
        // Already released, or a read is still pending elsewhere; nothing to undo.
      }
    }

    var iterator = {
      next: function () {
        if (done) return Promise.resolve({ done: true, value: undefined });
        return reader.read().then(function (result) {
          if (result.done) {
            done = true;
            release();
          }
          return result;
        }, function (error) {
          done = true;
          release();
          throw error;
        });
      },
      // Called when a loop ends early (break, return, throw).
      return: function (value) {
        if (done) return Promise.resolve({ done: true, value: value });
        done = true;
        var cancelled = preventCancel ? Promise.resolve() : reader.cancel(value);
        return cancelled.then(function () {
          release();
          return { done: true, value: value };
        }, function (error) {
          release();
          throw error;
        });
      }
    };
    iterator[Symbol.asyncIterator] = function () {
      return iterator;
    };
    return iterator;
  }

  var member = { value: values, writable: true, configurable: true, enumerable: false };
  Object.defineProperty(proto, "values", member);
  Object.defineProperty(proto, Symbol.asyncIterator, member);
})();
