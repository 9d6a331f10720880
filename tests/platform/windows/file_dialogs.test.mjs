// The file dialogs on a real (virtual) display under Wine, answered as a user would: typing
// names (Korean ones too), Enter, Escape, and the question before a file is replaced. Each
// dialog is asked for from a worker thread on behalf of the probe's window, whose loop must
// keep running (its title counts timer ticks) while the window itself is disabled.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';
import { profile, runWindowsProgram, wine } from '../../e2e/windows/wine.mjs';

const run = promisify(execFile);
const probe = process.env.VANTOR_FILE_DIALOG_PROBE;
// tools/with-wine.sh gives the run its display; the prefix's desktop lives on it.
const env = { DISPLAY: process.env.DISPLAY };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const xdo = async (...args) =>
  (await run('xdotool', args, { env: { ...process.env, ...env }, timeout: 20000 })).stdout.trim();

// xdotool types a character that no key produces by lending it a spare key for a moment;
// Wine reads the keyboard map late and then sees the next character, or none. So every
// character the user types here gets a key of its own before any Windows program starts.
// Wine tells keys apart by the virtual-key code it gives each, taking spare codes for keys
// it does not know, in key order; the multimedia keys would take them all first, so they go.
function giveKeysTo(text) {
  const characters = [...new Set(text)].filter((c) => c.codePointAt(0) > 0x7e);
  const dumped = spawnSync('xkbcomp', ['-xkb', env.DISPLAY, '-'], { encoding: 'utf8' });
  assert.equal(dumped.status, 0, dumped.stderr);
  const keymap = dumped.stdout.replace(/^\s*key <[^>]+> \{\s*\[\s*XF86\w*\s*\]\s*\};\n/gm, '');
  const symbolsAt = keymap.indexOf('xkb_symbols');
  const codes = keymap.slice(0, keymap.indexOf('xkb_types'));
  const alias = new Map([...codes.matchAll(/alias (<[^>]+>)\s*=\s*(<[^>]+>)/g)].map((m) => [m[1], m[2]]));
  // Named anywhere among the symbols (a key of its own, or a modifier such as <ALT>).
  const bound = new Set([...keymap.slice(symbolsAt).matchAll(/<[^>]+>/g)]
    .map((m) => alias.get(m[0]) ?? m[0]));
  const spare = [...codes.matchAll(/^\s*(<[^>]+>) = \d+;/gm)]
    .map((match) => match[1])
    .filter((name) => !bound.has(name));
  assert.ok(spare.length >= characters.length, 'enough spare keys');
  const keys = characters.map((c, index) =>
    `    key ${spare[index]} { [ U${c.codePointAt(0).toString(16).toUpperCase()} ] };\n`);
  const opening = keymap.indexOf('{', symbolsAt) + 1;
  const changed = `${keymap.slice(0, opening)}\n${keys.join('')}${keymap.slice(opening)}`;
  const loaded = spawnSync('xkbcomp', ['-', env.DISPLAY], { input: changed, encoding: 'utf8' });
  assert.equal(loaded.status, 0, loaded.stderr);
}

// A folder of the test's own in the Windows user's profile, as a Linux and a Windows path.
function fixtureFolder(files) {
  const linux = mkdtempSync(join(profile(), 'dialogs-'));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(linux, name), text);
  return { linux, windows: `C:\\users\\${basename(profile())}\\${basename(linux)}` };
}

// The first visible window whose whole title is `title` and that is not among `known` (a
// question box may carry its dialog's title; a closed one may linger unmapped).
async function newWindow(title, known = []) {
  const pattern = `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
  for (let attempt = 0; attempt < 300; attempt += 1) {
    const fresh = (await visibleWindows(pattern)).filter((id) => !known.includes(id));
    if (fresh.length > 0) return fresh[0];
    await sleep(100);
  }
  throw new Error(`no window titled "${title}" appeared`);
}

async function visibleWindows(pattern) {
  const found = await xdo('search', '--onlyvisible', '--name', pattern).catch(() => '');
  return found.split('\n').filter(Boolean);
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
  const earlier = await ownerTitle();
  await sleep(600);
  const later = await ownerTitle();
  const tick = (text) => Number(text.split(' ')[3]);
  assert.ok(tick(later) > tick(earlier), `the owner's timer ran on: ${earlier} -> ${later}`);
  assert.match(later, / disabled$/);
  await user(window);
  const result = await shown;
  assert.equal(result.status, 0, result.stderr);
  const lines = result.stdout.split(/\r?\n/).filter(Boolean);
  assert.equal(lines.pop(), 'owner-enabled 1', 'the owner is enabled again afterwards');
  return lines;
}

