// Helpers shared by the benchmark scripts: the binary to measure, the end-to-end harness,
// process-tree memory, a fine-grained window-title probe and table printing.

import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, existsSync, writeFileSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const benchDir = dirname(fileURLToPath(import.meta.url));
export const repoRoot = join(benchDir, '..');
// The end-to-end fixture site; each benchmark writes its own scenario.js into the copy.
export const benchSite = join(repoRoot, 'tests', 'fixtures', 'e2e-site');
export const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// The harness reads VANTOR_BINARY when it is imported, so the default is set first.
process.env.VANTOR_BINARY = resolve(process.env.VANTOR_BINARY ??
  join(repoRoot, 'build', 'release', 'src', 'platform', 'linux', 'vantor-office'));
export const binary = process.env.VANTOR_BINARY;
if (!existsSync(binary)) throw new Error(`no program at ${binary}; build it or set VANTOR_BINARY`);
export const harness = await import('../tests/e2e/harness.mjs');

export const now = () => Number(process.hrtime.bigint()) / 1e6;  // ms, monotonic

// The same environment the harness gives the shell, for any program started under a
// private D-Bus session in its own process group.
export function spawnGroup(command, args, env, display, cwd) {
  const child = spawn('dbus-run-session', ['--', command, ...args], {
    cwd,
    env: { ...process.env, ...env, DISPLAY: display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1',
           WAYLAND_DISPLAY: '' },
    stdio: ['ignore', 'ignore', 'ignore'],
    detached: true,
  });
  const exited = new Promise((done) => child.on('exit', () => done()));
  return {
    child,
    async stop() {
      const group = (signal) => { try { process.kill(-child.pid, signal); } catch {} };
      if (child.exitCode === null && child.signalCode === null) {
        group('SIGTERM');
        const timer = setTimeout(() => group('SIGKILL'), 3000);
        await exited;
        clearTimeout(timer);
      }
      group('SIGKILL');
    },
  };
}

