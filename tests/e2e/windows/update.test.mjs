// A self-update of the real Windows program under Wine, as a user meets it: the release
// setup installs the program quietly, its update.json names a release service on the
// loopback (a package signed by the real minisign tool), and the page, played by the test
// through the stand-in runtime, asks for the check, the download and the restart. A package
// that fails its signature is never written anywhere; a page that keeps its work stops the
// install; an accepted restart hands the verified setup program over, which waits for the
// old program to end, installs quietly and starts the new version. A signed package that is
// no setup program is never started, and the program goes on as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync }
  from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { startWithStandIn } from './standin.mjs';
import { closeQuestions, pushedMessages, scriptedPage } from './page.mjs';
import { prefix, runWindowsProgram, wine } from './wine.mjs';
import { releaseServer, signingKeys, signPackage } from './release.mjs';

const setup = process.env.VANTOR_SETUP;
const nextSetup = process.env.VANTOR_NEXT_SETUP;
const standInProgram = process.env.VANTOR_INSTALLER_STAND_IN;
const program = process.env.VANTOR_WINDOWS_BINARY;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, check, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`not within ${timeoutMs} ms: ${what}`);
    await sleep(100);
  }
}

const quietWine = (args) => execFileSync(wine, args, { env: { ...process.env, WINEDEBUG: '-all' }, encoding: 'utf8' });
// A folder the Windows user's environment names, as Windows and as Linux see it.
function windowsFolder(variable) {
  const windows = quietWine(['cmd', '/c', 'echo', `%${variable}%`]).trim();
  return { windows, linux: quietWine(['winepath', '-u', windows]).trim().replace(/\/$/, '') };
}

// The folders of the run's Windows user, as Linux paths, and the installed program as
// Windows sees it.
function places() {
  const local = windowsFolder('LOCALAPPDATA');
  return {
    installed: join(local.linux, 'Programs', 'VantorOffice'),
    program: `${local.windows}\\Programs\\VantorOffice\\vantor-office.exe`,
    updaterLog: join(local.linux, 'kr.vantor.office', 'logs', 'updater.log'),
    temporary: windowsFolder('TEMP').linux,
    // Where the stand-in new version notes each start of itself.
    started: join(prefix(), 'drive_c', 'vantor-next-started.log'),
    startedWindows: 'C:\\vantor-next-started.log',
  };
}

const setupCopies = (folder) => (existsSync(folder) ? readdirSync(folder) : [])
  .filter((name) => /^vantor-office-setup-/.test(name));

// Each line of updater.log: whole seconds since 1970, one space, the event.
function logLines(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => {
    const match = /^(\d+) (.*)$/.exec(line);
    assert.ok(match, `a log line of the wrong form: ${JSON.stringify(line)}`);
    return { seconds: Number(match[1]), event: match[2] };
  });
}

// `expected` (texts or patterns) appear in `events` in this order, others between them.
function assertInOrder(events, expected) {
  let at = 0;
  for (const wanted of expected) {
    const found = events.findIndex((event, index) => index >= at &&
      (wanted instanceof RegExp ? wanted.test(event) : event === wanted));
    assert.ok(found >= 0, `no ${wanted} after line ${at} of:\n${events.join('\n')}`);
    at = found + 1;
  }
}

function uninstallKey() {
  try {
    return quietWine(['reg', 'query',
      'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\kr.vantor.office', '/v', 'DisplayVersion']);
  } catch {
    return '';
  }
}

