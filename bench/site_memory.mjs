// Memory of the UI process while the page fetches one large site file many times at once:
// its peak resident size over idle, and what it still holds a few seconds later, beside the
// same for a baseline program (an earlier build) in the same run.
//
//   VANTOR_BINARY=... BASELINE_BINARY=... node bench/site_memory.mjs
//
// FETCHES (300) parallel fetches of a SIZE_MIB (8) MiB file; REPS (3) runs per program, medians.
// The page reads every body to its end and drops each piece at once, so the web process holds
// little and the figures are the shell's.

import { copyFileSync, cpSync, rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { binary, benchSite, harness, processTree, resetPeaks, median, mb, ms, ratio, table,
         machine, now, writeBenchJson } from './lib.mjs';

const fetches = Number(process.env.FETCHES ?? 300);
const sizeMiB = Number(process.env.SIZE_MIB ?? 8);
const reps = Number(process.env.REPS ?? 3);
const baseline = process.env.BASELINE_BINARY;
const uiName = 'vantor-office';

const scenario = harness.pageHelpers + `(async () => {
  report('ready', true);
  await step('go');
  const started = performance.now();
  const counts = await Promise.all(Array.from({ length: ${fetches} }, async () => {
    const reader = (await fetch('big.bin', { cache: 'no-store' })).body.getReader();
    let bytes = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return bytes;
      bytes += value.length;
    }
  }));
  report('done', { ms: Math.round(performance.now() - started),
                   whole: counts.every((n) => n === ${sizeMiB * 1048576}) });
})();`;

const big = Buffer.alloc(sizeMiB * 1048576);
for (let i = 0; i < big.length; i += 4096) big[i] = i & 0xff;

function uiProcess(root) {
  return processTree(root).find((p) => p.comm === uiName);
}

async function measure(program) {
  const x = await harness.startDisplay();
  const install = harness.prepareInstall({ site: benchSite, scenario, files: { 'big.bin': big } });
  if (program !== binary) {
    copyFileSync(program, join(install.app, 'vantor-office'));
    rmSync(join(install.app, 'web-extensions'), { recursive: true, force: true });
    cpSync(join(dirname(program), 'web-extensions'), join(install.app, 'web-extensions'), { recursive: true });
  }
  const run = harness.launch(install, x.display);
  try {
    await harness.waitForResult(x.display, 'ready', 60000);
    await sleep(1000);
    const ui = uiProcess(run.child.pid);
    resetPeaks(run.child.pid, uiName);
    const idle = uiProcess(run.child.pid).rss;
    const started = now();
    harness.allowStep(install, 'go');
    const { value } = await harness.waitForResult(x.display, 'done', 600000);
    const wall = now() - started;
    const peak = uiProcess(run.child.pid).hwm;
    await sleep(3000);
    const after = uiProcess(run.child.pid).rss;
    if (!value.whole) throw new Error(`${program}: a body arrived short`);
    return { pid: ui.pid, idle, peak, after, pageMs: value.ms, wall };
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
}

const programs = [...(baseline ? [['baseline', baseline]] : []), ['this build', binary]];
const results = new Map(programs.map(([name]) => [name, []]));
for (let rep = 0; rep < reps; rep++) {
  for (const [name, program] of programs) {
    results.get(name).push(await measure(program));
    process.stderr.write('.');
  }
}
process.stderr.write('\n');

console.log(`${machine()}`);
console.log(`${fetches} parallel fetches of a ${sizeMiB} MiB site file, ${reps} runs each, medians\n`);
const base = baseline ? results.get('baseline') : null;
const rows = programs.map(([name, program]) => {
  const r = results.get(name);
  const growth = median(r.map((m) => m.peak - m.idle));
  const held = median(r.map((m) => m.after - m.idle));
  const time = median(r.map((m) => m.pageMs));
  return [name, program, mb(median(r.map((m) => m.idle))), mb(median(r.map((m) => m.peak))),
          mb(growth), base ? ratio(growth, median(base.map((m) => m.peak - m.idle))) : '—',
          mb(held), ms(time), base ? ratio(time, median(base.map((m) => m.pageMs))) : '—'];
});
console.log(table(['program', 'binary', 'UI idle RSS', 'UI peak RSS', 'peak over idle', 'vs baseline',
                   'held 3 s after, over idle', 'page: all fetches done', 'vs baseline'], rows));

const mine = results.get('this build');
const growthMiB = median(mine.map((m) => m.peak - m.idle)) / 1048576;
const jsonRows = [
  // The goal is a bound, not another program: the peak over idle against 16 MiB.
  { name: `UI peak over idle, ${fetches} × ${sizeMiB} MiB fetches`, unit: 'MiB', value: growthMiB,
    baseline: 'the 16 MiB bound', baseline_value: 16, goal: 1.0 },
];
if (base) {
  jsonRows.push({ name: `UI peak over idle, ${fetches} × ${sizeMiB} MiB fetches`, unit: 'MiB', value: growthMiB,
                  baseline: `baseline build ${baseline}`,
                  baseline_value: median(base.map((m) => m.peak - m.idle)) / 1048576, goal: null });
  jsonRows.push({ name: 'page: all fetches done', value_ms: median(mine.map((m) => m.pageMs)),
                  baseline: `baseline build ${baseline}`, baseline_ms: median(base.map((m) => m.pageMs)), goal: null });
}
writeBenchJson('site_memory', jsonRows);
