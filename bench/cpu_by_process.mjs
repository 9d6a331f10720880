// Where start-up's CPU time goes: exec → first page shown, the shell beside MiniBrowser with
// its sandbox on, CPU time (user + system) per process kind at the moment the page shows.
//
//   RUNS=5 node bench/cpu_by_process.mjs     (VANTOR_BINARY names the program; default: release build)

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { harness, benchSite, benchDir, miniBrowser, spawnGroup, waitForWindowName, processTree, privateHome,
         median, ms, ratio, table, machine, shellWindowSize, ticksPerSecond } from './lib.mjs';

const runs = Number(process.env.RUNS ?? 5);
const x = await harness.startDisplay();
const install = harness.prepareInstall({
  site: benchSite, scenario: readFileSync(join(benchDir, 'fixtures', 'startup.js'), 'utf8'),
});
const pageUrl = `file://${join(install.app, 'site', 'index.html')}`;
const miniHome = privateHome('minibrowser-sandbox-cpu');
const ticks = 1000 / ticksPerSecond;  // ms per clock tick

// The shell's page as large as MiniBrowser's (PAGE=WxH, MiniBrowser's page here), through the
// window geometry the shell restores; PAGE=default leaves the shell's own default window.
const [width, height] = (process.env.PAGE ?? '1024x730').split('x').map(Number);
const subjects = [
  { name: 'shell', pattern: '^RESULT:ready:',
    start: () => {
      shellWindowSize(install, width ? { width, height } : null);
      return spawnGroup(join(install.app, 'vantor-office'), [], install.env, x.display, install.root);
    } },
  { name: 'MiniBrowser --enable-sandbox', pattern: '^BENCH-READY',
    start: () => spawnGroup(miniBrowser, ['--enable-sandbox', pageUrl], miniHome.env, x.display, miniHome.home) },
];
const kind = (comm) => comm.replace(/[0-9]+$/, '').replace(/^(vantor-office|MiniBrowser)$/, 'UI process');

// Per process kind: CPU time (ms), how many, and when the first started after the UI process
// (ms; /proc start times count in ticks).
async function once(subject) {
  const run = subject.start();
  try {
    await waitForWindowName(x.display, subject.pattern, 30000, 20);
    const tree = processTree(run.child.pid);
    const ui = tree.find((p) => kind(p.comm) === 'UI process');
    const byKind = {};
    for (const p of tree) {
      const k = (byKind[kind(p.comm)] ??= { cpu: 0, count: 0, startsAt: (p.started - ui.started) * ticks });
      k.cpu += p.ticks * ticks;
      k.count += 1;
    }
    return byKind;
  } finally {
    await run.stop();
    await sleep(300);
  }
}

try {
  console.log(machine());
  for (const s of subjects) { await once(s); s.runs = []; }
  for (let i = 0; i < runs; i++) for (const s of subjects) s.runs.push(await once(s));
  const kinds = [...new Set(subjects.flatMap((s) => s.runs.flatMap((r) => Object.keys(r))))].sort();
  const med = (s, k, field) => median(s.runs.map((r) => r[k]?.[field] ?? 0));
  const total = (s) => median(s.runs.map((r) => Object.values(r).reduce((a, k) => a + k.cpu, 0)));
  const [shell, mini] = subjects;
  console.log(table(
    ['process', ...subjects.map((s) => `${s.name}: CPU, count, starts at`), 'CPU difference'],
    [...kinds.map((k) => [k, ...subjects.map((s) => `${ms(med(s, k, 'cpu'))}, ${med(s, k, 'count')}, ` +
                                                     `${ms(med(s, k, 'startsAt'))}`),
                          `${Math.round(med(shell, k, 'cpu') - med(mini, k, 'cpu'))} ms`]),
     ['all', ...subjects.map((s) => ms(total(s))), ratio(total(shell), total(mini))]]));
  console.log(`CPU time at the moment the page showed and start after the UI process, medians of ${runs} runs ` +
              `(a process's CPU time and start count in ${ticks} ms ticks).`);
} finally {
  await x.stop();
  install.cleanup();
}