const documents = { '보고서.docx': 'report', 'a.docx': 'a', '표.pdf': 'table', 'b.txt': 'b' };
const saveTitle = '다른 이름으로 저장';

// Everything typed below, given keys before the first dialog.
before(() => giveKeysTo('보고서 표 없음 메모'));

// Wine ends its services when no program runs and the next program starts them again,
// handing them its output: each probe's output would then stay open until they end, some
// twenty seconds later. A program that waits for the whole file keeps them up.
let keeper;
before(() => {
  keeper = spawn(wine, ['cmd', '/c', 'pause'], {
    env: { ...process.env, WINEDEBUG: '-all' },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
});
after(() => keeper.kill());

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

test('a file that does not exist cannot be chosen; Escape then gives nothing', async () => {
  const folder = fixtureFolder(documents);
  const lines = await dialog(['open'], 'Open', async (window) => {
    const untitled = await visibleWindows('^$');
    await act(window, [{ type: `${folder.windows}\\없음.docx` }, { key: 'Return' }]);
    // The dialog says so in an untitled box of its own and stays.
    const notice = await newWindow('', untitled);
    await act(notice, [{ key: 'Return' }]);
    await act(window, [{ key: 'Escape' }]);
  });
  assert.deepEqual(lines, ['none']);
});

test('save as opens in the start folder with the proposed name and title', async () => {
  const folder = fixtureFolder(documents);
  const lines = await dialog(['save', saveTitle, folder.windows, '새 문서.docx', 'docx'], saveTitle,
    (window) => act(window, [{ key: 'Return' }]));
  assert.deepEqual(lines, [`path ${folder.windows}\\새 문서.docx`]);
});

test('a name typed without extension gets the filter\'s', async () => {
  const folder = fixtureFolder(documents);
  const lines = await dialog(['save', saveTitle, folder.windows, '새 문서.docx', 'docx'], saveTitle,
    (window) => act(window, [
      { key: 'alt+n' }, { key: 'Home' }, { key: 'shift+End' }, { type: '메모' }, { key: 'Return' },
    ]));
  assert.deepEqual(lines, [`path ${folder.windows}\\메모.docx`]);
});

test('replacing a file is asked first: No keeps the dialog, Yes takes the file', async () => {
  const folder = fixtureFolder(documents);
  const lines = await dialog(['save', saveTitle, folder.windows, '보고서.docx', 'docx'], saveTitle,
    async (window) => {
      await act(window, [{ key: 'Return' }]);
      const refused = await newWindow(saveTitle, [window]);
      await act(refused, [{ key: 'n' }]);
      await act(window, [{ key: 'Return' }]);
      const accepted = await newWindow(saveTitle, [window, refused]);
      await act(accepted, [{ key: 'y' }]);
    });
  assert.deepEqual(lines, [`path ${folder.windows}\\보고서.docx`]);
  // Choosing is not writing: the file stays as it was until the shell saves.
  assert.equal(readFileSync(join(folder.linux, '보고서.docx'), 'utf8'), 'report');
});

test('Escape cancels save as', async () => {
  const folder = fixtureFolder(documents);
  const lines = await dialog(['save', saveTitle, folder.windows, '보고서.docx', 'docx'], saveTitle,
    (window) => act(window, [{ key: 'Escape' }]));
  assert.deepEqual(lines, ['none']);
});

test('the download prompt proposes the name under the system\'s own title', async () => {
  const lines = await dialog(['download', '월간 보고서.pdf'], 'Save',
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
