// The hand-over from the previous edition in the real Windows program under Wine, its page
// played by the test through the stand-in runtime as the import script would: the export in
// the roaming application data is offered to the first page that asks, its bodies come as
// raw bytes through one-time tickets, and the page's verdict is recorded; a success puts the
// export aside and tells the page that comes back what is new, a failure leaves it for a
// later start, at most three starts in all.
import { test } from 'node:test';
import { createHash } from 'node:crypto';
import assert from 'node:assert/strict';
import { closeSync, existsSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync,
         rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { startWithStandIn, windowsPath } from './standin.mjs';
import { closeQuestions, origin, pushedMessages, scriptedPage } from './page.mjs';
import { profile, runWindowsProgram } from './wine.mjs';

const program = process.env.VANTOR_WINDOWS_BINARY;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function places() {
  const roaming = join(profile(), 'AppData', 'Roaming');
  return {
    exportFolder: join(roaming, 'Vantor', 'migration', 'electron-export'),
    state: join(roaming, 'kr.vantor.office', 'migration-state.json'),
  };
}

const longName = `${'a'.repeat(60)}.bin`;  // 64 bytes: the longest name there may be

// The bodies the page may take: bytes no text conversion survives.
const bodies = {
  'recent-1.bin': Buffer.from([0, 1, 2, 255]),
  'draft-1.bin': Buffer.from('초안 1 본문 \u0000\u00ff', 'utf8'),
  'draft-2.bin': Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf, 0x0d, 0x0a, 0x1a]), Buffer.alloc(70000, 0x80)]),
  '.bin': Buffer.from('the shortest name'),
  [longName]: Buffer.from('the longest name'),
};

// What the previous edition leaves behind, plus bodies the shell must refuse: one over the
// 300 MiB limit (sparse, so it costs the disk nothing) and a folder where a body should be.
function writeExport(folder) {
  const blobs = join(folder, 'blobs');
  mkdirSync(blobs, { recursive: true });
  for (const [name, bytes] of Object.entries(bodies)) writeFileSync(join(blobs, name), bytes);
  const huge = openSync(join(blobs, 'huge.bin'), 'w');
  ftruncateSync(huge, 300 * 1024 * 1024 + 1);
  closeSync(huge);
  mkdirSync(join(blobs, 'folder.bin'));
  const manifest = {
    format: 'vantor-office-migration',
    version: 1,
    electronVersion: '1.9.0',
    exportedBy: '반토르 오피스 1.9.0',
    recent: [
      { item: { id: 'r1', name: '보고서.hwp' }, blob: 'recent-1.bin' },
      { item: { id: 'r2', name: 'plan.pdf' }, blob: null },
    ],
    drafts: [
      { meta: { id: 'd1', title: '초안 1' }, blob: 'draft-1.bin' },
      { meta: { id: 'd2', title: '초안 2' }, blob: 'draft-2.bin' },
      { meta: { id: 'd3', title: '큰 초안' }, blob: 'huge.bin' },
    ],
    settings: { 'vantor-office.theme': 'dark' },
  };
  // As the exporter writes it, indented: the page must get these very bytes.
  const text = `${JSON.stringify(manifest, null, 2)}\n`;
  writeFileSync(join(folder, 'manifest.json'), text);
  return text;
}

function cleanUp() {
  const { exportFolder, state } = places();
  rmSync(dirname(dirname(exportFolder)), { recursive: true, force: true });
  rmSync(state, { force: true });
}

