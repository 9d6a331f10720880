// The Windows program on the stand-in WebView2 runtime, through Microsoft's loader: the main
// window on the start page with the page scripts, the close question of a page that does not
// answer, the end of WebView2's browser process, and the end of the session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startWithStandIn } from './standin.mjs';
import { profile } from './wine.mjs';

const program = process.env.VANTOR_WINDOWS_BINARY;
const windowState = () => join(profile(), 'AppData', 'Roaming', 'kr.vantor.office', '.window-state.json');

test('the main window shows the start page and closes once its page has had its say', async (t) => {
  rmSync(windowState(), { force: true });
  const app = await startWithStandIn(program, ['--no-update-check']);
  t.after(() => app.stop());

  const environment = await app.waitFor('environment');
  assert.match(environment.userDataFolder, /\\kr\.vantor\.office\\webview$/);
  const controller = await app.waitFor('controller');
  assert.equal(controller.view, 1);
  assert.equal(controller.title, '반토르 오피스');
  const navigation = await app.waitFor('navigation');
  assert.equal(navigation.url, 'https://vantor.localhost/index.html');
  // The invoke function first (it guards itself), compat in every frame; the bridge and the
  // import script only in the top window.
  const scripts = app.events.filter((event) => event.event === 'scriptAdded');
  assert.equal(scripts.length, 4);
  assert.match(scripts[0].firstLine, /invoke/i);
  assert.notEqual(scripts[1].firstLine, 'if (window.top === window) {');
  assert.equal(scripts[2].firstLine, 'if (window.top === window) {');
  assert.equal(scripts[3].firstLine, 'if (window.top === window) {');
  const state = await app.state(1);
  assert.equal(state.allowExternalDrop, false);
  assert.equal(state.settings.AreDevToolsEnabled, false);

  // The page is asked first; one that never answers lets the window go after a while.
  const started = Date.now();
  await app.closeWindow(1);
  const asked = await app.waitFor((event) => event.event === 'scriptExecuted' && /close/i.test(event.script));
  assert.ok(asked);
  assert.equal(await app.exited, 0);
  assert.ok(Date.now() - started >= 2500, 'closed before the page could answer');
  const saved = JSON.parse(readFileSync(windowState(), 'utf8'));
  assert.ok(saved.main, JSON.stringify(saved));
});

test('the window carries on in a new browser process when the old one ends', async (t) => {
  const app = await startWithStandIn(program, ['--no-update-check']);
  t.after(() => app.stop());
  await app.waitFor('navigation');
  const lost = await app.processFailed(1, 'browserProcessExited');
  assert.deepEqual(lost.views, [1]);

  // A second environment, with its data where the first had it, and a new web view in the
  // same window that loads the start page through the site scheme (the old environment makes
  // no responses any more) with every page script again.
  const environments = () => app.events.filter((event) => event.event === 'environment');
  await app.waitFor(() => environments().length === 2);
  assert.equal(environments()[1].userDataFolder, environments()[0].userDataFolder);
  const [first, second] = await Promise.all([1, 2].map((view) =>
    app.waitFor((event) => event.event === 'controller' && event.view === view)));
  assert.equal(second.topLevel, first.topLevel);
  const loaded = await app.waitFor((event) => event.event === 'navigation' && event.view === 2);
  assert.equal(loaded.url, 'https://vantor.localhost/index.html');
  assert.equal(loaded.success, true, JSON.stringify(loaded));
  const scripts = (view) => app.events.filter((event) => event.event === 'scriptAdded' && event.view === view);
  assert.deepEqual(scripts(2).map((script) => script.sha256), scripts(1).map((script) => script.sha256));
  const page = await app.fetch(2, { url: 'https://vantor.localhost/index.html' });
  assert.equal(page.status, 200);

  await app.closeWindow(2);
  assert.equal(await app.exited, 0);
});

test('the end of the session ends the program, asking no page and keeping the geometry', async (t) => {
  rmSync(windowState(), { force: true });
  const app = await startWithStandIn(program, ['--no-update-check']);
  t.after(() => app.stop());
  await app.waitFor('navigation');
  const started = Date.now();
  const ended = await app.endSession();
  assert.equal(ended.ended, true);
  assert.ok(ended.windows.every((window) => window.agrees), JSON.stringify(ended.windows));
  assert.equal(await app.exited, 0);
  // How long it took is shown, not judged: it follows the machine's load, and Wine without a
  // window manager waits up to 2 s for each destroyed window to be withdrawn. That no page
  // was asked is what shows the program did not wait for one.
  t.diagnostic(`ended ${Date.now() - started} ms after the session's end`);
  assert.equal(app.events.some((event) => event.event === 'scriptExecuted'), false);
  const saved = JSON.parse(readFileSync(windowState(), 'utf8'));
  assert.ok(saved.main, JSON.stringify(saved));
});
