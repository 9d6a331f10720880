// A window whose web process dies (here: SIGKILL, as the kernel's out-of-memory killer or a
// crash would end it) shows the site again, with the document it showed reopened from disk
// in its last saved state and a notice saying so; a page that keeps dying is given up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDisplay, prepareInstall, launch, waitFor, waitForTitle, windows, pageHelpers, webProcesses,
         plainTitle } from './harness.mjs';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const reopenedNotice =
  '페이지가 예기치 않게 멈춰서 다시 표시했습니다. 문서는 마지막으로 저장한 상태로 다시 열었습니다.';
const failedTitle = `페이지를 표시할 수 없습니다 - ${plainTitle}`;


// The page: opens the document, saves a changed version, then changes it again in memory
// only. Every page load counts itself, so a report names the page generation it came from.
const scenario = `
  const load = Number(localStorage.getItem('loads') || 0) + 1;
  localStorage.setItem('loads', String(load));
  const noticeText = () => document.querySelector('#vantor-shell-notice span')?.textContent ?? null;
  vantorDesktop.onOpenFile(async (doc) => {
    const sha = await sha256(doc.bytes);
    if (doc.bytes.byteLength === 2000) {
      const saved = new Uint8Array(2500).fill(7);
      const answer = await vantorDesktop.saveFile(doc.token, saved, doc.name);
      window.unsaved = new Uint8Array(3000).fill(9);  // edits the crash will take away
      report('page', { load, sha, saved: answer.ok, notice: noticeText() });
      return;
    }
    for (let i = 0; i < 50 && noticeText() === null; i++) await new Promise((r) => setTimeout(r, 100));
    report('page', { load, name: doc.name, length: doc.bytes.byteLength, sha, notice: noticeText() });
  });`;

async function waitForPage(display, load) {
  const prefix = 'RESULT:page:';
  const window = await waitFor(`page load ${load}`, () => windows(display).find((w) => {
    if (!w.title.startsWith(prefix)) return false;
    return JSON.parse(w.title.slice(prefix.length, w.title.length - ` - ${plainTitle}`.length)).load === load;
  }), 30000);
  return JSON.parse(window.title.slice(prefix.length, window.title.length - ` - ${plainTitle}`.length));
}

test('a killed page comes back with its document as last saved; a third kill in a minute gives up', async () => {
  const x = await startDisplay();
  const install = prepareInstall({ scenario: pageHelpers + scenario });
  const folder = join(install.root, 'docs');
  mkdirSync(folder);
  const path = join(folder, 'report.docx');
  writeFileSync(path, Buffer.alloc(2000, 1));
  const run = launch(install, x.display, [path]);
  try {
    const first = await waitForPage(x.display, 1);
    assert.deepEqual(first, { load: 1, sha: sha256(Buffer.alloc(2000, 1)), saved: true, notice: null });
    const saved = Buffer.alloc(2500, 7);
    assert.deepEqual(readFileSync(path), saved);

    const kill = async () => {
      const victims = await waitFor('a web process', () => {
        const found = webProcesses(run.programPid());
        return found.length > 0 ? found : null;
      });
      for (const pid of victims) process.kill(pid, 'SIGKILL');
      return victims;
    };

    // Twice the page comes back, each time with the saved bytes, not the unsaved edits.
    for (const load of [2, 3]) {
      const killed = await kill();
      const page = await waitForPage(x.display, load);
      assert.deepEqual(page, { load, name: 'report.docx', length: 2500, sha: sha256(saved),
                               notice: reopenedNotice });
      assert.ok(!webProcesses(run.programPid()).some((pid) => killed.includes(pid)));
    }

    // The third end within the minute: the window stays, with the error instead of a page.
    await kill();
    await waitForTitle(x.display, failedTitle, 15000);
    await sleep(2000);
    assert.deepEqual(webProcesses(run.programPid()), [], 'no page was started again');
    assert.equal(run.child.exitCode, null, 'the program is still running');
    assert.deepEqual(readFileSync(path), saved, 'the document on disk is untouched');
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});
