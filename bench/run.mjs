// Every benchmark in one command, and one table of their ratios against the baselines each
// measured in the same run, with the machine's load while each ran.
//
//   node bench/run.mjs                      (all; VANTOR_BINARY as for the others)
//   ONLY=startup,site node bench/run.mjs    (a subset, by the names below)
//
// Each benchmark runs as its own process with BENCH_JSON naming a file it writes its
// figures to; its own full tables go to this command's standard error as it runs, and the
// summary table to standard output at the end. Settings of the single benchmarks (RUNS,
// REPS, SIZES, FETCHES, ...) pass through.

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const benchDir = dirname(fileURLToPath(import.meta.url));
const repoRoot = join(benchDir, '..');
const binary = resolve(process.env.VANTOR_BINARY ??
  join(repoRoot, 'build', 'release', 'src', 'platform', 'linux', 'vantor-office'));
// The C++ benchmark of the same build: build/<preset>/bench/ beside build/<preset>/src/.
const siteServerBench = process.env.SITE_SERVER_BENCH ??
  join(dirname(binary), '..', '..', '..', 'bench', 'vantor-bench-site-server');

const benchmarks = [
  { name: 'site_server', command: [siteServerBench] },
  { name: 'startup', command: [process.execPath, join(benchDir, 'startup.mjs')] },
  { name: 'site', command: [process.execPath, join(benchDir, 'site.mjs')] },
  { name: 'site_memory', command: [process.execPath, join(benchDir, 'site_memory.mjs')] },
  // Small calls and the large transfers both ways.
  { name: 'transport', command: [process.execPath, join(benchDir, 'transport.mjs')] },
];
const only = process.env.ONLY ? new Set(process.env.ONLY.split(',').map((s) => s.trim())) : null;
if (only) {
  for (const name of only) {
    if (!benchmarks.some((b) => b.name === name)) throw new Error(`no benchmark named ${name}`);
  }
}

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const oneMinuteLoad = () => load().split(' ')[0];

function run(command, env) {
  return new Promise((done) => {
    const child = spawn(command[0], command.slice(1), {
      cwd: repoRoot, env: { ...process.env, ...env, VANTOR_BINARY: binary },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    child.stdout.on('data', (d) => process.stderr.write(d));
    child.on('error', (error) => done({ code: null, error: error.message }));
    child.on('exit', (code, signal) => done({ code, signal }));
  });
}

function figure(value, unit) {
  if (!Number.isFinite(value)) return '—';
  if (unit && unit !== 'ms') return `${value.toFixed(value < 10 ? 1 : 0)} ${unit}`;
  if (value < 1) return `${(value * 1000).toFixed(0)} µs`;
  if (value < 10000) return `${value.toFixed(value < 10 ? 2 : 0)} ms`;
  return `${(value / 1000).toFixed(1)} s`;
}

function table(headers, rows) {
  const cells = [headers, ...rows].map((r) => r.map(String));
  const widths = headers.map((_, i) => Math.max(...cells.map((r) => [...r[i]].length)));
  const line = (r) => `| ${r.map((c, i) => c + ' '.repeat(widths[i] - [...c].length)).join(' | ')} |`;
  return [line(cells[0]), `|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`,
          ...cells.slice(1).map(line)].join('\n');
}

const work = mkdtempSync(join(tmpdir(), 'vantor-bench-run-'));
const rows = [];
const started = new Date();
try {
  for (const bench of benchmarks) {
    if (only && !only.has(bench.name)) continue;
    if (!existsSync(bench.command[0])) {
      rows.push([bench.name, `not run: no ${bench.command[0]}`, '', '', '', '', '', '', '']);
      continue;
    }
    const json = join(work, `${bench.name}.json`);
    const loadBefore = oneMinuteLoad();
    process.stderr.write(`\n## ${bench.name} (load ${load()})\n`);
    const outcome = await run(bench.command, { BENCH_JSON: json });
    const loads = `${loadBefore}–${oneMinuteLoad()}`;
    if (!existsSync(json)) {
      const why = outcome.code === 0 ? 'it wrote no BENCH_JSON figures'
                                     : `it failed (${outcome.error ?? outcome.signal ?? `exit ${outcome.code}`})`;
      rows.push([bench.name, `not measured: ${why}`, '', '', '', '', '', '', loads]);
      continue;
    }
    const result = JSON.parse(readFileSync(json, 'utf8'));
    for (const r of result.rows) {
      const unit = r.unit ?? 'ms';
      const value = r.value_ms ?? r.value;
      const base = r.baseline_ms ?? r.baseline_value;
      const met = r.goal == null || r.ratio == null ? '' : r.ratio <= r.goal ? 'yes' : 'no';
      rows.push([result.benchmark, r.name, figure(value, unit), r.baseline ?? '', figure(base, unit),
                 r.ratio == null ? '—' : `${r.ratio.toFixed(2)}×`, r.goal == null ? '' : `≤ ${r.goal}×`, met,
                 loads]);
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

console.log(`\n# All benchmarks · started ${started.toISOString()} · ${binary}`);
console.log(table(['benchmark', 'figure', 'value', 'baseline (same run)', 'baseline value', 'ratio', 'goal', 'met',
                   'load (1 min, start–end)'], rows));
console.log(`load at end: ${load()}`);
