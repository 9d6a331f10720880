// Self-updates as a user meets them, against real parts: a per-user installation, packages
// signed by the real minisign tool and served by a local HTTP server, the real window whose
// page asks for the check, the download and the restart. Only a verified package is ever
// unpacked; a window whose page keeps its work stops the install; an accepted one is
// installed and the new version starts and shows its own site.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync, readlinkSync, renameSync, rmSync, symlinkSync,
         writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDisplay, prepareInstall, launch, waitFor, waitForResult, windows,
         pageHelpers } from './harness.mjs';

// The page of the running version: checks at once, downloads what is offered, and restarts
// when the test lets it; it reports every update message it sees.
const oldPage = ({ keepsWork = false } = {}) => pageHelpers + `
  const seen = [];
  ${keepsWork ? 'vantorDesktop.onCloseRequest(() => false);' : ''}
  vantorDesktop.onUpdate((m) => {
    seen.push(m.phase === 'progress' ? 'progress' : m.phase + (m.version ? ':' + m.version : ''));
    report('update', seen.filter((s, i) => s !== 'progress' || seen[i - 1] !== 'progress'));
    if (m.phase === 'available') vantorDesktop.updateAction('download');
    if (m.phase === 'ready' && seen.filter((s) => s.startsWith('ready')).length === 1)
      step('restart').then(() => vantorDesktop.updateAction('restart'));
  });
  vantorDesktop.updateAction('check');`;

async function withUpdateService({ page, tamper, packageStatus = 200, signedAs = '0.4.8' }, body) {
  const x = await startDisplay();
  const install = prepareInstall({ scenario: page });
  // The per-user layout: lib/vantor-office/0.4.7 and current -> 0.4.7.
  const lib = join(install.root, 'lib', 'vantor-office');
  mkdirSync(lib, { recursive: true });
  renameSync(install.app, join(lib, '0.4.7'));
  symlinkSync('0.4.7', join(lib, 'current'));
  install.app = join(lib, 'current');

  // Keys and a package of version 0.4.8 whose site says so.
  const keys = join(install.root, 'keys');
  mkdirSync(keys);
  execFileSync('minisign', ['-G', '-W', '-p', join(keys, 'pub'), '-s', join(keys, 'key')], { stdio: 'ignore' });
  const next = join(install.root, 'next');
  cpSync(join(lib, '0.4.7'), next, { recursive: true });
  rmSync(join(next, 'extra'), { recursive: true, force: true });
  writeFileSync(join(next, 'site', 'scenario.js'), `report('site', 'new');`);
  const packagePath = join(install.root, 'package.tar.gz');
  execFileSync('tar', ['-C', next, '-czf', packagePath, '.']);
  // The trusted comment as tools/make-update-package.sh writes it: the signed version.
  const comment = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:package.tar.gz\tversion:${signedAs}`;
  execFileSync('minisign', ['-S', '-s', join(keys, 'key'), '-m', packagePath, '-t', comment],
               { stdio: 'ignore' });
  const packageBytes = readFileSync(packagePath);
  const signature = readFileSync(`${packagePath}.minisig`).toString('base64');

  const requests = [];
  const server = createServer((request, response) => {
    requests.push(request.url);
    if (request.url.startsWith('/release.json')) {
      response.setHeader('Content-Type', 'application/json');
      response.end(JSON.stringify({
        version: '0.4.8', notes: '<ul><li>Faster</li></ul>', pub_date: '2026-12-13T00:00:00Z',
        platforms: { 'linux-x86_64': { url: `http://127.0.0.1:${server.address().port}/package.tar.gz`, signature } },
      }));
    } else if (request.url === '/package.tar.gz') {
      response.statusCode = packageStatus;
      response.setHeader('Content-Length', String(packageBytes.length + (tamper ? 1 : 0)));
      response.end(tamper ? Buffer.concat([packageBytes, Buffer.from('x')]) : packageBytes);
    } else {
      response.statusCode = 404;
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  writeFileSync(join(lib, '0.4.7', 'extra', 'update.json'), JSON.stringify({
    url: `http://127.0.0.1:${server.address().port}/release.json?v={{current_version}}&t=%7B%7Btarget%7D%7D&a={{arch}}&b={{bundle_type}}`,
    pubkey: readFileSync(join(keys, 'pub')).toString('base64'),
  }));

  const log = () => {
    try {
      return readFileSync(join(install.env.XDG_STATE_HOME, 'kr.vantor.office', 'logs', 'updater.log'), 'utf8')
        .split('\n').filter(Boolean).map((line) => line.slice(line.indexOf(' ') + 1));
    } catch {
      return [];
    }
  };
  const run = launch(install, x.display);
  try {
    await body({ display: x.display, install, lib, run, requests, log });
  } finally {
    await run.stop();
    server.close();
    await x.stop();
    install.cleanup();
  }
}

