import { test } from "node:test";
import assert from "node:assert/strict";
import { ReadableStream as NodeReadableStream } from "node:stream/web";
import { loadCompat, plain } from "./harness.mjs";

// A real stream whose prototype hides async iteration, as on the web views that lack it.
function streamWithoutIteration() {
  class Stream extends NodeReadableStream {}
  for (const key of ["values", Symbol.asyncIterator]) {
    Object.defineProperty(Stream.prototype, key, { value: undefined, writable: true, configurable: true });
  }
  loadCompat(Stream);
  return Stream;
}

// Endless numbered chunks; records the reason of a cancel.
function counting(Stream) {
  const log = { cancelled: [] };
  let n = 0;
  const stream = new Stream({
    pull(controller) {
      controller.enqueue(n++);
    },
    cancel(reason) {
      log.cancelled.push(reason);
    }
  });
  return { stream, log };
}

function finite(Stream, chunks) {
  return new Stream({
    start(controller) {
      for (const c of chunks) controller.enqueue(c);
      controller.close();
    }
  });
}

test("adds values and async iteration as one hidden, replaceable function", async () => {
  const Stream = streamWithoutIteration();
  const iter = Object.getOwnPropertyDescriptor(Stream.prototype, Symbol.asyncIterator);
  const values = Object.getOwnPropertyDescriptor(Stream.prototype, "values");
  assert.equal(typeof iter.value, "function");
  assert.equal(iter.value, values.value);
  for (const d of [iter, values]) {
    assert.deepEqual([d.writable, d.configurable, d.enumerable], [true, true, false]);
  }

  const seen = [];
  for await (const chunk of finite(Stream, ["a", "b", "c"])) seen.push(chunk);
  assert.deepEqual(seen, ["a", "b", "c"]);

  const it = finite(Stream, [])[Symbol.asyncIterator]();
  assert.equal(it[Symbol.asyncIterator](), it);
});

test("breaking out of a loop cancels the stream and releases it", async () => {
  const Stream = streamWithoutIteration();
  const { stream, log } = counting(Stream);
  for await (const n of stream) {
    if (n === 2) break;
  }
  assert.deepEqual(log.cancelled, [undefined]);
  assert.equal(stream.locked, false);

  const other = counting(Stream);
  const it = other.stream.values();
  await it.next();
  assert.deepEqual(plain(await it.return("stop")), { done: true, value: "stop" });
  assert.deepEqual(other.log.cancelled, ["stop"]);
  assert.deepEqual(plain(await it.return("again")), { done: true, value: "again" }, "a second return touches nothing");
  assert.deepEqual(other.log.cancelled, ["stop"]);
});

test("preventCancel leaves the stream readable by a new reader", async () => {
  const Stream = streamWithoutIteration();
  const { stream, log } = counting(Stream);
  for await (const n of stream.values({ preventCancel: true })) {
    if (n === 1) break;
  }
  assert.deepEqual(log.cancelled, []);
  assert.equal(stream.locked, false);
  const next = await stream.getReader().read();
  assert.equal(next.done, false);
  assert.equal(next.value >= 2, true, "the stream goes on after the last chunk taken");
});

test("after the end, next resolves done without touching the released reader", async () => {
  const Stream = streamWithoutIteration();
  const stream = finite(Stream, ["only"]);
  const it = stream.values();
  assert.deepEqual(plain(await it.next()), { done: false, value: "only" });
  assert.deepEqual(plain(await it.next()), { done: true, value: undefined });
  assert.equal(stream.locked, false);
  // A read on the released reader would reject, so these must not read.
  assert.deepEqual(plain(await it.next()), { done: true, value: undefined });
  assert.deepEqual(plain(await it.next()), { done: true, value: undefined });
});

test("a stream error rejects the pending next and releases the lock", async () => {
  const Stream = streamWithoutIteration();
  const boom = new Error("boom");
  const stream = new Stream({
    pull(controller) {
      controller.error(boom);
    }
  });
  const it = stream.values();
  await assert.rejects(it.next(), (e) => e === boom);
  assert.equal(stream.locked, false);
  assert.deepEqual(plain(await it.next()), { done: true, value: undefined });
});

test("a stream that can already iterate is left exactly as it was", () => {
  const own = async function* () {};
  class Stream {}
  Object.defineProperty(Stream.prototype, Symbol.asyncIterator, { value: own, writable: false, configurable: false });
  const before = Reflect.ownKeys(Stream.prototype);
  loadCompat(Stream);
  assert.deepEqual(Reflect.ownKeys(Stream.prototype), before);
  assert.equal(Stream.prototype[Symbol.asyncIterator], own);

  const nativeBefore = Object.getOwnPropertyDescriptors(NodeReadableStream.prototype);
  loadCompat(NodeReadableStream);
  assert.deepEqual(Object.getOwnPropertyDescriptors(NodeReadableStream.prototype), nativeBefore);
});

test("a page without ReadableStream is left alone", () => {
  const win = loadCompat(undefined);
  assert.equal("ReadableStream" in win, false);
});
