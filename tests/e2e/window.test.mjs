// The program starts, serves the site to a real window and ends as a desktop user expects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDisplay, prepareInstall, launch, waitForTitle, waitForResult, windows, pixel,
         key, plainTitle, geometry } from './harness.mjs';


test('the main window shows the site with the product title and ends the process when closed', async () => {
  const x = await startDisplay({ windowManager: true });
  const install = prepareInstall({ scenario: '' });
  const run = launch(install, x.display);
  try {
    const window = await waitForTitle(x.display, plainTitle);
    const { width, height } = geometry(x.display, window.id);
    assert.deepEqual({ width, height }, { width: 1440, height: 900 });
    // The fixture paints its page magenta; the middle of the window shows it once loaded.
    const colour = await (async () => {
      for (let i = 0; i < 100; i++) {
        const seen = pixel(x.display, window.id, 720, 450);
        if (seen === 'FF00FF') return seen;
        await sleep(100);
      }
      return pixel(x.display, window.id, 720, 450);
    })();
    assert.equal(colour, 'FF00FF');

    key(x.display, window.id, ['alt+F4']);
    const exit = await Promise.race([run.exited, sleep(15000).then(() => 'still running')]);
    assert.deepEqual(exit, { code: 0, signal: null });
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});

// A page that says what it shows while it is still loading, once: the end of its load must not
// take the title (or the window's document) back.
test('what a page reports while it loads outlasts the end of its load', async () => {
  const x = await startDisplay();
  const install = prepareInstall({
    scenario: `window.vantorDesktop.docState({ hasDoc: true, name: 'early.hwp' });
               window.addEventListener('load', () => { document.title = 'loaded'; });`,
  });
  const run = launch(install, x.display);
  try {
    await waitForTitle(x.display, 'early.hwp - 반토르 오피스');
    await sleep(1500);  // the load has ended long since
    assert.deepEqual(windows(x.display).map((w) => w.title), ['early.hwp - 반토르 오피스']);
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});

test('navigations to other origins and new windows are refused', async () => {
  const x = await startDisplay();
  const scenario = `
    if (sessionStorage.getItem('tried')) {
      report('nav', { reloaded: true });
    } else {
      sessionStorage.setItem('tried', '1');
      const opened = window.open('index.html', '_blank');
      const link = document.createElement('a');
      link.href = 'index.html'; link.target = '_blank';
      document.body.append(link); link.click();
      location.href = 'https://example.com/';
      setTimeout(() => report('nav', { href: location.href, opened: opened === null }), 1500);
    }`;
  const install = prepareInstall({ scenario });
  const run = launch(install, x.display);
  try {
    const { value } = await waitForResult(x.display, 'nav');
    assert.deepEqual(value, { href: 'vantor://localhost/index.html', opened: true });
    assert.equal(windows(x.display).length, 1);
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});

test('without a site folder the program stops with the start-up failure and shows no window', async () => {
  const x = await startDisplay();
  const install = prepareInstall({ site: null });
  const run = launch(install, x.display);
  try {
    const exit = await Promise.race([run.exited, sleep(20000).then(() => 'still running')]);
    assert.notEqual(exit, 'still running');
    assert.notEqual(exit.code, 0);
    assert.match(run.stderr, /반토르 오피스를 시작하지 못했습니다/);
    assert.deepEqual(windows(x.display), []);
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});

test('page storage survives a restart', async () => {
  const x = await startDisplay();
  const scenario = `
    const before = localStorage.getItem('visits');
    localStorage.setItem('visits', String(Number(before || 0) + 1));
    report('storage', { before, secure: window.isSecureContext, origin: location.origin });`;
  const install = prepareInstall({ scenario });
  try {
    for (const expected of [null, '1']) {
      const run = launch(install, x.display);
      try {
        const { value } = await waitForResult(x.display, 'storage');
        assert.deepEqual(value, { before: expected, secure: true, origin: 'vantor://localhost' });
        await sleep(500);  // let WebKit write its storage before the process ends
      } finally {
        await run.stop();
      }
    }
  } finally {
    await x.stop();
    install.cleanup();
  }
});