const updateReport = (display, text) =>
  waitFor(`the page to see ${text}`, () => windows(display).find((w) => w.title.startsWith(`RESULT:update:${text}`)), 30000);

test('an accepted update is installed into the per-user folder and the new version starts', async () => {
  await withUpdateService({ page: oldPage() }, async ({ display, install, lib, requests, log }) => {
    await updateReport(display, '["available:0.4.8","progress","ready:0.4.8"]');
    assert.equal(requests[0], '/release.json?v=0.4.7&t=linux&a=x86_64&b=tar.gz');
    writeFileSync(join(install.app, 'site', 'step-restart.txt'), 'go');
    // The new version's own site reports itself from the restarted program.
    await waitForResult(display, 'site', 60000);
    assert.equal(readlinkSync(join(lib, 'current')), '0.4.8');
    assert.ok(existsSync(join(lib, '0.4.7', 'vantor-office')), 'the old version stays');
    assert.deepEqual(JSON.parse(readFileSync(join(lib, '0.4.8', 'extra', 'update.json'), 'utf8')).pubkey.length > 0, true);
    assert.deepEqual(log().slice(-3), ['action restart', 'user chose restart; installing', 'installed; restarting']);
  });
});

test('a window whose page keeps its work stops the install', async () => {
  await withUpdateService({ page: oldPage({ keepsWork: true }) }, async ({ display, install, lib, log }) => {
    await updateReport(display, '["available:0.4.8","progress","ready:0.4.8"]');
    writeFileSync(join(install.app, 'site', 'step-restart.txt'), 'go');
    await updateReport(display, '["available:0.4.8","progress","ready:0.4.8","ready:0.4.8"]');
    assert.equal(log().at(-1), 'restart cancelled by user (unsaved changes)');
    assert.equal(readlinkSync(join(lib, 'current')), '0.4.7');
    assert.ok(!existsSync(join(lib, '0.4.8')));
  });
});

for (const refused of [
  { name: 'a tampered package', tamper: true,
    logged: 'download failed signature verification failed: the package does not match its signature' },
  { name: 'a package the server fails to send', packageStatus: 500,
    logged: 'download failed Download request failed with status: 500' },
  // Genuinely signed, but as an older version than the release description offers.
  { name: 'an older package offered as a newer version', signedAs: '0.4.6',
    logged: 'download failed the package is signed as version 0.4.6, not as the offered 0.4.8' },
]) {
  test(`${refused.name} is refused, logged and never unpacked`, async () => {
    await withUpdateService({ page: oldPage(), ...refused }, async ({ display, lib, log }) => {
      await updateReport(display, '["available:0.4.8","progress","error"]');
      assert.ok(log().includes(refused.logged), log().join('\n'));
      assert.equal(readlinkSync(join(lib, 'current')), '0.4.7');
      assert.deepEqual(execFileSync('ls', ['-A', lib], { encoding: 'utf8' }).split('\n').filter(Boolean),
                       ['0.4.7', 'current']);
    });
  });
}
