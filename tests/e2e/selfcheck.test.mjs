// The demo site's self-check page in the real program: reached from the start page's link,
// it calls the shell's commands and finds every answer right for a fresh installation
// (no extra/login.json, no extra/update.json), and its calls leave every file as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, lstatSync, readlinkSync, mkdirSync, writeFileSync } from 'node:fs';
import { join, dirname, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDisplay, prepareInstall, launch, waitForResult, waitForTitle, allowStep, pageHelpers,
         plainTitle } from './harness.mjs';

const site = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'site');

// Added to the start page: follows its link to the self-check once the test has looked at
// the files as they are before the check.
const follow = `${pageHelpers}
  step('selfcheck').then(() => document.querySelector('a[href="selfcheck.html"]').click());`;

// Added to the self-check page: reads its rows and report once it is done, and tells the
// test through the window title (the shell titles the window after the stated document).
const reporter = `${pageHelpers}
  (async () => {
    while (document.body.dataset.state !== 'done') await new Promise((r) => setTimeout(r, 100));
    const rows = [...document.querySelectorAll('#rows tr')].map((tr) => [tr.dataset.command, tr.dataset.verdict]);
    const named = (verdict) => rows.filter((r) => r[1] === verdict).map((r) => r[0].replace(/^shell_/, ''));
    const report = document.getElementById('report').value.split('\\n');
    // Repeated, as a finished page load puts the plain title back.
    let name = '';
    setInterval(() => name && __vantorInvoke('shell_doc_state', { hasDoc: true, name, token: null }), 250);
    const send = (key, value) => {
      name = 'RESULT:' + key + ':' + JSON.stringify(value);
      __vantorInvoke('shell_doc_state', { hasDoc: true, name, token: null });
    };
    send('summary', { rows: rows.length, fail: named('fail'), warn: named('warn'), skip: named('skip') });
    await step('report');
    send('report', { head: report.slice(2, 4), result: report[5],
                     lines: report.filter((l) => /^\\[(OK  |SKIP)\\] shell_/.test(l)).length });
    await step('failed');
    // The first wrong row as the report shows it, for the test's message.
    send('failed', (report.find((l) => l.startsWith('[FAIL]')) || '').slice(0, 150));
  })();`;

function withScript(page, script) {
  const html = readFileSync(join(site, page), 'utf8');
  assert.ok(html.includes('</head>'), page);
  return html.replace('</head>', `  <script src="${script}" defer></script>\n</head>`);
}

// Every file below the folder with its content digest; links by their target.
function snapshot(root) {
  const files = new Map();
  const walk = (folder) => {
    for (const name of readdirSync(folder)) {
      const path = join(folder, name);
      const info = lstatSync(path);
      if (info.isDirectory()) walk(path);
      else if (info.isSymbolicLink()) files.set(relative(root, path), `link ${readlinkSync(path)}`);
      else if (info.isFile()) files.set(relative(root, path), createHash('sha256').update(readFileSync(path)).digest('hex'));
    }
  };
  walk(root);
  return files;
}

function changes(before, after) {
  const changed = [];
  for (const [path, digest] of after) if (before.get(path) !== digest) changed.push(path);
  for (const path of before.keys()) if (!after.has(path)) changed.push(`${path} (removed)`);
  return changed.sort();
}

test('the self-check page, reached from the start page, finds every answer right and changes no file', async () => {
  const x = await startDisplay();
  const install = prepareInstall({
    site,
    files: {
      'index.html': withScript('index.html', 'follow.js'),
      'follow.js': follow,
      'selfcheck.html': withScript('selfcheck.html', 'selfcheck-report.js'),
      'selfcheck-report.js': reporter,
    },
  });
  // A document where a save would land, so that a write there would show.
  const documents = join(install.home, 'Documents');
  mkdirSync(documents);
  writeFileSync(join(documents, 'self-check.txt'), 'kept');
  const run = launch(install, x.display);
  try {
    await waitForTitle(x.display, plainTitle);
    // What start-up writes (settings, the page's storage) has been written by now.
    await sleep(2000);
    const before = snapshot(install.root);
    allowStep(install, 'selfcheck');

    const { value: summary } = await waitForResult(x.display, 'summary', 60000);
    let failed = '';
    if (summary.fail.length) {
      allowStep(install, 'report');
      allowStep(install, 'failed');
      failed = (await waitForResult(x.display, 'failed')).value;
    }
    assert.deepEqual(summary, { rows: 18, fail: [], warn: [], skip: ['pick_file', 'pick_files', 'print'] }, failed);

    allowStep(install, 'report');
    const { value: report } = await waitForResult(x.display, 'report');
    assert.deepEqual(report, {
      head: ['program version: 0.4.7', 'origin: vantor://localhost'],
      result: 'result: 15 ok, 0 warn, 0 fail, 3 not called',
      lines: 17,
    });

    // Left out: the test's own step files, and what the web view keeps for itself: the
    // renderer's shader cache, and the start page's storage, which WebKit tidies up when that
    // page goes away.
    const own = [join('app', 'site', 'step-selfcheck.txt'), join('app', 'site', 'step-report.txt')];
    const webView = [relative(install.root, install.env.XDG_CACHE_HOME),
                     relative(install.root, join(install.env.XDG_DATA_HOME, 'kr.vantor.office', 'webview'))];
    const changed = changes(before, snapshot(install.root))
      .filter((p) => !own.includes(p) && !webView.some((folder) => p.startsWith(`${folder}/`)));
    assert.deepEqual(changed, []);
    // The check did look where the shell keeps its settings and logs, and the document is there.
    assert.ok([...before.keys()].some((p) => p.startsWith(join('home', '.config', 'kr.vantor.office'))));
    assert.equal(readFileSync(join(documents, 'self-check.txt'), 'utf8'), 'kept');
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});
