// Start-up: exec → first page shown, the shell beside WebKitGTK's MiniBrowser loading the
// same page, plus the peak resident size of each program's processes.
//
//   node bench/startup.mjs            (VANTOR_BINARY names the program; default: release build)
//   RUNS=7 node bench/startup.mjs
//
// Both programs start the same way (dbus-run-session, same display and environment, a
// private HOME each that persists across the runs, so every run after the discarded warm-up
// starts with a used profile) and both are "shown" when a visible window carries the title
// the page's script causes, probed with one xdotool call every 20 ms.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { harness, privateHome, benchSite, benchDir, miniBrowser, spawnGroup, waitForWindowName, peakMemory, processTree, cpuTime,
         now, median, ms, mb, ratio, table, machine, writeBenchJson, shellWindowSize } from './lib.mjs';

const runs = Number(process.env.RUNS ?? 7);
const settleMs = 1000;  // after the page shows, before reading the peaks and stopping

const x = await harness.startDisplay();
const install = harness.prepareInstall({
  site: benchSite, scenario: readFileSync(join(benchDir, 'fixtures', 'startup.js'), 'utf8'),
});
const pageUrl = `file://${join(install.app, 'site', 'index.html')}`;


const miniHome = privateHome('minibrowser');
const miniSandboxHome = privateHome('minibrowser-sandbox');

// The shell opens its first window at 1440×900, MiniBrowser at 1024×768 with a toolbar; what
// a start costs grows with the area the page is composited into (with software GL under Xvfb
// most of all), so the shell is also measured with its page exactly as large as MiniBrowser's.
let miniPage = null;  // { width, height } of MiniBrowser's page, from its warm-up
const shellAt = (size) => () => {
  shellWindowSize(install, size && size());
  return spawnGroup(join(install.app, 'vantor-office'), [], install.env, x.display, install.root);
};

const subjects = [
  { name: 'MiniBrowser --enable-sandbox', ui: 'MiniBrowser', pattern: '^BENCH-READY',
    start: () => spawnGroup(miniBrowser, ['--enable-sandbox', pageUrl], miniSandboxHome.env, x.display,
                            miniSandboxHome.home) },
  { name: 'MiniBrowser (default, no sandbox)', ui: 'MiniBrowser', pattern: '^BENCH-READY',
    start: () => spawnGroup(miniBrowser, [pageUrl], miniHome.env, x.display, miniHome.home) },
  { name: 'VantorOffice shell, page as large as MiniBrowser\'s', ui: 'vantor-office', pattern: '^RESULT:ready:',
    start: shellAt(() => miniPage) },
  { name: 'VantorOffice shell, default window (1440×900)', ui: 'vantor-office', pattern: '^RESULT:ready:',
    start: shellAt(null) },
];
for (const s of subjects) { s.times = []; s.cpu = []; s.page = []; s.memory = []; }

async function once(subject) {
  const started = now();
  const run = subject.start();
  try {
    const { seen, title } = await waitForWindowName(x.display, subject.pattern, 30000, 20);
    const cpu = cpuTime(run.child.pid);
    const page = Number(/(?:READY |ready:)(\d+)/.exec(title)?.[1]);
    const size = / (\d+)x(\d+)$/.exec(title);
    if (size && !miniPage) miniPage = { width: Number(size[1]), height: Number(size[2]) };
    await sleep(settleMs);
    return { ms: seen - started, cpu, page, memory: peakMemory(run.child.pid, subject.ui) };
  } catch (error) {
    const seen = harness.windows(x.display).map((w) => w.title);
    const tree = processTree(run.child.pid).map((p) => p.comm);
    throw new Error(`${subject.name}: ${error.message}; windows ${JSON.stringify(seen)}; processes ${tree}`);
  } finally {
    await run.stop();
    await sleep(300);
  }
}

try {
  console.log(`# Start-up: exec → first page shown (${runs} runs each, interleaved, medians)`);
  console.log(machine());
  for (const s of subjects) await once(s);  // warm-up: profile folders, disk cache
  for (let i = 0; i < runs; i++) {
    for (const s of subjects) {
      const r = await once(s);
      s.times.push(r.ms);
      s.cpu.push(r.cpu);
      s.page.push(r.page);
      s.memory.push(r.memory);
      process.stderr.write(`  run ${i + 1} ${s.name}: ${ms(r.ms)}, page ${ms(r.page)}, cpu ${ms(r.cpu)}, ${mb(r.memory.total)}\n`);
    }
  }
  const [miniSandbox, mini, shell, shellDefault] = subjects;
  const pick = (s, key) => median(s.memory.map((m) => m[key]));
  console.log();
  console.log(`MiniBrowser's page: ${miniPage ? `${miniPage.width}×${miniPage.height}` : 'size unknown'}`);
  console.log(table(
    ['program', 'exec → page shown (median)', 'min–max', 'vs MiniBrowser sandboxed', 'vs MiniBrowser',
     'of which navigation → page script', 'CPU time to page shown', 'CPU vs MiniBrowser sandboxed'],
    subjects.map((s) => [s.name, ms(median(s.times)), `${ms(Math.min(...s.times))}–${ms(Math.max(...s.times))}`,
                         ratio(median(s.times), median(miniSandbox.times)),
                         ratio(median(s.times), median(mini.times)), ms(median(s.page)),
                         ms(median(s.cpu)), ratio(median(s.cpu), median(miniSandbox.cpu))])));
  console.log();
  console.log(table(
    ['program', 'UI process peak', 'web process peak', 'network process peak', 'sum', 'sum vs MiniBrowser sandboxed'],
    subjects.map((s) => [s.name, mb(pick(s, 'ui')), mb(pick(s, 'web')), mb(pick(s, 'network')), mb(pick(s, 'total')),
                         ratio(pick(s, 'total'), pick(miniSandbox, 'total'))])));
  console.log('\nnavigation → page script: the page\'s own clock (performance.now()) when its script ran; the ' +
              'rest of the time is the program starting, its web process starting and the title reaching the window.');
  console.log('CPU time is user + system time of every process the run started (bus and portals ' +
              'included), read when the page showed; it is less sensitive to other load than the wall time.');
  console.log('Peaks are VmHWM (peak resident size, shared library pages counted in each process), ' +
              `read ${settleMs} ms after the page showed; medians over the runs.`);
  console.log(`load at end: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  writeBenchJson('startup', [
    { name: 'exec → page shown, same page size', value_ms: median(shell.times), baseline: miniSandbox.name,
      baseline_ms: median(miniSandbox.times), goal: 1.0 },
    { name: 'exec → page shown, default window', value_ms: median(shellDefault.times), baseline: miniSandbox.name,
      baseline_ms: median(miniSandbox.times), goal: null },
    { name: 'exec → page shown, same page size', value_ms: median(shell.times), baseline: mini.name,
      baseline_ms: median(mini.times), goal: null },
    { name: 'CPU time to page shown, same page size', value_ms: median(shell.cpu), baseline: miniSandbox.name,
      baseline_ms: median(miniSandbox.cpu), goal: null },
    { name: 'peak memory, all processes', unit: 'MiB', value: pick(shell, 'total') / 1048576,
      baseline: miniSandbox.name, baseline_value: pick(miniSandbox, 'total') / 1048576, goal: null },
  ]);
} finally {
  await x.stop();
  install.cleanup();
  harness.removeTree(miniHome.home);
  harness.removeTree(miniSandboxHome.home);
}
