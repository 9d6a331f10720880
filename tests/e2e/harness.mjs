// Runs the real program in a real WebKitGTK window on a private Xvfb display, with its
// own HOME and XDG folders, and reads what it shows: window titles (the fixture pages
// report through the title the shell sets from their document state) and pixels.

import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, cpSync, writeFileSync, rmSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const here = dirname(fileURLToPath(import.meta.url));
export const fixtureSite = join(here, '..', 'fixtures', 'e2e-site');
export const plainTitle = '반토르 오피스';
const binary = process.env.VANTOR_BINARY;
if (!binary) throw new Error('VANTOR_BINARY must name the built program');

export async function waitFor(what, probe, timeoutMs = 30000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

function answers(display) {
  try {
    execFileSync('xdotool', ['getdisplaygeometry'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

function lockOwner(number) {
  try {
    return Number(readFileSync(`/tmp/.X${number}-lock`, 'utf8').trim());
  } catch {
    return null;
  }
}

export async function startDisplay({ windowManager = false } = {}) {
  let number = 90 + (process.pid % 300);
  let server;
  for (; ; number++) {
    if (existsSync(`/tmp/.X${number}-lock`) || existsSync(`/tmp/.X11-unix/X${number}`)) continue;
    // Without -noreset the server resets whenever its last client leaves, and drops a client
    // that is connecting meanwhile: a probe or a title poll leaving just as the program
    // connects would make its start fail with "cannot open the display".
    server = spawn('Xvfb', [`:${number}`, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'],
                   { stdio: 'ignore' });
    // The socket file appears before the server listens on it; a client that connects in
    // between is refused, so the display counts as up once a client has got through.
    await waitFor('the X server', () => existsSync(`/tmp/.X11-unix/X${number}`) && answers(`:${number}`), 15000);
    // Another run may have started a server on the same number at the same moment; the
    // lock file names the one that got it, and the other one has given up.
    if (lockOwner(number) === server.pid) break;
    server.kill('SIGKILL');
  }
  const display = `:${number}`;
  let wm;
  if (windowManager) {
    wm = spawn('openbox', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
    await sleep(500);
  }
  return {
    display,
    async stop() {
      wm?.kill('SIGKILL');
      server.kill('SIGTERM');
      await sleep(100);
    },
  };
}

// A fresh installation: the program and its web extension copied into a folder with
// the given site beside it (or none), plus its own home folder.
// files: extra site files, name → content, written beside the scenario.
export function prepareInstall({ site = fixtureSite, scenario, files = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'vantor-e2e-'));
  const app = join(root, 'app');
  mkdirSync(app);
  cpSync(binary, join(app, 'vantor-office'));
  cpSync(join(dirname(binary), 'web-extensions'), join(app, 'web-extensions'), { recursive: true });
  if (site) {
    cpSync(site, join(app, 'site'), { recursive: true, dereference: true });
    if (scenario !== undefined) writeFileSync(join(app, 'site', 'scenario.js'), scenario);
    for (const [name, content] of Object.entries(files)) writeFileSync(join(app, 'site', name), content);
  }
  mkdirSync(join(app, 'extra'));
  const home = join(root, 'home');
  mkdirSync(home);
  const runtime = join(root, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  return {
    root, app, home,
    env: {
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local', 'share'),
      XDG_STATE_HOME: join(home, '.local', 'state'),
      XDG_CACHE_HOME: join(home, '.cache'),
      XDG_RUNTIME_DIR: runtime,
    },
    cleanup() {
      removeTree(root);
    },
  };
}

// Removes a folder a run of a program used as its home. The desktop's document portal,
// started on the run's own bus, may leave its FUSE folder mounted inside it, and web
// processes may still be writing their caches for a moment.
export function removeTree(root) {
  for (const line of readFileSync('/proc/mounts', 'utf8').split('\n')) {
    const mountPoint = line.split(' ')[1];
    if (mountPoint && mountPoint.startsWith(`${root}/`)) {
      try { execFileSync('fusermount', ['-u', '-z', mountPoint], { stdio: 'ignore' }); } catch {}
      try { execFileSync('umount', ['-l', mountPoint], { stdio: 'ignore' }); } catch {}
    }
  }
  rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}

// A D-Bus session bus of the test's own, for runs that must meet on one bus (a second
// launch finds the running program there).
export async function startBus() {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
                       { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    daemon.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0].trim());
    });
    daemon.on('exit', () => reject(new Error('dbus-daemon ended')));
  });
  return { address, stop() { daemon.kill('SIGKILL'); } };
}

// A session bus that starts no services on demand: no keyring, no portals.
const bareBusConfig = `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>`;

// Shell text that starts an unlocked GNOME Keyring on the session bus (the test keyring
// lives in the install's home across restarts) and waits until it serves; $keyring is its pid.
export const withKeyring =
  "printf '%s' 'vantor-test-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets " +
  '>/dev/null 2>&1 & keyring=$!; gdbus wait --session --timeout 10 org.freedesktop.secrets;';

// Starts the program inside its own D-Bus session (the single-instance service needs one).
// bus: 'keyring' adds an unlocked GNOME Keyring as the Secret Service; 'bare' a bus that
// activates nothing (so there is no Secret Service at all). sharedBus: a bus from startBus()
// that the program joins instead of a session of its own.
export function launch(install, display, args = [], { cwd, bus, sharedBus } = {}) {
  const program = [join(install.app, 'vantor-office'), ...args];
  let command = ['--'];
  if (sharedBus) {
    command = program;
  } else if (bus === 'keyring') {
    command.push('sh', '-c', `${withKeyring} "$@"; status=$?; kill $keyring; exit $status`, 'sh', ...program);
  } else {
    if (bus === 'bare') {
      writeFileSync(join(install.root, 'bare-bus.conf'), bareBusConfig);
      command.unshift('--config-file', join(install.root, 'bare-bus.conf'));
    }
    command.push(...program);
  }
  const child = spawn(sharedBus ? command[0] : 'dbus-run-session', sharedBus ? command.slice(1) : command, {
    cwd: cwd ?? install.root,
    env: { ...process.env, ...install.env, DISPLAY: display, GDK_BACKEND: 'x11',
           NO_AT_BRIDGE: '1', WAYLAND_DISPLAY: '',
           ...(sharedBus ? { DBUS_SESSION_BUS_ADDRESS: sharedBus.address } : {}) },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,  // its own process group, so stopping it stops the whole tree
  });
  const run = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { run.stdout += d; });
  child.stderr.on('data', (d) => { run.stderr += d; });
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  // The program's own process (not the bus session around it), once it runs.
  run.programPid = () => {
    try {
      const found = execFileSync('pgrep', ['-g', String(child.pid), '-x', 'vantor-office'],
                                 { encoding: 'utf8' }).trim().split('\n')[0];
      return found ? Number(found) : null;
    } catch {
      return null;
    }
  };
  run.stop = async () => {
    const group = (signal) => { try { process.kill(-child.pid, signal); } catch {} };
    if (child.exitCode === null && child.signalCode === null) {
      // The program first, alone, as a logout would: its web processes must live on
      // long enough to finish writing page storage. The bus session ends with it.
      let program = '';
      try {
        program = execFileSync('pgrep', ['-g', String(child.pid), '-x', 'vantor-office'],
                               { encoding: 'utf8' }).trim().split('\n')[0];
      } catch {}
      if (program) {
        try { process.kill(Number(program), 'SIGTERM'); } catch {}
      } else {
        group('SIGTERM');
      }
      const timer = setTimeout(() => group('SIGKILL'), 3000);
      await run.exited;
      clearTimeout(timer);
    }
    group('SIGKILL');  // whatever the bus session started and left behind
  };
  return run;
}

function xdotool(display, args) {
  try {
    return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display },
                                           encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
}

// Visible top-level windows with their titles.
export function windows(display) {
  const ids = xdotool(display, ['search', '--onlyvisible', '--name', '.']).split('\n').filter(Boolean);
  return ids.map((id) => ({ id, title: xdotool(display, ['getwindowname', id]).trim() }))
            .filter((w) => w.title !== '');
}

export async function waitForTitle(display, match, timeoutMs = 30000) {
  const test = typeof match === 'string' ? (t) => t === match : (t) => match.test(t);
  return waitFor(`a window titled ${match}`, () => windows(display).find((w) => test(w.title)),
                 timeoutMs);
}

// The page's report: the fixture pages send "RESULT:<json>" as their document name.
export async function waitForResult(display, key, timeoutMs = 30000, everyMs = 100) {
  const prefix = `RESULT:${key}:`;
  const window = await waitFor(`the page's ${key} result`, () =>
    windows(display).find((w) => w.title.startsWith(prefix)), timeoutMs, everyMs);
  const json = window.title.slice(prefix.length, window.title.length - ` - ${plainTitle}`.length);
  return { window, value: JSON.parse(json) };
}

export function geometry(display, windowId) {
  const out = xdotool(display, ['getwindowgeometry', windowId]);
  const [, x, y] = /Position: (-?\d+),(-?\d+)/.exec(out);
  const [, width, height] = /Geometry: (\d+)x(\d+)/.exec(out);
  return { x: Number(x), y: Number(y), width: Number(width), height: Number(height) };
}

// The colour at (x, y) inside the window, read from the screen as the user sees it.
export function pixel(display, windowId, x, y) {
  const at = geometry(display, windowId);
  const out = execFileSync('import', ['-window', 'root', '-crop', `1x1+${at.x + x}+${at.y + y}`, 'txt:-'],
                           { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  const match = /#([0-9A-Fa-f]{6})\b/.exec(out) ??
                /#([0-9A-Fa-f]{2})[0-9A-Fa-f]{2}([0-9A-Fa-f]{2})[0-9A-Fa-f]{2}([0-9A-Fa-f]{2})/.exec(out);
  if (match && match.length === 4) return (match[1] + match[2] + match[3]).toUpperCase();
  if (!match) throw new Error(`no pixel in: ${out}`);
  return match[1].toUpperCase();
}

// xdotool as it is, for pointer work (mousemove, mousedown, ...).
export function xdo(display, ...args) {
  return xdotool(display, args);
}

export function key(display, windowId, keys) {
  xdotool(display, ['windowactivate', '--sync', windowId]);
  xdotool(display, ['key', '--clearmodifiers', ...keys]);
}

export function type(display, windowId, text) {
  xdotool(display, ['windowactivate', '--sync', windowId]);
  xdotool(display, ['type', '--delay', '20', text]);
}

// Page-side helpers for scenarios that need more than one report: `await step(name)` holds
// the page until the test calls allowStep(install, name), so a report stays in the title
// until the test has read it; sha256(buffer) gives the hex digest of the page's bytes;
// outcome(promise) turns a result or a rejection into a small reportable object.
export const pageHelpers = `
  window.step = async (name) => {
    for (;;) {
      try {
        const answer = await fetch('step-' + name + '.txt?' + Date.now(), { cache: 'no-store' });
        if (answer.ok) return;
      } catch {}
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  window.sha256 = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)),
                                             (b) => b.toString(16).padStart(2, '0')).join('');
  window.outcome = (promise) => Promise.resolve(promise).then((value) => ({ value }),
                                                             (e) => ({ error: String(e && e.message) }));
`;

export function allowStep(install, name) {
  writeFileSync(join(install.app, 'site', `step-${name}.txt`), 'go');
}

// The first visible titled window that the test accepts.
export async function waitForWindow(display, what, accept = () => true, timeoutMs = 30000) {
  return waitFor(what, () => windows(display).find(accept), timeoutMs);
}

export async function waitForWindowGone(display, windowId, timeoutMs = 30000) {
  return waitFor(`window ${windowId} to close`,
                 () => !windows(display).some((w) => w.id === windowId), timeoutMs);
}

// Accepts a GTK file chooser, after typing a full path when one is given: a save dialog takes
// it in its name field (everything in it selected first), an open dialog in the location
// field that ctrl+L opens. A Return that comes while the chooser is still reading its folder
// is lost, so Return is pressed again until the dialog has gone; so can be keys typed on a loaded
// machine before the field had opened, so the path is typed again (over what the field holds)
// before every second try.
export async function acceptFileChooser(display, windowId, { path, save = false, timeoutMs = 30000 } = {}) {
  const typePath = () => {
    key(display, windowId, [save ? 'ctrl+a' : 'ctrl+l']);
    if (!save) key(display, windowId, ['ctrl+a']);
    type(display, windowId, path);
  };
  if (path !== undefined) typePath();
  let tries = 0;
  await waitFor('the file chooser to accept', async () => {
    if (!windows(display).some((w) => w.id === windowId)) return true;
    if (path !== undefined && tries > 0 && tries % 2 === 0) typePath();
    tries++;
    key(display, windowId, ['Return']);
    await sleep(1500);
    return !windows(display).some((w) => w.id === windowId);
  }, timeoutMs);
}

// The icons a window gives the window manager (_NET_WM_ICON): size → ARGB pixels, row by row.
export function windowIcons(display, windowId) {
  const out = execFileSync('xprop', ['-len', '16777216', '-id', windowId, '-notype', '32c', '_NET_WM_ICON'],
                           { env: { ...process.env, DISPLAY: display }, encoding: 'utf8',
                             maxBuffer: 64 << 20 });
  const numbers = (out.split('=')[1] ?? '').split(',').map((n) => Number(n.trim())).filter(Number.isFinite);
  const icons = new Map();
  for (let at = 0; at + 2 <= numbers.length;) {
    const [width, height] = numbers.slice(at, at + 2);
    icons.set(width === height ? width : `${width}x${height}`,
              Uint32Array.from(numbers.slice(at + 2, at + 2 + width * height)));
    at += 2 + width * height;
  }
  return icons;
}

// A PNG's pixels in the same ARGB form.
export function pngPixels(path) {
  const rgba = execFileSync('convert', [path, '-depth', '8', 'rgba:-'], { maxBuffer: 64 << 20 });
  const pixels = new Uint32Array(rgba.length / 4);
  for (let i = 0; i < pixels.length; i++)
    pixels[i] = ((rgba[4 * i + 3] << 24) | (rgba[4 * i] << 16) | (rgba[4 * i + 1] << 8) | rgba[4 * i + 2]) >>> 0;
  return pixels;
}

// Every process below `rootPid` (bubblewrap may stand between), from /proc: its pid, its
// parent, the name the kernel keeps for it (cut to 15 bytes) and its stat fields after the
// name (fields[0] is the state, field 3 of proc(5)).
export function descendants(rootPid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const name = stat.slice(stat.indexOf('(') + 1, close);
      const fields = stat.slice(close + 2).split(' ');
      const ppid = Number(fields[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push({ pid: Number(entry), ppid, name, fields });
    } catch {}  // gone meanwhile
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      found.push(child);
      walk(child.pid);
    }
  };
  walk(rootPid);
  return found;
}

// The program's web processes.
export function webProcesses(programPid) {
  return descendants(programPid).filter((p) => p.name === 'WebKitWebProces').map((p) => p.pid);
}