// The release setup installs the program quietly into the user's programs folder; its
// update.json names a release service that offers 0.4.8 with `packageFile` (signed as 0.4.8);
// then the installed program starts on the stand-in runtime and its main page has loaded.
// Everything is taken away again afterwards, the installation last.
async function withInstallation(packageFile, body) {
  const where = places();
  rmSync(where.updaterLog, { force: true });
  rmSync(where.started, { force: true });
  const installing = await runWindowsProgram(setup, ['/S'], { limitMs: 180000 });
  assert.equal(installing.status, 0, installing.stderr);
  let service;
  let run;
  try {
    assert.ok(existsSync(join(where.installed, 'uninstall.exe')));
    assert.match(uninstallKey(), /0\.4\.7/);
    for (const name of setupCopies(where.temporary)) rmSync(join(where.temporary, name), { force: true });

    const keys = signingKeys(dirname(packageFile));
    const packageBytes = readFileSync(packageFile);
    service = await releaseServer({
      version: '0.4.8', notes: '<ul><li>Faster</li><li>Fixes</li></ul>', packageBytes,
      signature: signPackage(keys, packageFile, '0.4.8'),
    });
    const url = `${service.address}/release.json?v={{current_version}}&t=%7B%7Btarget%7D%7D&a={{arch}}&b={{bundle_type}}`;
    writeFileSync(join(where.installed, 'extra', 'update.json'), JSON.stringify({ url, pubkey: keys.pubkey }));

    const started = Math.floor(Date.now() / 1000);
    run = await startWithStandIn(where.program, [], {
      env: { VANTOR_STAND_IN_LOG: where.startedWindows }, limitMs: 360000,
    });
    const page = scriptedPage(run);
    await run.waitFor((event) => event.event === 'navigation' && event.view === 1 && event.success);
    const updates = () => pushedMessages(run, 1, 'update').map((message) => message.payload);
    await body({
      where, service, run, page, url, packageBytes, started, updates,
      // The first message of `phase` among those pushed since `from`.
      next: async (phase, from) => {
        await run.waitFor(() => updates().slice(from).some((message) => message.phase === phase),
          { timeoutMs: 90000 });
        return updates().slice(from).find((message) => message.phase === phase);
      },
      action: (name) => page.invoke(1, 'shell_update_action', { action: name }),
      // Answers the window's next close question (the `count`th) as the page would.
      answerClose: async (count, ok) => {
        await run.waitFor(() => closeQuestions(run, 1).length === count, { timeoutMs: 60000 });
        const id = closeQuestions(run, 1)[count - 1];
        await page.invoke(1, 'shell_close_ack', { id });
        await page.invoke(1, 'shell_close_answer', { id, ok });
      },
    });
  } finally {
    await run?.stop();
    await service?.close();
    for (const name of setupCopies(where.temporary)) rmSync(join(where.temporary, name), { force: true });
    rmSync(where.started, { force: true });
    if (existsSync(join(where.installed, 'uninstall.exe'))) {
      await runWindowsProgram(join(where.installed, 'uninstall.exe'), ['/S'], { limitMs: 120000 });
      // It goes on from a copy of itself in the temporary folder.
      await until('the installation to be removed', () => !existsSync(where.installed), 60000);
    }
  }
}

