// The stand-in WebView2 runtime end to end: Microsoft's loader loads it for a small host of
// our own, and the test plays the page against that host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { body, startWithStandIn } from './standin.mjs';
import { runWindowsProgram } from './wine.mjs';

const probe = process.env.VANTOR_STANDIN_PROBE;

test('the stand-in carries the host from environment to a loaded page', async (t) => {
  const app = await startWithStandIn(probe);
  t.after(() => app.stop());

  const environment = await app.waitFor('environment');
  assert.equal(environment.browserVersion, '130.0.2849.80');
  const controller = await app.waitFor('controller');
  assert.equal(controller.view, 1);
  assert.equal(controller.title, '스탠드인 프로브');

  const document = await app.waitFor((event) => event.event === 'response' && event.kind === 'document');
  assert.equal(document.url, 'https://probe.localhost/index.html');
  assert.equal(document.status, 200, 'answered after the host completed its deferral');
  assert.deepEqual(document.headers, [['Content-Type', 'text/html; charset=utf-8']]);
  assert.match(body(document).toString(), /stand-in probe/);

  const created = await app.waitFor('documentCreated');
  assert.deepEqual(created.scripts.map((script) => script.firstLine), ['// probe bridge']);
  const navigation = await app.waitFor('navigation');
  assert.equal(navigation.success, true);
  const executed = await app.waitFor('scriptExecuted');
  assert.equal(executed.script, 'document.title', 'NavigationCompleted reached the host with success');

  const missing = await app.waitFor('notImplemented');
  assert.equal(missing.name, 'ICoreWebView2::OpenDevToolsWindow');

  const state = await app.state(1);
  assert.equal(state.source, 'https://probe.localhost/index.html');
  assert.equal(state.settings.AreDevToolsEnabled, false);
  assert.deepEqual(state.filters, [{ uri: 'https://probe.localhost/*', context: 0, sourceKinds: 0xFFFFFFFF }]);
});

test('the page posts a message, fetches through the filter and navigates; the host answers', async (t) => {
  const app = await startWithStandIn(probe);
  t.after(() => app.stop());
  await app.waitFor('navigation');

  await app.postMessage(1, { vantor: 1, id: 7, name: 'shell_ping' });
  const posted = await app.waitFor('webMessagePosted');
  assert.deepEqual(posted.json, { echo: { vantor: 1, id: 7, name: 'shell_ping' } });

  const echoed = await app.fetch(1, { method: 'POST', url: 'https://probe.localhost/echo', body: '한글 body' });
  assert.equal(echoed.status, 201);
  assert.equal(echoed.reason, 'Created');
  assert.equal(body(echoed).toString(), '한글 body');
  assert.deepEqual(echoed.headers, [['X-Origin', 'https://probe.localhost']], 'the page origin is sent');

  const folder = mkdtempSync(join(tmpdir(), 'standin-body-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const file = join(folder, 'upload.bin');
  const bytes = Buffer.alloc(300 * 1024, 7);
  writeFileSync(file, bytes);
  const uploaded = await app.fetch(1, { method: 'POST', url: 'https://probe.localhost/echo', bodyFile: file });
  assert.equal(uploaded.size, bytes.length);
  assert.equal(uploaded.sha256, createHash('sha256').update(bytes).digest('hex'));
  assert.equal(uploaded.body64, undefined, 'big bodies are reported by size and digest only');

  const big = await app.fetch(1, { url: 'https://probe.localhost/big' });
  assert.equal(big.size, 1 << 20);
  assert.equal(big.sha256, createHash('sha256').update(Buffer.alloc(1 << 20, 'a')).digest('hex'));

  const missing = await app.fetch(1, { url: 'https://probe.localhost/nothing' });
  assert.equal(missing.status, 404);
  const outside = await app.fetch(1, { url: 'https://example.com/' });
  assert.equal(outside.answered, false);

  const failed = await app.navigate(1, 'https://probe.localhost/gone');
  assert.equal(failed.success, false);
  assert.equal(failed.status, 404);
  assert.equal((await app.waitFor((event) => event.event === 'scriptExecuted' && event.script === "'failed'")).view, 1);
});

test('closing the window through the stand-in closes the controller and ends the host', async (t) => {
  const app = await startWithStandIn(probe);
  t.after(() => app.stop());
  await app.waitFor('navigation');
  await app.closeWindow(1);
  await app.waitFor('controllerClosed');
  assert.equal(await app.exited, 0);
  await assert.rejects(app.state(1), /the program ended/);
});

test('without the control variable the stand-in refuses to be a runtime', async () => {
  const { useStandInRuntime } = await import('./standin.mjs');
  await useStandInRuntime();
  const result = await runWindowsProgram(probe, [], { limitMs: 60000 });
  assert.equal(result.status, 1);
  assert.match(result.stderr, /VANTOR_STANDIN_CONTROL is not set/);
  assert.match(result.stderr, /no environment 0x80070005/);
});
