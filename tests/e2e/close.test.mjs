// Closing a window asks its page first, the way a user meets it: the window manager's
// close request (Alt+F4 under openbox) on a page that keeps, then gives up, its window.
// A signal ends the program in every state without asking any page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDisplay, prepareInstall, launch, waitForResult, waitForTitle, waitForWindow,
         waitForWindowGone, waitFor, windows, key, allowStep, pageHelpers,
         plainTitle } from './harness.mjs';

async function withProgram({ scenario, args = () => [] }, body) {
  const x = await startDisplay({ windowManager: true });
  const install = prepareInstall({ scenario: pageHelpers + scenario });
  const run = launch(install, x.display, args(install));
  try {
    await body({ display: x.display, install, run });
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
}

const closeBox = (display, id) => key(display, id, ['alt+F4']);

async function exitWithin(run, ms) {
  const started = Date.now();
  const ended = await Promise.race([run.exited, sleep(ms).then(() => null)]);
  return { ended, ms: Date.now() - started };
}

test('a page that keeps its window keeps it, and the window closes once the page agrees', async () => {
  const scenario = `
    let asks = 0;
    vantorDesktop.onCloseRequest(async () => {
      asks += 1;
      report('asked', asks);
      if (asks === 1) return false;
      await step('agree');
      return true;
    });
    report('asked', 0);`;
  await withProgram({ scenario }, async ({ display, install, run }) => {
    const { window } = await waitForResult(display, 'asked');
    closeBox(display, window.id);
    await waitFor('the first question', () => windows(display).some((w) => w.title.startsWith('RESULT:asked:1')));
    // Past the acknowledgement limit the window is still there: the page said no.
    await sleep(4000);
    assert.ok(windows(display).some((w) => w.id === window.id));

    closeBox(display, window.id);
    await waitFor('the second question', () => windows(display).some((w) => w.title.startsWith('RESULT:asked:2')));
    // The page is asking its user: the shell waits as long as that takes.
    await sleep(4000);
    assert.ok(windows(display).some((w) => w.id === window.id));
    allowStep(install, 'agree');
    await waitForWindowGone(display, window.id, 10000);
    const { ended } = await exitWithin(run, 10000);
    assert.deepEqual(ended, { code: 0, signal: null });
  });
});

test('a page without a close handler closes at once; a page without the bridge after about 3 s', async () => {
  // First the bridge page closes at once; then a foreign page (about:blank has no bridge)
  // is only let go at the acknowledgement limit.
  const scenario = `report('ready', true); step('leave').then(() => location.replace('about:blank'));`;
  await withProgram({ scenario }, async ({ display, install, run }) => {
    const { window } = await waitForResult(display, 'ready');
    allowStep(install, 'leave');
    // The finished load of the bridgeless page gives the window its plain title back.
    await waitForTitle(display, plainTitle);
    await sleep(500);
    const started = Date.now();
    closeBox(display, window.id);
    await waitForWindowGone(display, window.id, 15000);
    const took = Date.now() - started;
    assert.ok(took >= 2500 && took < 7000, `closed after ${took} ms`);
    await run.exited;
  });

  await withProgram({ scenario: `report('ready', true);` }, async ({ display }) => {
    const { window } = await waitForResult(display, 'ready');
    const started = Date.now();
    closeBox(display, window.id);
    await waitForWindowGone(display, window.id, 15000);
    const took = Date.now() - started;
    assert.ok(took < 2500, `closed after ${took} ms`);
  });
});

// Each state that once held the program open: a message box, a file dialog, the print
// dialog, and a page that is asking its user whether to close.
const endings = [
  {
    name: 'the warning message box',
    scenario: `report('ready', true);`,
    args: (install) => [join(install.root, 'missing.docx')],
    async reach(display) {
      // The box carries the product name; the main window shows the page's report.
      await waitForTitle(display, plainTitle);
    },
  },
  {
    name: 'the open dialog',
    scenario: `report('ready', true); step('pick').then(() => vantorDesktop.pickFile());`,
    async reach(display, install, main) {
      allowStep(install, 'pick');
      await waitForWindow(display, 'the open dialog', (w) => w.id !== main.id);
    },
  },
  {
    name: 'the print dialog',
    scenario: `report('ready', true); step('print').then(() => vantorDesktop.print());`,
    async reach(display, install, main) {
      allowStep(install, 'print');
      await waitForWindow(display, 'the print dialog', (w) => w.id !== main.id);
    },
  },
  {
    name: 'a close question the page is still asking',
    scenario: `vantorDesktop.onCloseRequest(() => { report('asking', true); return new Promise(() => {}); });
               report('ready', true);`,
    async reach(display, install, main) {
      closeBox(display, main.id);
      await waitForResult(display, 'asking');
    },
  },
];

for (const ending of endings) {
  test(`SIGTERM ends the program with ${ending.name} open`, async () => {
    await withProgram(ending, async ({ display, install, run }) => {
      const { window: main } = await waitForResult(display, 'ready');
      await ending.reach(display, install, main);
      await sleep(300);
      const pid = run.programPid();
      assert.ok(pid, 'the program runs');
      process.kill(pid, 'SIGTERM');
      const { ended, ms } = await exitWithin(run, 5000);
      assert.ok(ended, `still running 5 s after SIGTERM`);
      assert.equal(ended.code, 0, `ended ${JSON.stringify(ended)} after ${ms} ms`);
    });
  });
}
