// A save whose bytes are still on their way from the page's buffer into the temporary file
// when the page's process dies or the page reloads: the document on disk stays wholly old or
// wholly new, no temporary file is left, and the program carries on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, readlinkSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDisplay, prepareInstall, launch, waitForResult, waitForTitle, waitFor, allowStep, webProcesses,
         acceptFileChooser, pageHelpers } from './harness.mjs';

// Large enough that writing it takes a while even on a fast disk.
const kSize = 192 << 20;
const kFill = 0x5a;

const temporaryFiles = (folder) => readdirSync(folder).filter((name) => name.endsWith('.tmp'));

// The target is either the document as it was or every byte of the page's new one.
function assertWhollyOldOrNew(path, old) {
  const now = readFileSync(path);
  if (now.equals(old)) return 'old';
  assert.equal(now.length, kSize, 'a new document has every byte');
  assert.ok(now.every((b) => b === kFill), 'a new document has the page\'s bytes');
  return 'new';
}

async function withDocument(scenario, body, { windowManager = false } = {}) {
  const x = await startDisplay({ windowManager });
  const install = prepareInstall({ scenario: pageHelpers + scenario });
  const folder = join(install.root, 'docs');
  mkdirSync(folder);
  const old = Buffer.from('the document as it was');
  const target = join(folder, 'report.docx');
  writeFileSync(target, old);
  const run = launch(install, x.display, [target]);
  try {
    await body({ display: x.display, install, folder, target, old, run });
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
}

// The moment the shell has made the file the page's process starts writing into: a file in the
// folder that has no name yet, which the program holds open (or, on a file system without such
// files, the hidden temporary file). Gives a path that reaches it.
async function waitForTemporaryFile(folder, programPid) {
  return waitFor('the save\'s temporary file', () => {
    for (const fd of readdirSync(`/proc/${programPid}/fd`)) {
      let path = '';
      try { path = readlinkSync(`/proc/${programPid}/fd/${fd}`); } catch { continue; }
      if (path.startsWith(`${folder}/`) && path.endsWith(' (deleted)')) return `/proc/${programPid}/fd/${fd}`;
    }
    const [name] = temporaryFiles(folder);
    return name ? join(folder, name) : null;
  }, 60000, 5);
}

test('a web process killed while it writes a save leaves the document whole and no temporary file', async (t) => {
  const scenario = `
    vantorDesktop.onOpenFile(async (doc) => {
      const bytes = new Uint8Array(${kSize}).fill(${kFill});
      report('ready', true);
      await step('save');
      vantorDesktop.saveFile(doc.token, bytes, doc.name);
    });`;
  await withDocument(scenario, async ({ display, install, folder, target, old, run }) => {
    await waitForResult(display, 'ready', 60000);
    // Found before the save starts, so the kill follows the temporary file's appearance closely.
    const victims = webProcesses(run.programPid());
    assert.ok(victims.length > 0, 'the page has a web process');
    allowStep(install, 'save');
    const temporary = await waitForTemporaryFile(folder, run.programPid());
    for (const pid of victims) {
      try { process.kill(pid, 'SIGKILL'); } catch {}
    }
    let writtenAtKill = null;
    try { writtenAtKill = statSync(temporary).size; } catch {}

    await waitFor('no temporary file', () => temporaryFiles(folder).length === 0, 30000);
    const outcome = assertWhollyOldOrNew(target, old);
    // Killed part way, the save cannot have completed.
    if (writtenAtKill !== null && writtenAtKill > 0 && writtenAtKill < kSize) assert.equal(outcome, 'old');
    t.diagnostic(`killed with ${writtenAtKill} of ${kSize} bytes written; the target is ${outcome}`);
    assert.equal(run.child.exitCode, null, 'the program lives on');
    assert.ok(run.programPid(), 'the program lives on');
  });
});

// The page reloads while the save dialog is open: by the time the shell has made the file and
// asks for the bytes, the document that had them is gone.
test('a page that reloads before its bytes are written leaves no file and can save again', async () => {
  const scenario = `
    if (location.hash.startsWith('#token=')) {
      const token = location.hash.slice('#token='.length);
      report('reloaded', true);
      step('again').then(() => vantorDesktop.saveFile(token, new Uint8Array([1, 2, 3]), 'report.docx'))
        .then((answer) => report('after', answer));
    } else {
      vantorDesktop.onOpenFile(async (doc) => {
        history.replaceState(null, '', '#token=' + doc.token);
        vantorDesktop.saveAs(new Uint8Array(${kSize}).fill(${kFill}), 'copy.docx', doc.token, false);
        location.reload();
      });
    }`;
  await withDocument(scenario, async ({ display, install, folder, target, old }) => {
    const dialog = await waitForTitle(display, '다른 이름으로 저장');
    await waitForResult(display, 'reloaded', 60000);
    const chosen = join(folder, 'copy.docx');
    await acceptFileChooser(display, dialog.id, { path: chosen, save: true });
    await waitFor('no temporary file', () => temporaryFiles(folder).length === 0, 30000);
    assert.deepEqual(readdirSync(folder), ['report.docx'], 'the chosen file is not made');
    assert.deepEqual(readFileSync(target), old);
    // The reloaded page saves three bytes: the road is free again, nothing is stuck.
    allowStep(install, 'again');
    const { value } = await waitForResult(display, 'after', 60000);
    assert.deepEqual(value, { ok: true, name: 'report.docx', reason: '', token: null });
    assert.deepEqual(readFileSync(target), Buffer.from([1, 2, 3]));
    assert.deepEqual(temporaryFiles(folder), []);
  }, { windowManager: true });
});
