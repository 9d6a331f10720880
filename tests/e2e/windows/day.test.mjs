// A user's day with the real Windows program under Wine, its web view played by the stand-in
// runtime and its page by the test: the site comes through the program's own scheme handler,
// a document named on the command line is opened, saved back and saved elsewhere, the close
// question keeps the window and then lets it go, and a second launch hands a document over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startWithStandIn, windowsPath } from './standin.mjs';
import { closeQuestions, origin, pushedMessages, scriptedPage } from './page.mjs';
import { runWindowsProgram } from './wine.mjs';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const xdotool = async (...args) => (await promisify(execFile)('xdotool', args, { timeout: 20000 })).stdout.trim();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The user answers the save dialog (the system's own, owned by the page's window): types a
// path over the proposed name and presses Enter.
async function answerSaveDialog(title, path) {
  let window = '';
  for (let attempt = 0; attempt < 300 && !window; attempt += 1) {
    window = (await xdotool('search', '--onlyvisible', '--name', `^${title}$`).catch(() => '')).split('\n')[0];
    if (!window) await sleep(100);
  }
  assert.ok(window, `no dialog titled ${title}`);
  await xdotool('windowfocus', '--sync', window);
  // The proposed name is there already: the user replaces it.
  await xdotool('key', 'ctrl+a');
  await xdotool('type', '--delay', '20', path);
  await sleep(200);
  await xdotool('key', 'Return');
}

const program = process.env.VANTOR_WINDOWS_BINARY;
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// Bytes no text conversion survives unchanged.
function documentBytes(length, seed) {
  const bytes = Buffer.alloc(length);
  let state = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    bytes[i] = state & 0xff;
  }
  return bytes;
}

