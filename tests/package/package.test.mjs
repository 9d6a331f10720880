// The Debian package as a user meets it: installed on this machine with apt, started from
// its launcher entry, handed a .hwpx file by the desktop's default handler (which must pick
// this program from the MIME database), the document reaching the running program's page,
// and the package removed again without a trace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDisplay, waitFor, waitForTitle, windows, windowIcons, plainTitle } from '../e2e/harness.mjs';
import { hwpxDocument } from '../desktop/hwpx.mjs';

const deb = process.env.VANTOR_DEB;
if (!deb) throw new Error('VANTOR_DEB must name the built package');
const program = '/usr/lib/vantor-office/vantor-office';
// Left behind by the package and by nothing else on a clean machine.
const installedFiles = [program, '/usr/bin/vantor-office', '/usr/share/applications/kr.vantor.office.desktop',
                        '/usr/share/metainfo/kr.vantor.office.metainfo.xml',
                        '/usr/share/icons/hicolor/48x48/apps/kr.vantor.office.png',
                        '/usr/share/mime/application/hwp+zip.xml'];

// Installing needs root: CI is root; elsewhere passwordless sudo will do.
function privilege() {
  if (process.getuid() === 0) return [];
  return spawnSync('sudo', ['-n', 'true']).status === 0 ? ['sudo', '-n'] : null;
}
const asRoot = privilege();

function system(args) {
  const command = [...asRoot, 'env', 'DEBIAN_FRONTEND=noninteractive', ...args];
  return execFileSync(command[0], command.slice(1), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

const apt = (...args) => system(['apt-get', '-y', '-q', '-o', 'DPkg::Lock::Timeout=600', ...args]);

function installed() {
  const status = spawnSync('dpkg-query', ['-W', '-f=${Status}', 'vantor-office'], { encoding: 'utf8' });
  return status.status === 0 && status.stdout.includes('ok installed');
}

// Processes running the installed program (not the build tree's copies other tests run).
function runningPrograms() {
  return readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
    try { return readlinkSync(`/proc/${pid}/exe`) === program; } catch { return false; }
  }).map(Number);
}

// Processes started in the session whose home is `home` (its environment names it), whatever
// their program: web processes, their sandbox, the bus.
function sessionProcesses(home) {
  return readdirSync('/proc').filter((entry) => /^\d+$/.test(entry) && Number(entry) !== process.pid)
    .filter((pid) => {
      try { return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`HOME=${home}`); }
      catch { return false; }
    }).map(Number);
}

// A session of a user of this machine: own home, own session bus, a display.
async function startSession() {
  const root = mkdtempSync(join(tmpdir(), 'vantor-package-'));
  const home = join(root, 'home');
  const runtime = join(root, 'runtime');
  mkdirSync(home);
  mkdirSync(runtime, { mode: 0o700 });
  const x = await startDisplay();
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'),
                XDG_DATA_HOME: join(home, '.local', 'share'), XDG_STATE_HOME: join(home, '.local', 'state'),
                XDG_CACHE_HOME: join(home, '.cache'), XDG_RUNTIME_DIR: runtime, DISPLAY: x.display,
                GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1', WAYLAND_DISPLAY: '' };
  delete env.XDG_DATA_DIRS;  // the system's own folders, where the package put its files
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let address = '';
  bus.stdout.on('data', (d) => { address += d; });
  await waitFor('the session bus', () => address.includes('\n'), 10000);
  env.DBUS_SESSION_BUS_ADDRESS = address.trim();
  return {
    root, env, display: x.display,
    async stop() {
      for (const pid of runningPrograms()) try { process.kill(pid, 'SIGTERM'); } catch {}
      try {
        await waitFor('the program to end', () => runningPrograms().length === 0, 5000);
      } catch {
        for (const pid of runningPrograms()) try { process.kill(pid, 'SIGKILL'); } catch {}
      }
      bus.kill('SIGTERM');
      await x.stop();
      // Web processes of the program may still be writing their caches (a shader cache, after
      // their display went): whatever still runs in this session's home goes before the home.
      for (const pid of sessionProcesses(home)) try { process.kill(pid, 'SIGKILL'); } catch {}
      await waitFor('the session\'s processes to end', () => sessionProcesses(home).length === 0, 10000)
        .catch(() => {});
      rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    },
  };
}

test('the package installs, opens a .hwpx file from the desktop and removes cleanly',
     { skip: asRoot === null && 'installing a package needs root or passwordless sudo' }, async () => {
  let session;
  try {
    apt('install', '--reinstall', deb);
    assert.ok(installed(), 'the package is not installed');
    const files = execFileSync('dpkg', ['-L', 'vantor-office'], { encoding: 'utf8' });
    // A system package is updated by the system, never by the program itself.
    assert.doesNotMatch(files, /update\.json/);
    for (const path of installedFiles) assert.ok(existsSync(path), `${path} is missing`);

    session = await startSession();
    const gio = (...args) => execFileSync('gio', args, { env: session.env, encoding: 'utf8' });
    assert.match(gio('mime', 'application/hwp+zip'), /Default application for .application\/hwp\+zip.: kr\.vantor\.office\.desktop/);

    // Started as the application menu starts it.
    execFileSync('gtk-launch', ['kr.vantor.office'], { env: session.env, stdio: 'ignore' });
    const main = await waitForTitle(session.display, plainTitle);
    assert.equal(runningPrograms().length, 1);
    // The icon theme now has the icon; the window shows it.
    assert.ok(windowIcons(session.display, main.id).has(48), 'the window has no 48x48 icon');

    // Opened as a file manager opens it: the default handler of its type.
    const folder = join(session.root, '문서');
    mkdirSync(folder);
    const document = join(folder, '보고서 1.hwpx');
    writeFileSync(document, hwpxDocument());
    assert.match(gio('info', '-a', 'standard::content-type', document), /content-type: application\/hwp\+zip/);
    gio('open', document);
    // The demo page names its window after the document it received.
    const opened = await waitForTitle(session.display, `보고서 1.hwpx - ${plainTitle}`);
    assert.equal(opened.id, main.id, 'the document did not go into the free main window');
    // The second launch handed the file over and ended; one program runs, with one window.
    await waitFor('the second launch to end', () => runningPrograms().length === 1, 10000);
    assert.equal(windows(session.display).filter((w) => w.title.endsWith(plainTitle)).length, 1);
  } finally {
    await session?.stop();
    if (installed()) apt('remove', '--purge', 'vantor-office');
  }
  assert.ok(!installed(), 'the package is still installed');
  for (const path of [...installedFiles, '/usr/lib/vantor-office'])
    assert.ok(!existsSync(path), `${path} is left behind`);
});
