// The page's way to the shell in the real web view: who gets the bridge objects and the
// invoke function, what the built commands answer, and how a message that arrives before
// the page listens still reaches it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDisplay, prepareInstall, launch, waitForResult, waitForTitle, waitFor, pixel,
         allowStep, pageHelpers, plainTitle } from './harness.mjs';

async function withProgram({ scenario, files = {}, args = () => [] }, body) {
  const x = await startDisplay();
  const install = prepareInstall({ scenario: pageHelpers + scenario, files });
  const run = launch(install, x.display, args(install));
  try {
    await body({ display: x.display, install, run });
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
}

const names = ['vantorDesktop', 'VantorAuth', '__vantorShell', '__vantorInvoke'];

test('the main page gets the bridge objects, a same-origin frame gets none of its own', async () => {
  const scenario = `(async () => {
    const names = ${JSON.stringify(names)};
    const desktop = window.vantorDesktop;
    // A page script cannot replace or remove the objects.
    window.vantorDesktop = {};
    delete window.vantorDesktop;
    const held = ['vantorDesktop', 'VantorAuth'].map((n) => {
      const d = Object.getOwnPropertyDescriptor(window, n);
      return [Object.isFrozen(window[n]), d.configurable, d.writable];
    });
    report('main', { types: names.map((n) => typeof window[n]), held, kept: window.vantorDesktop === desktop });
    await step('frame');
    const frame = document.createElement('iframe');
    frame.src = 'frame.html';
    await new Promise((resolve) => { frame.onload = resolve; document.body.append(frame); });
    const inner = frame.contentWindow;
    report('frame', { loaded: inner.document.title, types: names.map((n) => typeof inner[n]),
                      own: names.map((n) => Object.prototype.hasOwnProperty.call(inner, n)) });
  })();`;
  await withProgram({ scenario, files: { 'frame.html': '<!doctype html><title>inner</title>' } },
                    async ({ display, install }) => {
    const { value: main } = await waitForResult(display, 'main');
    assert.deepEqual(main, { types: ['object', 'object', 'object', 'function'],
                             held: [[true, false, false], [true, false, false]], kept: true });
    allowStep(install, 'frame');
    const { value: frame } = await waitForResult(display, 'frame');
    assert.deepEqual(frame, { loaded: 'inner', types: names.map(() => 'undefined'),
                              own: names.map(() => false) });
  });
});

test('the built commands give their documented answers and refusals', async () => {
  const failure = { stage: 'loadFile', errorName: 'Error', message: 'Request timeout: loadFile',
                    inputBytes: 512, elapsedMs: 300 };
  const scenario = `(async () => {
    const version = await vantorDesktop.appVersion();
    vantorDesktop.setLanguage('en');
    vantorDesktop.setLanguage('EN');
    const upperLanguage = await outcome(__vantorInvoke('shell_set_language', { lang: 'EN' }));
    const failure = ${JSON.stringify(failure)};
    const logged = await outcome(vantorDesktop.logOpenFailure(failure));
    // A stage outside the fixed list is dropped without a line.
    await vantorDesktop.logOpenFailure({ ...failure, stage: 'LoadFile' });
    report('settings', { version, upperLanguage, logged });
    await step('refusals');
    report('refusals', {
      unknownId: await outcome(__vantorInvoke('shell_open_bytes', { id: 999 })),
      textId: await outcome(__vantorInvoke('shell_open_bytes', { id: 'x' })),
      auth: await outcome(__vantorInvoke('shell_auth', { op: 'session' })),
      upper: await outcome(__vantorInvoke('SHELL_APP_VERSION', {})),
    });
    await step('bodies');
    report('bodies', {
      json: await outcome(__vantorInvoke('shell_save_file', {})),
      blob: await outcome(__vantorInvoke('shell_save_file', new Blob([new Uint8Array([1, 2])]),
                                         { headers: { 'x-token': '', 'x-name': 'a.docx' } })),
      session: await outcome(VantorAuth.session()),
    });
  })();`;
  const started = Date.now();
  await withProgram({ scenario }, async ({ display, install }) => {
    const { value: settings } = await waitForResult(display, 'settings');
    assert.deepEqual(settings, { version: '0.4.7', upperLanguage: { value: null }, logged: { value: null } });
    const language = readFileSync(join(install.env.XDG_CONFIG_HOME, 'kr.vantor.office', 'language.json'));
    assert.equal(language.toString('utf8'), '{"lang":"en"}');
    assert.equal(language.length, 13);
    const log = readFileSync(join(install.env.XDG_STATE_HOME, 'kr.vantor.office', 'logs', 'document-open.log'),
                             'utf8');
    const line = /^\{"failure":\{"elapsedMs":300,"errorName":"Error","inputBytes":512,"message":"Request timeout: loadFile","stage":"loadFile","wasmBytes":null\},"unixMs":(\d+)\}\n$/.exec(log);
    assert.ok(line, `one log line of the record, got ${JSON.stringify(log)}`);
    assert.ok(Number(line[1]) >= started && Number(line[1]) <= Date.now(), `logged at ${line[1]}`);

    allowStep(install, 'refusals');
    const { value: refusals } = await waitForResult(display, 'refusals');
    assert.deepEqual(refusals, {
      unknownId: { error: 'none' },
      textId: { error: 'invalid argument' },
      auth: { value: null },  // without extra/login.json sign-in is off
      upper: { error: 'unknown command' },
    });

    allowStep(install, 'bodies');
    const { value: bodies } = await waitForResult(display, 'bodies');
    assert.deepEqual(bodies, {
      json: { value: { ok: false, reason: 'bridge' } },
      blob: { error: 'Blob bodies are not supported' },
      session: { value: null },
    });
  });
});

test('a blob: page that the app page opens in its main frame gets no invoke function', async () => {
  // The blob page cannot report through the bridge, so it paints: blue until its check has
  // run, then green without the invoke function, red with it. Its inline script would be
  // refused by the site's policy; a script of the site itself may run.
  const scenario = `
    const html = '<!doctype html><body style="margin:0;height:100vh;background:#0000ff">' +
                 '<script src="' + location.origin + '/blob-check.js"></script></body>';
    location.href = URL.createObjectURL(new Blob([html], { type: 'text/html' }));`;
  const check = `document.body.style.background =
    typeof window.__vantorInvoke === 'undefined' ? '#00ff00' : '#ff0000';`;
  await withProgram({ scenario, files: { 'blob-check.js': check } }, async ({ display }) => {
    const window = await waitForTitle(display, plainTitle);
    const colour = await waitFor('the blob page to paint its check', () => {
      const seen = pixel(display, window.id, 720, 450);
      return ['00FF00', 'FF0000'].includes(seen) && seen;
    });
    assert.equal(colour, '00FF00');
  });
});

test('an open message that arrives before the page listens is handed over when it does', async () => {
  const bytes = Buffer.alloc(1234);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 3) & 0xff;
  const scenario = `(async () => {
    // The shell calls window.__vantorShell.push; watching it shows when the message came.
    const pushes = [];
    const push = window.__vantorShell.push;
    window.__vantorShell.push = function (kind, message) {
      pushes.push({ kind, message });
      return push.apply(this, arguments);
    };
    while (pushes.length === 0) await new Promise((resolve) => setTimeout(resolve, 50));
    // Time for the bridge to fetch the bytes and queue the document.
    await new Promise((resolve) => setTimeout(resolve, 2000));
    const received = [];
    let registering = true;
    vantorDesktop.onOpenFile((doc) => received.push({ doc, during: registering }));
    registering = false;
    while (received.length === 0) await new Promise((resolve) => setTimeout(resolve, 50));
    const [{ doc, during }] = received;
    report('opened', { name: doc.name, length: doc.bytes.byteLength, sha: await sha256(doc.bytes),
                       token: doc.token === pushes[0].message.token && /^[0-9a-f]{32}$/.test(doc.token),
                       during });
    await step('again');
    // The bytes are handed out once: a repeated push delivers nothing, a fetch fails.
    push.call(window.__vantorShell, 'open', pushes[0].message);
    const refetch = await outcome(__vantorInvoke('shell_open_bytes', { id: pushes[0].message.id }));
    report('again', { kinds: pushes.map((p) => p.kind), id: pushes[0].message.id, refetch,
                      handled: received.length });
  })();`;
  await withProgram({ scenario, args: (install) => {
    const folder = join(install.root, 'docs');
    mkdirSync(folder);
    writeFileSync(join(folder, 'queued.docx'), bytes);
    return [join(folder, 'queued.docx')];
  } }, async ({ display, install }) => {
    const { value: opened } = await waitForResult(display, 'opened');
    assert.deepEqual(opened, { name: 'queued.docx', length: 1234,
                               sha: createHash('sha256').update(bytes).digest('hex'), token: true,
                               during: true });
    allowStep(install, 'again');
    const { value: again } = await waitForResult(display, 'again');
    assert.deepEqual(again, { kinds: ['open'], id: 1, refetch: { error: 'none' }, handled: 1 });
  });
});
