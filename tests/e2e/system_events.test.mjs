// What the desktop does to the running program: a second launch hands its documents over
// and ends at once; files dragged from another application (a real GTK drag source) open
// in the shell while the page only sees the drag state; the page's own drag and drop of
// its elements keeps working.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDisplay, startBus, prepareInstall, launch, waitForResult, waitForWindow, waitFor,
         windows, geometry, xdo, pageHelpers, plainTitle } from './harness.mjs';

const dragSource = process.env.VANTOR_DRAG_SOURCE;

// Pages of this file report every document they are given.
const openReporter = `
  vantorDesktop.onOpenFile((doc) => report('opened', { name: doc.name, length: doc.bytes.byteLength }));`;

test('a second launch opens its document in the running program and ends at once', async () => {
  const x = await startDisplay();
  const bus = await startBus();
  const install = prepareInstall({ scenario: pageHelpers + openReporter + `report('ready', true);` });
  const elsewhere = join(install.root, 'elsewhere');
  mkdirSync(join(elsewhere, 'sub'), { recursive: true });
  writeFileSync(join(elsewhere, 'sub', 'plan.hwpx'), Buffer.alloc(1234, 7));
  const first = launch(install, x.display, [], { sharedBus: bus });
  try {
    const { window: main } = await waitForResult(x.display, 'ready');
    // Relative to the second launch's own folder, not the first one's.
    const started = Date.now();
    const second = launch(install, x.display, ['sub/plan.hwpx'], { sharedBus: bus, cwd: elsewhere });
    const ended = await Promise.race([second.exited, sleep(10000).then(() => null)]);
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.ok(Date.now() - started < 5000, `the second launch took ${Date.now() - started} ms`);
    const { window, value } = await waitForResult(x.display, 'opened');
    assert.deepEqual(value, { name: 'plan.hwpx', length: 1234 });
    // The fixture's reports count as a document in the main window, so it is not free.
    assert.notEqual(window.id, main.id);
    await second.stop();
  } finally {
    await first.stop();
    bus.stop();
    await x.stop();
    install.cleanup();
  }
});

// Drags with the real pointer from the drag source's window to a point of the target.
async function drag(display, from, path) {
  xdo(display, 'mousemove', '--sync', String(from.x), String(from.y));
  await sleep(200);
  xdo(display, 'mousedown', '1');
  await sleep(200);
  // Small steps, as a hand moves: a drag starts past a threshold and follows the pointer.
  let at = from;
  for (const point of path) {
    for (let i = 1; i <= 8; i++) {
      const x = Math.round(at.x + ((point.x - at.x) * i) / 8);
      const y = Math.round(at.y + ((point.y - at.y) * i) / 8);
      xdo(display, 'mousemove', String(x), String(y));
      await sleep(40);
    }
    at = point;
    await sleep(100);
  }
}

test('files dropped from another application open in the shell; the page sees only the drag state', async () => {
  const x = await startDisplay();
  const install = prepareInstall({ scenario: pageHelpers + openReporter + `
    const seen = [];
    for (const [type, state] of [['dragenter', 'on'], ['dragend', 'off']])
      document.documentElement.addEventListener(type, () => { seen.push(state); report('drag', seen); });
    // A drop that reached the page itself would show here.
    document.addEventListener('drop', (e) => { e.preventDefault(); report('pagedrop', true); });
    document.addEventListener('dragover', (e) => e.preventDefault());
    report('drag', seen);` });
  const docs = join(install.root, 'docs');
  mkdirSync(docs);
  writeFileSync(join(docs, 'report.docx'), Buffer.alloc(4321, 3));
  writeFileSync(join(docs, 'notes.txt'), 'plain text');
  const run = launch(install, x.display);
  const source = spawn(dragSource, [join(docs, 'report.docx'), join(docs, 'notes.txt')],
                       { env: { ...process.env, DISPLAY: x.display, GDK_BACKEND: 'x11' }, stdio: 'ignore' });
  try {
    await waitForResult(x.display, 'drag');
    const helper = await waitForWindow(x.display, 'the drag source', (w) => w.title === 'drag-source');
    // Without a window manager both sit at the top left; the source goes to the bottom right.
    xdo(x.display, 'windowmove', '--sync', helper.id, '1450', '850');
    await sleep(300);
    const at = geometry(x.display, helper.id);
    const from = { x: at.x + 40, y: at.y + 40 };
    const over = [{ x: 1300, y: 700 }, { x: 900, y: 500 }, { x: 700, y: 400 }];

    // In and out again: on, then off, and nothing opens.
    await drag(x.display, from, [...over, { x: 1200, y: 700 }, { x: 1480, y: 880 }]);
    xdo(x.display, 'mouseup', '1');
    await waitFor('the drag state on and off', () =>
      windows(x.display).some((w) => w.title.startsWith('RESULT:drag:["on","off"]')));

    // Dropped: the .docx opens in the window, the .txt is reported in one warning box. The
    // source may still be winding up the first drag (its snap-back), which swallows a new
    // press: the drag is tried again until the page has seen it come in.
    const dragging = () => windows(x.display).some((w) => w.title.startsWith('RESULT:drag:["on","off","on"]'));
    for (let attempt = 0; attempt < 5 && !dragging(); attempt++) {
      await sleep(1000);
      await drag(x.display, from, over);
      const entered = await waitFor('the drag to come in', dragging, 3000).catch(() => false);
      if (!entered) xdo(x.display, 'mouseup', '1');
    }
    assert.ok(dragging(), 'the second drag never reached the window');
    xdo(x.display, 'mouseup', '1');
    const { value } = await waitForResult(x.display, 'opened');
    assert.deepEqual(value, { name: 'report.docx', length: 4321 });
    await waitFor('one warning box', () => windows(x.display).filter((w) => w.title === plainTitle).length === 1);
    assert.ok(!windows(x.display).some((w) => w.title.startsWith('RESULT:pagedrop')));
  } finally {
    source.kill('SIGKILL');
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});

test('the page still drags and drops its own elements', async () => {
  const x = await startDisplay();
  const install = prepareInstall({ scenario: pageHelpers + `
    document.body.innerHTML =
      '<div id="item" draggable="true" style="position:absolute;left:100px;top:100px;width:150px;height:150px;background:#00f"></div>' +
      '<div id="zone" style="position:absolute;left:600px;top:400px;width:300px;height:300px;background:#0f0"></div>';
    const zone = document.getElementById('zone');
    document.getElementById('item').addEventListener('dragstart', (e) => e.dataTransfer.setData('text/plain', 'moved'));
    zone.addEventListener('dragover', (e) => e.preventDefault());
    zone.addEventListener('drop', (e) => { e.preventDefault(); report('dropped', e.dataTransfer.getData('text/plain')); });
    report('dropped', null);` });
  const run = launch(install, x.display);
  try {
    const { window: main } = await waitForResult(x.display, 'dropped');
    const at = geometry(x.display, main.id);
    await drag(x.display, { x: at.x + 170, y: at.y + 170 },
               [{ x: at.x + 300, y: at.y + 300 }, { x: at.x + 700, y: at.y + 500 }, { x: at.x + 750, y: at.y + 550 }]);
    xdo(x.display, 'mouseup', '1');
    await waitFor('the page\'s own drop', () =>
      windows(x.display).some((w) => w.title.startsWith('RESULT:dropped:"moved"')), 15000);
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});
