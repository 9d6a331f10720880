// Documents travel between disk and page as the user expects: opened from the command line
// or the open dialog, saved back through the page's token, saved elsewhere through the save
// dialog, and printed through the print dialog, all in the real program and its real dialogs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDisplay, prepareInstall, launch, waitForResult, waitForTitle, waitForWindow,
         waitForWindowGone, waitFor, windows, key, acceptFileChooser, allowStep, pageHelpers,
         plainTitle, geometry } from './harness.mjs';

// Bytes that no text conversion survives unchanged: every byte value, then a pattern.
// Bytes that never repeat at any distance a transfer moves in (a xorshift stream), so a piece
// delivered twice, dropped or out of order changes the hash.
function documentBytes(length, seed) {
  const bytes = Buffer.alloc(length);
  let state = (seed * 2654435761) >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    bytes[i] = state & 0xff;
  }
  return bytes;
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A folder of documents inside the test's own temporary root.
function documentFolder(install, files) {
  const folder = join(install.root, 'docs');
  mkdirSync(folder, { recursive: true });
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(folder, name), bytes);
  return folder;
}

async function withProgram({ scenario, files, args = () => [], windowManager = false }, body) {
  const x = await startDisplay({ windowManager });
  const install = prepareInstall({ scenario: pageHelpers + scenario });
  const folder = documentFolder(install, files);
  const run = launch(install, x.display, args(folder));
  try {
    await body({ display: x.display, install, folder, run });
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
}

// Every window titled by a report of the key, once there are as many as expected.
async function waitForReports(display, key, count) {
  const prefix = `RESULT:${key}:`;
  const found = await waitFor(`${count} ${key} reports`, () => {
    const seen = windows(display).filter((w) => w.title.startsWith(prefix));
    return seen.length === count ? seen : null;
  });
  return found.map((window) => ({
    window,
    value: JSON.parse(window.title.slice(prefix.length, window.title.length - ` - ${plainTitle}`.length)),
  }));
}

// A dialog of the program: the one titled window beside the main one (the open dialog has
// the system's own title).
async function waitForDialog(display, main) {
  return waitForWindow(display, 'a dialog', (w) => w.id !== main.id);
}

test('a document named on the command line reaches the page and is saved back through its token', async () => {
  // Several pipe-fulls and a part of one, so the save's pieces must arrive whole and in order.
  const kLength = 3 * 1048576 + 3000;
  const original = documentBytes(kLength, 1);
  const scenario = `
    vantorDesktop.onOpenFile(async (doc) => {
      const received = { name: doc.name, length: doc.bytes.byteLength, sha: await sha256(doc.bytes),
                         token: /^[0-9a-f]{32}$/.test(doc.token) };
      // A view that starts part-way into its buffer, as pages often hand over.
      const changed = new Uint8Array(doc.bytes.byteLength + 4 + 7).subarray(7);
      changed.set(new Uint8Array(doc.bytes));
      changed.set([0xde, 0xad, 0xbe, 0xef], doc.bytes.byteLength);
      const saved = await vantorDesktop.saveFile(doc.token, changed, 'Report.DOCX');
      const mismatch = await vantorDesktop.saveFile(doc.token, new Uint8Array([1, 2, 3]), 'report.pdf');
      report('open', received);
      await step('saved');
      report('saved', { saved, mismatch });
    });`;
  await withProgram({ scenario, files: { 'report.docx': original },
                      args: (folder) => [join(folder, 'report.docx')] },
                    async ({ display, install, folder }) => {
    const { value: received } = await waitForResult(display, 'open');
    assert.deepEqual(received, { name: 'report.docx', length: kLength, sha: sha256(original), token: true });
    allowStep(install, 'saved');
    const { value } = await waitForResult(display, 'saved');
    assert.deepEqual(value, {
      saved: { ok: true, name: 'report.docx', reason: '', token: null },
      mismatch: { ok: false, name: '', reason: 'ext-mismatch', token: null },
    });
    // The refused save came last and left the saved bytes alone; no temporary file is left.
    assert.deepEqual(readFileSync(join(folder, 'report.docx')),
                     Buffer.concat([original, Buffer.from([0xde, 0xad, 0xbe, 0xef])]));
    assert.deepEqual(readdirSync(folder), ['report.docx']);
  });
});

test('two documents on the command line end in two windows, the first in the main window', async () => {
  const a = documentBytes(1000, 2);
  const c = documentBytes(1500, 3);
  const scenario = `
    vantorDesktop.onOpenFile(async (doc) => {
      report('doc', { name: doc.name, length: doc.bytes.byteLength, sha: await sha256(doc.bytes) });
    });`;
  await withProgram({ scenario, files: { 'a.docx': a, 'b.txt': Buffer.from('text'), 'c.hwp': c },
                      args: (folder) => ['a.docx', 'b.txt', 'c.hwp'].map((n) => join(folder, n)) },
                    async ({ display }) => {
    const reports = await waitForReports(display, 'doc', 2);
    const byName = Object.fromEntries(reports.map((r) => [r.value.name, r]));
    assert.deepEqual(byName['a.docx']?.value, { name: 'a.docx', length: 1000, sha: sha256(a) });
    assert.deepEqual(byName['c.hwp']?.value, { name: 'c.hwp', length: 1500, sha: sha256(c) });
    // The program creates its X windows in order, so the main window has the lower id.
    assert.ok(Number(byName['a.docx'].window.id) < Number(byName['c.hwp'].window.id));
    // b.txt, between the two, is no document candidate: no window and no warning for it.
    assert.equal(windows(display).length, 2);
  });
});

test('a document that cannot be read is reported in a warning box', async () => {
  await withProgram({ scenario: '', files: {}, args: (folder) => [join(folder, 'gone.pdf')] },
                    async ({ display }) => {
    // The box, like the main window, carries the product name; it is the second such window.
    const boxes = await waitFor('the warning box beside the main window', () => {
      const seen = windows(display).filter((w) => w.title === plainTitle);
      return seen.length === 2 ? seen : null;
    });
    const sizes = boxes.map((w) => geometry(display, w.id)).map(({ width, height }) => `${width}x${height}`);
    assert.equal(sizes.filter((s) => s === '1440x900').length, 1);
  });
});

test('save as through the save dialog writes the chosen file and re-points the page\'s token', async () => {
  const original = documentBytes(2000, 4);
  const edited = Buffer.concat([original.subarray(0, 100), Buffer.from([7, 7, 7])]);
  const scenario = `
    vantorDesktop.onOpenFile(async (doc) => {
      const edited = new Uint8Array([...new Uint8Array(doc.bytes).subarray(0, 100), 7, 7, 7]);
      const as = await vantorDesktop.saveAs(edited, 'report.docx', doc.token, false);
      report('as', { ...as, token: as.token === doc.token ? 'same' : as.token });
      await step('later');
      report('later', await vantorDesktop.saveFile(as.token, new Uint8Array([5, 6, 7, 8]), as.name));
      await step('copy');
      report('copy', await vantorDesktop.saveAs(new Uint8Array([9]), 'a:b?.docx', as.token, true));
    });`;
  await withProgram({ scenario, files: { 'original.docx': original }, windowManager: true,
                      args: (folder) => [join(folder, 'original.docx')] },
                    async ({ display, install, folder }) => {
    let dialog = await waitForTitle(display, '다른 이름으로 저장');
    const out = join(install.root, 'out');
    mkdirSync(out);
    const target = join(out, 'final.docx');
    await acceptFileChooser(display, dialog.id, { path: target, save: true });
    // The page's token now names the new file: the answer hands back the same token.
    const { value: as } = await waitForResult(display, 'as');
    assert.deepEqual(as, { ok: true, name: 'final.docx', reason: '', token: 'same' });
    assert.deepEqual(readFileSync(target), edited);

    allowStep(install, 'later');
    const { value: later } = await waitForResult(display, 'later');
    assert.deepEqual(later, { ok: true, name: 'final.docx', reason: '', token: null });
    assert.deepEqual(readFileSync(target), Buffer.from([5, 6, 7, 8]));
    assert.deepEqual(readFileSync(join(folder, 'original.docx')), original);

    // Accepted as offered, the dialog saves in the folder of the token's file under the
    // suggested name made safe; a copy hands back no token.
    allowStep(install, 'copy');
    dialog = await waitForTitle(display, '다른 이름으로 저장');
    await acceptFileChooser(display, dialog.id, { save: true });
    const { value: copy } = await waitForResult(display, 'copy');
    assert.deepEqual(copy, { ok: true, name: 'a_b_.docx', reason: '', token: null });
    assert.deepEqual(readFileSync(join(out, 'a_b_.docx')), Buffer.from([9]));
    assert.deepEqual(readFileSync(target), Buffer.from([5, 6, 7, 8]));
  });
});

test('the single picker hands the chosen file to the page, and cancelling it hands over nothing', async () => {
  const picked = documentBytes(2500, 5);
  const scenario = `(async () => {
    report('cancelled', await vantorDesktop.pickFile());
    await step('unsupported');
    report('unsupported', await vantorDesktop.pickFile());
    await step('picked');
    const doc = await vantorDesktop.pickFile();
    report('picked', { ok: doc.ok, name: doc.name, length: doc.bytes.byteLength, sha: await sha256(doc.bytes),
                       token: /^[0-9a-f]{32}$/.test(doc.token) });
  })();`;
  await withProgram({ scenario, windowManager: true,
                      files: { 'picked.hwpx': picked, 'notes.txt': Buffer.from('notes') } },
                    async ({ display, install, folder }) => {
    const main = await waitForTitle(display, plainTitle);
    let dialog = await waitForDialog(display, main);
    key(display, dialog.id, ['Escape']);
    assert.deepEqual((await waitForResult(display, 'cancelled')).value, { ok: false, reason: 'cancelled' });
    await waitForWindowGone(display, dialog.id);  // the next dialog is a new window

    allowStep(install, 'unsupported');
    dialog = await waitForDialog(display, main);
    await acceptFileChooser(display, dialog.id, { path: join(folder, 'notes.txt') });
    assert.deepEqual((await waitForResult(display, 'unsupported')).value, { ok: false, reason: 'unsupported' });

    allowStep(install, 'picked');
    dialog = await waitForDialog(display, main);
    await acceptFileChooser(display, dialog.id, { path: join(folder, 'picked.hwpx') });
    const { value } = await waitForResult(display, 'picked');
    assert.deepEqual(value, { ok: true, name: 'picked.hwpx', length: 2500, sha: sha256(picked), token: true });
  });
});

test('print answers while the print dialog is still open', async () => {
  const scenario = `__vantorInvoke('shell_print', {}).then((answer) => report('print', answer));`;
  await withProgram({ scenario, files: {}, windowManager: true }, async ({ display }) => {
    const main = await waitForTitle(display, /^(RESULT:print:.*|반토르 오피스)$/);
    const dialog = await waitForDialog(display, main);
    // The page has its answer while the dialog is up; only then is the dialog closed.
    const { value } = await waitForResult(display, 'print');
    assert.deepEqual(value, { ok: true, reason: '' });
    assert.ok(windows(display).some((w) => w.id === dialog.id));
    key(display, dialog.id, ['Escape']);
    await waitForWindowGone(display, dialog.id);
  });
});

test('a document changed and truncated after the shell read it reaches the page as it was', async () => {
  const original = documentBytes(8 << 20, 6);
  // The page's first script holds its load (so the shell keeps the open message) until the
  // test has rewritten the file; a synchronous request lets it wait without returning.
  const scenario = `
    const until = Date.now() + 60000;
    while (Date.now() < until) {
      const request = new XMLHttpRequest();
      request.open('GET', 'step-changed.txt?' + Date.now(), false);
      try { request.send(); } catch {}
      if (request.status === 200) break;
      const pause = Date.now() + 50;
      while (Date.now() < pause) {}
    }
    vantorDesktop.onOpenFile(async (doc) => {
      report('open', { length: doc.bytes.byteLength, sha: await sha256(doc.bytes) });
    });`;
  await withProgram({ scenario, files: { 'report.docx': original },
                      args: (folder) => [join(folder, 'report.docx')] },
                    async ({ display, install, folder }) => {
    // The shell titles the window after the document once it has read it.
    await waitForTitle(display, /^report\.docx/, 60000);
    const path = join(folder, 'report.docx');
    truncateSync(path, 0);
    writeFileSync(path, Buffer.from('changed after the open'));
    allowStep(install, 'changed');
    const { value } = await waitForResult(display, 'open', 90000);
    assert.deepEqual(value, { length: original.length, sha: sha256(original) });
  });
});
