// The hand-over from the previous edition in the real program: its export is imported
// into the real page storage of WebKitGTK, the page reloads with the data, the data is
// still there after a restart (even one forced by SIGKILL the moment the page reported
// success), the export is put aside, and a document named on the command line waits
// for the import.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { closeSync, existsSync, ftruncateSync, mkdirSync, openSync, readdirSync, readFileSync, statSync,
         symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDisplay, prepareInstall, launch, waitFor, waitForResult, pageHelpers } from './harness.mjs';

// What the previous edition leaves behind: three drafts (bodies that no text
// conversion survives), a fourth whose body is over the 300 MiB limit, two recent
// documents, one of them with a body, one recent entry whose body is a link out of the
// export, and settings.
function writeExport(install) {
  const folder = join(install.env.XDG_CONFIG_HOME, 'Vantor', 'migration', 'electron-export');
  const blobs = join(folder, 'blobs');
  mkdirSync(blobs, { recursive: true });
  const secret = join(install.root, 'secret.txt');
  writeFileSync(secret, 'not for the page');
  symlinkSync(secret, join(blobs, 'evil.bin'));
  writeFileSync(join(blobs, 'recent-1.bin'), Buffer.from([0, 1, 2, 255]));
  const drafts = [];
  for (let i = 1; i <= 3; i++) {
    writeFileSync(join(blobs, `draft-${i}.bin`), Buffer.from(`draft ${i} 본문 \u0000\u00ff`, 'utf8'));
    drafts.push({ meta: { id: `d${i}`, title: `초안 ${i}` }, blob: `draft-${i}.bin` });
  }
  // Sparse: over the limit without costing the disk anything.
  const huge = openSync(join(blobs, 'huge.bin'), 'w');
  ftruncateSync(huge, 300 * 1024 * 1024 + 1);
  closeSync(huge);
  drafts.push({ meta: { id: 'd4', title: '큰 초안' }, blob: 'huge.bin' });
  const manifest = {
    format: 'vantor-office-migration',
    version: 1,
    electronVersion: '1.9.0',
    recent: [
      { item: { id: 'r1', name: '보고서.hwp' }, blob: 'recent-1.bin' },
      { item: { id: 'r2', name: 'plan.pdf' }, blob: null },
      { item: { id: 'r3', name: 'evil.pdf' }, blob: 'evil.bin' },
    ],
    drafts,
    settings: { 'vantor-office.theme': 'dark', 'other.key': 'x' },
  };
  writeFileSync(join(folder, 'manifest.json'), JSON.stringify(manifest));
  return folder;
}

// Each load reports what the page storage holds, which documents reached the page at
// which load, and the what's-new notice.
const scenario = pageHelpers + `
  const load = Number(sessionStorage.getItem('load') || 0) + 1;
  sessionStorage.setItem('load', String(load));
  const opened = JSON.parse(sessionStorage.getItem('opened') || '[]');
  let since = null;
  vantorDesktop.onWhatsNew((notice) => { since = notice.since; show(); });
  vantorDesktop.onOpenFile((doc) => {
    opened.push(load + ':' + doc.name + ':' + doc.bytes.byteLength);
    sessionStorage.setItem('opened', JSON.stringify(opened));
    show();
  });
  function openDb(name) {
    return new Promise((resolve, reject) => {
      // Only look: a page that created the database empty while the import is still
      // running would make the import fail.
      const request = indexedDB.open(name);
      request.onupgradeneeded = () => request.transaction.abort();
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => resolve(null);
    });
  }
  function entries(db, store) {
    return new Promise((resolve) => {
      if (!db || !db.objectStoreNames.contains(store)) return resolve([]);
      const tx = db.transaction([store], 'readonly');
      const keys = tx.objectStore(store).getAllKeys();
      const values = tx.objectStore(store).getAll();
      tx.oncomplete = () => resolve(keys.result.map((k, i) => [k, values.result[i]]));
    });
  }
  const text = (buffer) => new TextDecoder().decode(buffer);
  async function show() {
    const recentDb = await openDb('vantor-office-recent');
    const draftDb = await openDb('vantor-office');
    const items = await entries(recentDb, 'items');
    const recentFiles = await entries(recentDb, 'files');
    const meta = await entries(draftDb, 'meta');
    const draftFiles = await entries(draftDb, 'files');
    recentDb?.close();
    draftDb?.close();
    // Window titles are cut at 200 characters: short names, and the drafts (titles and
    // bodies) as a digest.
    const titles = new Map(meta.map(([id, m]) => [id, m.title]));
    const drafts = draftFiles.map(([id, body]) => id + ':' + titles.get(id) + ':' + text(body)).join('|');
    report('state', {
      l: load,
      r: items.map(([id, item]) => id + ':' + Number(item.hasBytes)).join(','),
      b: recentFiles.map(([id, body]) => id + ':' + Array.from(new Uint8Array(body)).join(' ')).join(','),
      d: (await sha256(new TextEncoder().encode(drafts))).slice(0, 16),
      th: localStorage.getItem('vantor-office.theme'),
      o: localStorage.getItem('other.key'),
      op: opened,
      s: since,
    });
  }
  show();
`;