test('an update is offered, verified, installed by its setup program in quiet mode, and the new version starts after the old one ended',
  { timeout: 480000 }, async (t) => {
    const work = mkdtempSync(join(tmpdir(), 'vantor-update-'));
    t.after(() => rmSync(work, { recursive: true, force: true }));
    // The package of 0.4.8 is its setup program; the service first sends it with a byte too
    // many.
    const packageFile = join(work, 'vantor-office-0.4.8-setup.exe');
    copyFileSync(nextSetup, packageFile);
    await withInstallation(packageFile, async ({ where, service, run, url, packageBytes, started, updates, next,
      action, answerClose }) => {
      service.serving.tamper = true;

      // The check: the service is asked with the placeholders filled in for this edition.
      let seen = updates().length;
      await action('check');
      const offer = await next('available', seen);
      assert.deepEqual(offer, { notes: '• Faster\n• Fixes', phase: 'available', version: '0.4.8' });
      const [description] = service.requests;
      assert.equal(description.url, '/release.json?v=0.4.7&t=windows&a=x86_64&b=nsis');
      assert.equal(description.headers.accept, 'application/json');
      assert.match(description.headers['user-agent'], /0\.4\.7/);

      // A package that does not match its signature: refused, and never written to disk.
      seen = updates().length;
      await action('download');
      const refused = await next('error', seen);
      assert.equal(refused.message, '업데이트 파일을 받지 못했습니다. 잠시 뒤 다시 시도합니다.');
      assert.equal(updates().slice(seen).some((message) => message.phase === 'ready'), false);
      assert.deepEqual(setupCopies(where.temporary), []);

      // The genuine package: progress to 100, then ready.
      service.serving.tamper = false;
      seen = updates().length;
      await action('download');
      const ready = await next('ready', seen);
      assert.equal(ready.version, '0.4.8');
      const percents = updates().slice(seen).filter((message) => message.phase === 'progress')
        .map((message) => message.percent);
      assert.ok(percents.length >= 2, JSON.stringify(percents));
      assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'progress only grows');
      assert.equal(new Set(percents).size, percents.length, 'each percentage is reported once');
      assert.equal(percents.at(-1), 100);
      const downloads = service.requests.filter((request) => request.url === '/package.exe');
      const described = () => service.requests.filter((request) => request.url.startsWith('/release.json')).length;
      assert.equal(downloads.length, 2);
      assert.equal(downloads[1].headers.accept, 'application/octet-stream');
      assert.deepEqual(setupCopies(where.temporary), [], 'the package is held in memory until the install');

      // The restart asks the service once more, then the window; a page that keeps its work
      // stops the install.
      const descriptions = described();
      seen = updates().length;
      await action('restart');
      await answerClose(1, false);
      assert.equal((await next('ready', seen)).version, '0.4.8');
      assert.equal(logLines(where.updaterLog).at(-1)?.event, 'restart cancelled by user (unsaved changes)');
      assert.ok(described() > descriptions, 'asked again before the install');
      assert.deepEqual(setupCopies(where.temporary), []);
      assert.equal(run.events.some((event) => event.event === 'controllerClosed'), false, 'the window stays');

      // Agreed to: the setup program takes over once this program has ended.
      let startedBeforeTheEnd = null;
      const ended = run.left.then((status) => {
        startedBeforeTheEnd = existsSync(where.started);
        return status;
      });
      await action('restart');
      await answerClose(2, true);
      assert.equal(await ended, 0);
      assert.equal(startedBeforeTheEnd, false, 'the new version started while the old one still ran');

      // The setup program was the verified package, run from a private copy.
      const [copy, ...others] = setupCopies(where.temporary);
      assert.match(copy, /^vantor-office-setup-[0-9a-f]{32}\.exe$/);
      assert.deepEqual(others, []);
      assert.ok(readFileSync(join(where.temporary, copy)).equals(packageBytes));

      // It installed quietly (a setup with its pages would wait for a user for ever) and
      // started the new version from the installation folder.
      const line = await until('the new version to start', () => existsSync(where.started) &&
        readFileSync(where.started, 'utf8').trim(), 120000);
      assert.equal(line.split('\n').length, 1, 'started once');
      assert.equal(line.replace(/^"([^"]*)".*$/, '$1'), where.program);
      assert.ok(readFileSync(join(where.installed, 'vantor-office.exe')).equals(readFileSync(standInProgram)));
      assert.match(uninstallKey(), /0\.4\.8/);
      // The installation's own settings stay through an upgrade.
      assert.equal(JSON.parse(readFileSync(join(where.installed, 'extra', 'update.json'), 'utf8')).url, url);

      const lines = logLines(where.updaterLog);
      const now = Math.floor(Date.now() / 1000);
      for (const { seconds } of lines) assert.ok(seconds >= started - 1 && seconds <= now + 1, `${seconds}`);
      const events = lines.map((entry) => entry.event);
      assertInOrder(events, [
        'action check', 'update-available 0.4.8',
        'action download', 'download started', /^download failed signature verification failed/,
        'action download', 'download started', 'update-downloaded',
        'action restart', 'restart cancelled by user (unsaved changes)',
        'action restart', 'user chose restart; installing', 'installed; restarting',
      ]);
      assert.equal(events.filter((event) => event.startsWith('install failed')).length, 0, events.join('\n'));
    });
  });

// A genuinely signed package that is no setup program: the install fails, nothing is
// started, the program stays with its window, and its page is asked again when the user
// closes the window, as the agreement it gave for the update is withdrawn.
test('a signed package that is no setup program is never started, and the program goes on', { timeout: 480000 },
  async (t) => {
    const work = mkdtempSync(join(tmpdir(), 'vantor-update-'));
    t.after(() => rmSync(work, { recursive: true, force: true }));
    const packageFile = join(work, 'vantor-office-0.4.8-setup.exe');
    writeFileSync(packageFile, Buffer.concat([Buffer.from('MZ'), Buffer.alloc(4096, 0x90)]));
    await withInstallation(packageFile, async ({ where, run, next, updates, action, answerClose }) => {
      let seen = updates().length;
      await action('check');
      await next('available', seen);
      seen = updates().length;
      await action('download');
      assert.equal((await next('ready', seen)).version, '0.4.8');

      seen = updates().length;
      await action('restart');
      await answerClose(1, true);
      const failed = await next('error', seen);
      assert.equal(failed.message, '업데이트를 적용하지 못했습니다.');
      const events = logLines(where.updaterLog).map((entry) => entry.event);
      assertInOrder(events, ['action restart', 'user chose restart; installing', /^install failed /]);
      assert.equal(events.includes('installed; restarting'), false, events.join('\n'));
      assert.deepEqual(setupCopies(where.temporary), []);
      assert.equal(run.events.some((event) => event.event === 'controllerClosed'), false, 'the window stays');
      assert.match(uninstallKey(), /0\.4\.7/);
      assert.ok(readFileSync(join(where.installed, 'vantor-office.exe')).equals(readFileSync(program)));

      // Closing the window now asks its page again; agreed, the program ends as usual.
      await run.closeWindow(1);
      await answerClose(2, true);
      assert.equal(await run.exited, 0);
      assert.equal(existsSync(where.started), false);
    });
  });
