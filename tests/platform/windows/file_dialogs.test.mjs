// The file dialogs on a real (virtual) display under Wine, answered as a user would: typing
// names (Korean ones too), Enter, Escape, and the question before a file is replaced. Each
// dialog is asked for from a worker thread on behalf of the probe's window, whose loop must
// keep running (its title counts timer ticks) while the window itself is disabled.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';
import { profile, runWindowsProgram } from '../../e2e/windows/wine.mjs';

const run = promisify(execFile);
const probe = process.env.VANTOR_FILE_DIALOG_PROBE;
// tools/with-wine.sh gives the run its display; the prefix's desktop lives on it.
const env = { DISPLAY: process.env.DISPLAY };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const xdo = async (...args) =>
  (await run('xdotool', args, { env: { ...process.env, ...env } })).stdout.trim();

// A folder of the test's own in the Windows user's profile, as a Linux and a Windows path.
function fixtureFolder(files) {
  const linux = mkdtempSync(join(profile(), 'dialogs-'));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(linux, name), text);
  return { linux, windows: `C:\\users\\${basename(profile())}\\${basename(linux)}` };
}

// The ids of the windows whose whole title is `title`, waiting until there is one that is
// not among `known` (a question box may carry its dialog's title).
async function newWindow(title, known = []) {
  const pattern = `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
  for (let attempt = 0; attempt < 300; attempt += 1) {
    const found = await xdo('search', '--name', pattern).catch(() => '');
    const fresh = found.split('\n').filter((id) => id && !known.includes(id));
    if (fresh.length > 0) return fresh[0];
    await sleep(100);
  }
  throw new Error(`no window titled ${title} appeared`);
}

async function ownerTitle() {
  const id = await xdo('search', '--name', '^vantor probe owner');
  return xdo('getwindowname', id.split('\n')[0]);
}

// What the user does, step by step, on the window in front.
async function act(window, steps) {
  await xdo('windowfocus', '--sync', window);
  for (const step of steps) {
    if (step.type !== undefined) await xdo('type', '--delay', '30', step.type);
    if (step.key !== undefined) await xdo('key', step.key);
    await sleep(300);
  }
}

// Starts the probe, waits for the dialog titled `title`, lets `user` answer it, and returns
// the paths the shell got back.
async function dialog(args, title, user) {
  const shown = runWindowsProgram(probe, args, { env, limitMs: 90000 });
  const window = await newWindow(title);
  // The owner's loop runs on while the dialog is up, and the owner takes no input.
  const before = await ownerTitle();
  await sleep(600);
  const later = await ownerTitle();
  const tick = (text) => Number(text.split(' ')[3]);
  assert.ok(tick(later) > tick(before), `the owner's timer ran on: ${before} -> ${later}`);
  assert.match(later, / disabled$/);
  await user(window);
  const result = await shown;
  assert.equal(result.status, 0, result.stderr);
  const lines = result.stdout.split(/\r?\n/).filter(Boolean);
  assert.equal(lines.pop(), 'owner-enabled 1', 'the owner is enabled again afterwards');
  return lines;
}

const documents = { '보고서.docx': 'report', 'a.docx': 'a', '표.pdf': 'table', 'b.txt': 'b' };

test('the document picker gives the file the user typed, a Korean name intact', async () => {
  const folder = fixtureFolder(documents);
  const lines = await dialog(['open'], 'Open', (window) =>
    act(window, [{ type: `${folder.windows}\\보고서.docx` }, { key: 'Return' }]));
  assert.deepEqual(lines, [`path ${folder.windows}\\보고서.docx`]);
});

test('the multiple picker gives every file chosen', async () => {
  const folder = fixtureFolder(documents);
  const lines = await dialog(['open-multiple'], 'Open', (window) =>
    act(window, [
      { type: folder.windows }, { key: 'Return' },
      { type: '"a.docx" "표.pdf"' }, { key: 'Return' },
    ]));
  assert.deepEqual(lines.sort(), [`path ${folder.windows}\\a.docx`, `path ${folder.windows}\\표.pdf`]);
});

test('a name that does not exist cannot be opened; Escape then gives nothing', async () => {
  const folder = fixtureFolder(documents);
  const lines = await dialog(['open'], 'Open', async (window) => {
    await act(window, [{ type: `${folder.windows}\\없음.docx` }, { key: 'Return' }]);
    // The dialog says so in a box of its own and stays.
    const notice = await newWindow('Open', [window]);
    await act(notice, [{ key: 'Return' }]);
    await act(window, [{ key: 'Escape' }]);
  });
  assert.deepEqual(lines, ['none']);
});

test('save as opens in the start folder with the proposed name and title', async () => {
  const folder = fixtureFolder(documents);
  const title = '다른 이름으로 저장';
  const lines = await dialog(['save', title, folder.windows, '새 문서.docx', 'docx'], title,
    (window) => act(window, [{ key: 'Return' }]));
  assert.deepEqual(lines, [`path ${folder.windows}\\새 문서.docx`]);
});

test('a name typed without extension gets the filter\'s', async () => {
  const folder = fixtureFolder(documents);
  const title = '다른 이름으로 저장';
  const lines = await dialog(['save', title, folder.windows, '새 문서.docx', 'docx'], title,
    (window) => act(window, [{ key: 'ctrl+a' }, { type: '메모' }, { key: 'Return' }]));
  assert.deepEqual(lines, [`path ${folder.windows}\\메모.docx`]);
});

test('replacing a file is asked first: No keeps the dialog, Yes takes the file', async () => {
  const folder = fixtureFolder(documents);
  const title = '다른 이름으로 저장';
  const lines = await dialog(['save', title, folder.windows, '보고서.docx', 'docx'], title,
    async (window) => {
      await act(window, [{ key: 'Return' }]);
      const refused = await newWindow(title, [window]);
      await act(refused, [{ key: 'n' }]);
      await act(window, [{ key: 'Return' }]);
      const accepted = await newWindow(title, [window]);
      await act(accepted, [{ key: 'y' }]);
    });
  assert.deepEqual(lines, [`path ${folder.windows}\\보고서.docx`]);
  // Choosing is not writing: the file stays as it was until the shell saves.
  assert.equal(readFileSync(join(folder.linux, '보고서.docx'), 'utf8'), 'report');
});

test('Escape cancels save as', async () => {
  const folder = fixtureFolder(documents);
  const title = '다른 이름으로 저장';
  const lines = await dialog(['save', title, folder.windows, '보고서.docx', 'docx'], title,
    (window) => act(window, [{ key: 'Escape' }]));
  assert.deepEqual(lines, ['none']);
});

test('the download prompt proposes the name under the system\'s own title', async () => {
  const lines = await dialog(['download', '월간 보고서.pdf'], 'Save As',
    (window) => act(window, [{ key: 'Return' }]));
  assert.equal(lines.length, 1);
  assert.match(lines[0], /^path [A-Z]:\\.*\\월간 보고서\.pdf$/);
});

test('nothing is shown when asked on the UI thread or for a window that is gone', async () => {
  for (const kind of ['on-ui-thread', 'owner-gone']) {
    const result = await runWindowsProgram(probe, [kind], { env, limitMs: 30000 });
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(result.stdout.split(/\r?\n/).filter(Boolean), ['none', 'owner-enabled 1'],
      kind);
  }
});