const draftsDigest = createHash('sha256')
  .update([1, 2, 3].map((i) => `d${i}:초안 ${i}:draft ${i} 본문 \u0000\u00ff`).join('|'))
  .digest('hex').slice(0, 16);

function checkImported(state) {
  assert.equal(state.r, 'r1:1,r2:0,r3:0');  // r3's body is a link out of the export
  assert.equal(state.b, 'r1:0 1 2 255');
  assert.equal(state.d, draftsDigest);
  assert.equal(state.th, 'dark');
  assert.equal(state.o, null);
}

function stateFile(install) {
  try {
    return readFileSync(join(install.env.XDG_CONFIG_HOME, 'kr.vantor.office', 'migration-state.json'), 'utf8');
  } catch {
    return '';
  }
}

test('the export is imported once into the page storage, and a document from the command line waits for it',
     { timeout: 240000 }, async () => {
  const x = await startDisplay();
  const install = prepareInstall({ scenario });
  const exportFolder = writeExport(install);
  const docs = join(install.root, 'docs');
  mkdirSync(docs);
  writeFileSync(join(docs, 'a.docx'), 'document bytes');
  let run = launch(install, x.display, [join(docs, 'a.docx')]);
  try {
    // The import runs at the first load and reloads the page; the document arrives in
    // the page that comes back with the data, never in the one before it.
    const { value } = await waitFor('the reloaded page with the document', async () => {
      const { value: state } = await waitForResult(x.display, 'state', 60000);
      return state.l >= 2 && state.op.length === 1 && state.s !== null ? { value: state } : null;
    }, 90000);
    checkImported(value);
    assert.deepEqual(value.op, ['2:a.docx:14']);
    assert.equal(value.s, '1.9.0');

    // Recorded a few seconds later, once the page storage has surely reached the disk.
    await waitFor('the hand-over to be recorded', () => stateFile(install).includes('"done":true'), 30000);
    assert.equal(stateFile(install),
                 '{"attempts":1,"done":true,"electronVersion":"1.9.0","from":"electron"}\n');
    // The export is set aside right after the record, so a lost record cannot bring it back.
    await waitFor('the export to be set aside', () => !existsSync(exportFolder), 10000);
    assert.equal(existsSync(exportFolder + '.imported/manifest.json'), true);
    // The bodies the page received are gone; the draft the page could not take keeps its
    // only copy (and the link the shell refused stays as it was).
    assert.deepEqual(readdirSync(exportFolder + '.imported/blobs').sort(), ['evil.bin', 'huge.bin']);
    assert.equal(statSync(exportFolder + '.imported/blobs/huge.bin').size, 300 * 1024 * 1024 + 1);
    await run.stop();

    // A restart offers nothing more, and the page still has everything.
    run = launch(install, x.display);
    const { value: after } = await waitFor('the page after a restart', async () => {
      const { value: state } = await waitForResult(x.display, 'state');
      return state.l === 1 ? { value: state } : null;
    }, 60000);
    checkImported(after);
    assert.deepEqual(after.op, []);
    assert.equal(after.s, null);
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});

test('nothing is lost when the program is killed the moment the page reported success', { timeout: 240000 }, async () => {
  const x = await startDisplay();
  const install = prepareInstall({ scenario });
  const exportFolder = writeExport(install);
  let run = launch(install, x.display);
  try {
    // The page reloads right after it told the shell the import succeeded.
    await waitFor('the reloaded page', async () => (await waitForResult(x.display, 'state', 60000)).value.l >= 2,
                  60000, 20);
    // The program and every process it started, WebKit's storage process included.
    process.kill(-run.child.pid, 'SIGKILL');
    await run.exited;
    assert.equal(existsSync(join(exportFolder, 'blobs', 'draft-1.bin')), true);

    // Whatever the web view had not written yet is imported again; nothing is doubled.
    run = launch(install, x.display);
    const { value } = await waitFor('the page with everything', async () => {
      const { value: state } = await waitForResult(x.display, 'state', 60000);
      return state.th === 'dark' && state.d === draftsDigest ? { value: state } : null;
    }, 60000);
    checkImported(value);
    await waitFor('the hand-over to be recorded', () => stateFile(install).includes('"done":true'), 30000);
    await waitFor('the export to be set aside', () => !existsSync(exportFolder), 10000);
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});