// One xdotool call per probe (the harness's window list costs one call per window), so a
// 20 ms polling interval stays a 20 ms interval. Resolves with the time it was seen and the
// window's full title.
export async function waitForWindowName(display, pattern, timeoutMs = 30000, everyMs = 20) {
  const end = now() + timeoutMs;
  const env = { ...process.env, DISPLAY: display };
  for (;;) {
    const out = spawnSync('xdotool', ['search', '--onlyvisible', '--name', pattern], { env, encoding: 'utf8' });
    const seen = now();
    if (out.status === 0 && out.stdout.trim() !== '') {
      const id = out.stdout.trim().split('\n')[0];
      const title = spawnSync('xdotool', ['getwindowname', id], { env, encoding: 'utf8' }).stdout.trim();
      return { seen, title };
    }
    if (seen > end) throw new Error(`timed out waiting for a window named ${pattern}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

function statusKb(pid, field) {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// Every process below `root`, with its peak (VmHWM) and current resident size in bytes.
// The sandbox puts the web process under bwrap, still below the root in the host's view.
export function processTree(root) {
  return harness.descendants(root).map(({ pid, ppid, name, fields }) => ({
    pid, ppid, comm: name,
    // utime, stime, cutime, cstime (fields 14–17): the process's CPU time and that of
    // children it has already reaped, in clock ticks.
    ticks: Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14]),
    started: Number(fields[19]),  // field 22: when it started, in clock ticks after boot
    hwm: statusKb(pid, 'VmHWM') * 1024,
    rss: statusKb(pid, 'VmRSS') * 1024,
  }));
}

// Peak resident size by role: the UI process (`uiName`), the web process(es), the network
// process, and their sum. Desktop services the bus starts on demand (portals) are not the
// program's and are left out.
export function peakMemory(root, uiName) {
  const tree = processTree(root);
  const sum = (pred) => tree.filter(pred).reduce((a, p) => a + p.hwm, 0);
  const ui = sum((p) => p.comm === uiName.slice(0, 15));
  const web = sum((p) => p.comm.startsWith('WebKitWebProces'));
  const network = sum((p) => p.comm.startsWith('WebKitNetworkPr'));
  return { ui, web, network, total: ui + web + network };
}

export const ticksPerSecond = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;

// CPU time (user + system, ms) spent so far by everything below `root`.
export function cpuTime(root) {
  return processTree(root).reduce((a, p) => a + p.ticks, 0) * 1000 / ticksPerSecond;
}

// Resets the peak resident size of the program's processes to their current size, so the
// next reading shows the peak of what happened in between. Only the kernel's accounting
// changes.
export function resetPeaks(root, uiName) {
  for (const p of processTree(root)) {
    if (p.comm === uiName.slice(0, 15) || p.comm.startsWith('WebKit')) {
      try { writeFileSync(`/proc/${p.pid}/clear_refs`, '5'); } catch {}
    }
  }
}

// Current resident size by role, like peakMemory.
export function currentMemory(root, uiName) {
  const tree = processTree(root);
  const sum = (pred) => tree.filter(pred).reduce((a, p) => a + p.rss, 0);
  return { ui: sum((p) => p.comm === uiName.slice(0, 15)), web: sum((p) => p.comm.startsWith('WebKitWebProces')) };
}

export function meminfoKb(field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync('/proc/meminfo', 'utf8'));
  return m ? Number(m[1]) : 0;
}

// Peak of a system-wide /proc/meminfo figure over a stretch of time, sampled every 20 ms.
// Memory in memfds (shmem) belongs to no process's resident size until mapped, so this is
// where those copies show.
export function meminfoPeak(field) {
  const start = meminfoKb(field);
  let peak = start;
  const timer = setInterval(() => { peak = Math.max(peak, meminfoKb(field)); }, 20);
  return {
    start: start * 1024,
    stop() { clearInterval(timer); peak = Math.max(peak, meminfoKb(field)); return peak * 1024; },
    peak() { return Math.max(peak, meminfoKb(field)) * 1024; },
  };
}

export function median(values) {
  const v = [...values].sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

export const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

export function ms(value) {
  if (!Number.isFinite(value)) return '—';
  if (value < 1) return `${(value * 1000).toFixed(0)} µs`;
  if (value < 10) return `${value.toFixed(2)} ms`;
  if (value < 10000) return `${value.toFixed(0)} ms`;
  return `${(value / 1000).toFixed(1)} s`;
}

export function mb(bytes) {
  if (!Number.isFinite(bytes)) return '—';
  return `${(bytes / 1048576).toFixed(0)} MiB`;
}

export const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? `${(a / b).toFixed(2)}×` : '—');

export function table(headers, rows) {
  const cells = [headers, ...rows].map((r) => r.map(String));
  const widths = headers.map((_, i) => Math.max(...cells.map((r) => [...r[i]].length)));
  const line = (r) => `| ${r.map((c, i) => c + ' '.repeat(widths[i] - [...c].length)).join(' | ')} |`;
  return [line(cells[0]), `|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`,
          ...cells.slice(1).map(line)].join('\n');
}

export function machine() {
  const cpu = /model name\s*:\s*(.*)/.exec(readFileSync('/proc/cpuinfo', 'utf8'))?.[1] ?? '?';
  const cores = readFileSync('/proc/cpuinfo', 'utf8').split('\n').filter((l) => l.startsWith('processor')).length;
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const webkit = `WebKitGTK ${spawnSync('pkg-config', ['--modversion', 'webkit2gtk-4.1'], { encoding: 'utf8' }).stdout?.trim() ?? '?'}`;
  return `${new Date().toISOString()} · ${cores} cores (${cpu}) · ` +
         `${(meminfoKb('MemTotal') / 1048576).toFixed(0)} GiB RAM · ${webkit} · load ${load}`;
}

// When BENCH_JSON names a file, a benchmark writes its figures there for bench/run.mjs:
// {"benchmark": name, "rows": [{name, value_ms, baseline, baseline_ms, ratio, goal}]}.
// `goal` is the largest ratio that meets the goal (null: no goal). A figure that is not a
// time gives `unit` and its numbers in value/baseline_value, with value_ms null.
export function writeBenchJson(benchmark, rows) {
  const file = process.env.BENCH_JSON;
  if (!file) return;
  const out = rows.map((r) => {
    const value = r.value_ms ?? r.value;
    const base = r.baseline_ms ?? r.baseline_value;
    const row = { name: r.name, value_ms: r.value_ms ?? null, baseline: r.baseline ?? null,
                  baseline_ms: r.baseline_ms ?? null,
                  ratio: Number.isFinite(value) && Number.isFinite(base) && base > 0 ? value / base : null,
                  goal: r.goal ?? null };
    if (r.unit) Object.assign(row, { unit: r.unit, value: r.value, baseline_value: r.baseline_value });
    return row;
  });
  writeFileSync(file, JSON.stringify({ benchmark, rows: out }, null, 1) + '\n');
}

// A private HOME with its own XDG folders, so runs of one program share caches and settings
// with each other but not with the machine or the other program.
// Sets the size of the shell's first window for its next start, through the geometry it restores
// (`size` null: the shell's own default). Written before every start, as the shell saves its
// geometry when it ends.
export function shellWindowSize(install, size) {
  const file = join(install.env.XDG_CONFIG_HOME, 'kr.vantor.office', '.window-state.json');
  mkdirSync(dirname(file), { recursive: true });
  if (size) writeFileSync(file, JSON.stringify({ main: { width: size.width, height: size.height } }));
  else rmSync(file, { force: true });
}

export function privateHome(name) {
  const home = mkdtempSync(join(tmpdir(), `vantor-bench-${name}-`));
  const runtime = join(home, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  return {
    home,
    env: { HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local', 'share'),
           XDG_STATE_HOME: join(home, '.local', 'state'), XDG_CACHE_HOME: join(home, '.cache'),
           XDG_RUNTIME_DIR: runtime },
  };
}