async function withProgram(args, body) {
  const folder = mkdtempSync(join(tmpdir(), 'vantor-day-'));
  const run = await startWithStandIn(program, args(folder), { limitMs: 240000 });
  try {
    await body({ run, folder, page: scriptedPage(run) });
  } finally {
    await run.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}

// The main window's page loaded through the program's scheme handler.
async function pageLoaded(run, view) {
  const document = await run.waitFor((event) => event.event === 'response' && event.view === view &&
    event.kind === 'document');
  assert.equal(document.url, `${origin}/index.html`);
  assert.equal(document.status, 200);
  const headers = Object.fromEntries(document.headers.map(([name, value]) => [name.toLowerCase(), value]));
  assert.match(headers['content-type'], /^text\/html/);
  assert.match(headers['content-security-policy'], /default-src/);
  await run.waitFor((event) => event.event === 'navigation' && event.view === view && event.success);
}

async function openMessage(run, view) {
  await run.waitFor((event) => event.event === 'scriptExecuted' && event.view === view &&
    pushedMessages(run, view, 'open').length > 0);
  return pushedMessages(run, view, 'open')[0].payload;
}

test('a document from the command line is opened, saved back, and the close question keeps then closes', async () => {
  const original = documentBytes(40000, 7);
  await withProgram((folder) => {
    writeFileSync(join(folder, '보고서.docx'), original);
    return [windowsPath(join(folder, '보고서.docx')), '--no-update-check'];
  }, async ({ run, folder, page }) => {
    const controller = await run.waitFor('controller');
    assert.equal(controller.view, 1);
    await pageLoaded(run, 1);

    // The invoke function is added before the page's own scripts, for every document.
    const created = await run.waitFor('documentCreated');
    assert.ok(created.scripts.length >= 4, JSON.stringify(created));

    const open = await openMessage(run, 1);
    assert.equal(open.name, '보고서.docx');
    assert.match(open.token, /^[0-9a-f]{32}$/);
    const fetched = await page.invoke(1, 'shell_open_bytes', { id: open.id });
    assert.equal(sha256(fetched.bytes), sha256(original));
    // An open id is fetched once.
    assert.equal((await page.invoke(1, 'shell_open_bytes', { id: open.id })).error, 'none');

    await page.invoke(1, 'shell_doc_state', { hasDoc: true, name: '보고서.docx', token: open.token });
    const state = await run.state(1);
    assert.match(state.title, /^보고서\.docx/);

    // Saved back through its token: the file holds exactly the page's bytes.
    const changed = documentBytes(70001, 9);
    const saved = await page.invoke(1, 'shell_save_file', null, {
      raw: changed, headers: { 'x-token': open.token, 'x-name': encodeURIComponent('보고서.docx'), 'x-copy-only': '' },
    });
    assert.equal(saved.json.ok, true, JSON.stringify(saved));
    assert.equal(sha256(readFileSync(join(folder, '보고서.docx'))), sha256(changed));

    // Saved elsewhere through the save dialog; the original stays as it was.
    const copy = documentBytes(5000, 11);
    const [savedAs] = await Promise.all([
      page.invoke(1, 'shell_save_as', null, {
        raw: copy, headers: { 'x-token': open.token, 'x-name': encodeURIComponent('보고서.docx'), 'x-copy-only': '1' },
      }),
      answerSaveDialog('다른 이름으로 저장', windowsPath(join(folder, 'copy.docx'))),
    ]);
    assert.equal(savedAs.json.ok, true, JSON.stringify(savedAs));
    assert.equal(savedAs.json.name, 'copy.docx');
    assert.equal(sha256(readFileSync(join(folder, 'copy.docx'))), sha256(copy));
    assert.equal(sha256(readFileSync(join(folder, '보고서.docx'))), sha256(changed));

    // Printing goes to the web view's own print UI and answers at once.
    const printed = await page.invoke(1, 'shell_print', {});
    assert.ok(!('error' in printed), JSON.stringify(printed));
    await run.waitFor('printUI');

    // A forged token changes nothing.
    const forged = await page.invoke(1, 'shell_save_file', null, {
      raw: Buffer.from('x'), headers: { 'x-token': '0'.repeat(32), 'x-name': '', 'x-copy-only': '' },
    });
    assert.equal(forged.json.reason, 'unknown-token');

    // The close question: kept first, then agreed to.
    await run.closeWindow(1);
    await run.waitFor(() => closeQuestions(run, 1).length === 1);
    const [kept] = closeQuestions(run, 1);
    await page.invoke(1, 'shell_close_ack', { id: kept });
    await page.invoke(1, 'shell_close_answer', { id: kept, ok: false });
    assert.equal((await run.state(1)).title.length > 0, true);
    await run.closeWindow(1);
    await run.waitFor(() => closeQuestions(run, 1).length === 2);
    const agreed = closeQuestions(run, 1)[1];
    await page.invoke(1, 'shell_close_ack', { id: agreed });
    await page.invoke(1, 'shell_close_answer', { id: agreed, ok: true });
    await run.waitFor('controllerClosed');
    assert.equal(await run.exited, 0);
    assert.equal(existsSync(join(folder, '보고서.docx')), true);
  });
});

test('a second launch hands its document to the running program, which shows it in a new window', async () => {
  await withProgram((folder) => {
    writeFileSync(join(folder, 'first.docx'), 'first');
    writeFileSync(join(folder, 'second.pdf'), 'second');
    return [windowsPath(join(folder, 'first.docx')), '--no-update-check'];
  }, async ({ run, folder, page }) => {
    await pageLoaded(run, 1);
    const first = await openMessage(run, 1);
    await page.invoke(1, 'shell_doc_state', { hasDoc: true, name: 'first.docx', token: first.token });

    const later = await runWindowsProgram(program, ['second.pdf'], { cwd: folder });
    assert.equal(later.status, 0, later.stderr);
    const controller = await run.waitFor((event) => event.event === 'controller' && event.view === 2);
    assert.ok(controller.topLevel);
    await pageLoaded(run, 2);
    const second = await openMessage(run, 2);
    assert.equal(second.name, 'second.pdf');
    const fetched = await page.invoke(2, 'shell_open_bytes', { id: second.id });
    assert.equal(fetched.bytes.toString(), 'second');
  });
});

test('the site is served from the scheme handler alone, ranges included', async () => {
  await withProgram(() => ['--no-update-check'], async ({ run }) => {
    await pageLoaded(run, 1);
    const whole = await run.fetch(1, { url: `${origin}/index.html` });
    assert.equal(whole.status, 200);
    const part = await run.fetch(1, { url: `${origin}/index.html`, headers: { Range: 'bytes=0-9' } });
    assert.equal(part.status, 206);
    assert.equal(part.size, 10);
    const missing = await run.fetch(1, { url: `${origin}/nothing-here.js` });
    assert.equal(missing.status, 404);
    // Nothing of the shell's own byte channel is reachable without a ticket.
    const forged = await run.fetch(1, { url: `${origin}/.vantor/bytes/${'0'.repeat(32)}` });
    assert.notEqual(forged.status, 200);
  });
});