async function withProgram(args, body) {
  const folder = mkdtempSync(join(tmpdir(), 'vantor-migration-'));
  const run = await startWithStandIn(program, args(folder), { limitMs: 240000 });
  try {
    await body({ run, folder, page: scriptedPage(run) });
  } finally {
    await run.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}

const loaded = (run, view, after = 0) => run.waitFor((event) => event.event === 'navigation' &&
  event.view === view && event.success, { after });

// Closes the main window as a user would, agreeing to every close question, and waits for
// the program to end.
async function closeProgram(run, page) {
  await run.closeWindow(1);
  let answered = 0;
  let ended = false;
  run.exited.then(() => { ended = true; });
  while (!ended) {
    const questions = closeQuestions(run, 1);
    for (const id of questions.slice(answered)) {
      await page.invoke(1, 'shell_close_ack', { id });
      await page.invoke(1, 'shell_close_answer', { id, ok: true });
    }
    answered = questions.length;
    await sleep(100);
  }
  assert.equal(await run.exited, 0);
}

async function until(what, check, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`not within ${timeoutMs} ms: ${what}`);
    await sleep(100);
  }
}

// A byte answer: whole when small, else as the stand-in reports a big body (size, digest).
function assertBytes(answer, bytes, what) {
  assert.ok(answer.bytes !== undefined, `${what}: ${JSON.stringify(answer)}`);
  if (Buffer.isBuffer(answer.bytes)) {
    assert.ok(answer.bytes.equals(bytes), what);
  } else {
    assert.deepEqual(answer.bytes, { size: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') }, what);
  }
}

const readState = () => (existsSync(places().state) ? readFileSync(places().state, 'utf8') : null);

test('the export goes to the first page that asks, body by body, and is put aside once that page reports success',
  { timeout: 300000 }, async (t) => {
    cleanUp();
    t.after(cleanUp);
    const { exportFolder } = places();
    const manifestText = writeExport(exportFolder);

    await withProgram((folder) => {
      writeFileSync(join(folder, 'first.docx'), 'first');
      return [windowsPath(join(folder, 'first.docx')), '--no-update-check'];
    }, async ({ run, folder, page }) => {
      await loaded(run, 1);
      // The start counted itself as an attempt before any page asked.
      assert.equal(readState(), '{"attempts":1}\n');
      // The page asks only after its first load: its document is not held back.
      await run.waitFor(() => pushedMessages(run, 1, 'open').length === 1);
      const [{ payload: first }] = pushedMessages(run, 1, 'open');
      assert.equal(first.name, 'first.docx');
      await page.invoke(1, 'shell_doc_state', { hasDoc: true, name: first.name, token: first.token });

      const manifest = await page.invoke(1, 'shell_migration_manifest');
      assert.equal(manifest.json, manifestText);
      assert.equal((await page.invoke(1, 'shell_migration_manifest')).json, manifestText, 'the owner may ask again');

      // A second window (a later launch's document, while the first holds one) is not the
      // owner: it gets nothing.
      writeFileSync(join(folder, 'second.pdf'), 'second');
      const later = await runWindowsProgram(program, [windowsPath(join(folder, 'second.pdf'))]);
      assert.equal(later.status, 0, later.stderr);
      await loaded(run, 2);
      assert.equal((await page.invoke(2, 'shell_migration_manifest')).json, null);
      assert.equal((await page.invoke(2, 'shell_migration_blob', { name: 'recent-1.bin' })).error, 'origin');
      await page.invoke(2, 'shell_migration_done', { ok: true });
      assert.equal(readState(), '{"attempts":1}\n');

      // The owner takes every body it may, byte for byte, and is refused the others.
      for (const [name, bytes] of Object.entries(bodies))
        assertBytes(await page.invoke(1, 'shell_migration_blob', { name }), bytes, name);
      for (const [name, code] of [
        ['huge.bin', 'size'],
        ['folder.bin', 'size'],
        ['gone.bin', 'none'],
        ['x..y.bin', 'name'],
        ['a b.bin', 'name'],
        [`a${longName}`, 'name'],
        ['..\\manifest.json', 'name'],
        ['recent-1.BIN', 'name'],
      ]) {
        assert.equal((await page.invoke(1, 'shell_migration_blob', { name })).error, code, name);
      }

      const before = run.events.length;
      await page.invoke(1, 'shell_migration_done', { ok: true });
      await until('the hand-over to be recorded', () => readState()?.includes('"done":true'), 30000);
      assert.equal(readState(), '{"attempts":1,"done":true,"electronVersion":"1.9.0","from":"electron"}\n');
      // Set aside under another name, without the bodies the page received; the ones it could
      // not take stay, as they may be the only copy of someone's work.
      await until('the export to be set aside', () => !existsSync(exportFolder), 10000);
      const imported = `${exportFolder}.imported`;
      assert.equal(readFileSync(join(imported, 'manifest.json'), 'utf8'), manifestText);
      assert.deepEqual(readdirSync(join(imported, 'blobs')).sort(), ['folder.bin', 'huge.bin']);
      assert.equal(statSync(join(imported, 'blobs', 'huge.bin')).size, 300 * 1024 * 1024 + 1);

      // The page reloads with the data and hears what is new since the previous edition;
      // nothing is offered any more.
      assert.deepEqual(pushedMessages(run, 1, 'whatsnew'), []);
      await run.navigate(1, `${origin}/index.html`);
      await loaded(run, 1, before);
      await run.waitFor(() => pushedMessages(run, 1, 'whatsnew').length > 0);
      assert.deepEqual(pushedMessages(run, 1, 'whatsnew').map((message) => message.payload), [{ since: '1.9.0' }]);
      assert.deepEqual(pushedMessages(run, 2, 'whatsnew'), []);
      assert.equal((await page.invoke(1, 'shell_migration_manifest')).json, null);
      assert.equal((await page.invoke(1, 'shell_migration_blob', { name: 'huge.bin' })).error, 'none');
    });

    // A later start looks at nothing: the record says done.
    await withProgram(() => ['--no-update-check'], async ({ run, page }) => {
      await loaded(run, 1);
      assert.equal((await page.invoke(1, 'shell_migration_manifest')).json, null);
      assert.deepEqual(pushedMessages(run, 1, 'whatsnew'), []);
      await closeProgram(run, page);
    });
    assert.equal(readState(), '{"attempts":1,"done":true,"electronVersion":"1.9.0","from":"electron"}\n');
  });

test('a page that reports failure leaves the export in place, and a valid export is offered at three starts at most',
  { timeout: 300000 }, async (t) => {
    cleanUp();
    t.after(cleanUp);
    const { exportFolder, state } = places();
    const manifestText = writeExport(exportFolder);
    // Two starts offered it already; members the shell does not know stay.
    mkdirSync(dirname(state), { recursive: true });
    writeFileSync(state, '{"note":"kept","attempts":2}');

    await withProgram(() => ['--no-update-check'], async ({ run, page }) => {
      await loaded(run, 1);
      assert.equal((await page.invoke(1, 'shell_migration_manifest')).json, manifestText);
      assertBytes(await page.invoke(1, 'shell_migration_blob', { name: 'draft-1.bin' }), bodies['draft-1.bin']);
      await page.invoke(1, 'shell_migration_done', { ok: false });
      // Nothing is pending any more in this run.
      assert.equal((await page.invoke(1, 'shell_migration_blob', { name: 'draft-1.bin' })).error, 'none');
      await closeProgram(run, page);
    });
    assert.equal(readState(), '{"attempts":3,"note":"kept"}\n');
    assert.deepEqual(readdirSync(join(exportFolder, 'blobs')).sort(),
      [...Object.keys(bodies), 'folder.bin', 'huge.bin'].sort());

    await withProgram(() => ['--no-update-check'], async ({ run, page }) => {
      await loaded(run, 1);
      assert.equal((await page.invoke(1, 'shell_migration_manifest')).json, null);
      await closeProgram(run, page);
    });
    assert.equal(readState(), '{"attempts":3,"note":"kept"}\n');
    assert.equal(readFileSync(join(exportFolder, 'manifest.json'), 'utf8'), manifestText);
  });
