// Page ↔ shell transport of the real program, each figure beside a baseline measured in
// the same run:
//   - small command round trip (shell_app_version) beside the page's fetch() of a tiny
//     site file (vantor://localhost/tiny.txt, not cached);
//   - host → page: a document named on the command line and delivered to onOpenFile,
//     beside `cat FILE > /dev/null` plus the page's own `new Uint8Array(n).fill(1)` (the
//     floor: reading the bytes once and touching fresh memory once), and for 100 MiB beside
//     the page's fetch() of the same bytes from the site scheme;
//   - page → host: saveFile of that document until its answer (which comes after the fsync)
//     beside `dd if=DOC of=FILE bs=1M conv=fsync` into the same folder (the same bytes, DOC
//     warm in the page cache), run right before the save with the program up and the document
//     open, after the same pause (see settleMemory); beside the same dd run right after the
//     program ended, which finds memory just freed; and beside dd from /dev/zero: virtual
//     disks here store runs of zeros far faster than other bytes, so zeros are no yardstick;
//   - peak resident size (VmHWM) of the UI and web process, and the system's peak Shmem
//     (memfds), beside the payload size.
//
//   node bench/transport.mjs      (VANTOR_BINARY names the program; default: release build)
//   REPS=5 SIZES=100,1024 BENCH_TMP=/tmp node bench/transport.mjs
//   BENCH_JSON=out.json node bench/transport.mjs   (also writes the figures with a baseline as
//   {"benchmark":"transport","rows":[{name, value_ms, baseline, baseline_ms, ratio, goal}]})

import { mkdtempSync, writeFileSync, readFileSync, rmSync, linkSync, copyFileSync, readdirSync, openSync,
         closeSync, statSync, writeSync } from 'node:fs';
import { spawnSync, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { harness, benchSite, benchDir, peakMemory, currentMemory, resetPeaks, meminfoPeak, now, median, ms, mb, ratio, table,
         machine } from './lib.mjs';

const reps = Number(process.env.REPS ?? 5);
const sizesMiB = (process.env.SIZES ?? '100,1024').split(',').map(Number);
const fetchLimitMiB = 100;  // a scheme fetch of 1 GiB takes minutes here (about 329 s measured)
const MiB = 1048576;

const scenarioCode = readFileSync(join(benchDir, 'fixtures', 'transport.js'), 'utf8');
const x = await harness.startDisplay();
const install = harness.prepareInstall({ site: benchSite, scenario: '' });
const site = join(install.app, 'site');
const work = mkdtempSync(join(process.env.BENCH_TMP ?? tmpdir(), 'vantor-bench-data-'));
writeFileSync(join(site, 'tiny.txt'), 'ok\n');

function timed(fn) {
  const start = now();
  fn();
  return now() - start;
}

function cat(file) {
  const devNull = openSync('/dev/null', 'w');
  try {
    return timed(() => spawnSync('cat', [file], { stdio: ['ignore', devNull, 'ignore'] }));
  } finally {
    closeSync(devNull);
  }
}

function dd(sizeMiB, source = '/dev/zero', { keep = false } = {}) {
  const out = join(work, 'dd.bin');
  const took = timed(() => {
    const r = spawnSync('dd', [`if=${source}`, `of=${out}`, 'bs=1M', `count=${sizeMiB}`, 'conv=fsync'],
                        { stdio: 'ignore' });
    if (r.status !== 0) throw new Error('dd failed');
  });
  if (!keep) rmSync(out, { force: true });
  return took;
}

// The virtual machines here hand memory a process frees back to their host within a second
// or two (free page reporting), and taking such memory again costs the host's page faults:
// writing 1 GiB into the page cache took 1.6-1.7 s after a pause of 2 s or more, against 0.4 s
// into memory freed just before. Whichever step came right after a large free (the program's
// end, a file deleted) would look four times faster than the same step at another moment. So
// every timed step and its yardstick start after this pause, from memory in the same state:
// the state a user's document finds after the machine has been idle.
const settleMs = 3000;
const settleMemory = () => sleep(settleMs);

// Document content that no layer can shortcut (no holes, no zero pages): one random MiB
// written over and over.
function makeFile(path, size) {
  const block = randomBytes(Math.min(size, MiB));
  const fd = openSync(path, 'w');
  try {
    for (let done = 0; done < size;) {
      done += writeSync(fd, block, 0, Math.min(block.length, size - done));
    }
  } finally {
    closeSync(fd);
  }
}

// One launch of the program with the page set up by `config`; `steps` are the report keys
// it will send, in order. After each, the processes' peaks are read and reset, so each
// step's figures are the peak of that step alone, beside the size it started from.
async function launchRun(config, args, steps, timeoutMs = 180000, beforeAck = {}) {
  for (const name of readdirSync(site)) if (name.startsWith('ack-')) rmSync(join(site, name));
  writeFileSync(join(site, 'scenario.js'), `const BENCH = ${JSON.stringify(config)};\n${scenarioCode}`);
  let shmem = meminfoPeak('Shmem');
  let before = { ui: NaN, web: NaN };
  const spawned = Date.now();
  const run = harness.launch(install, x.display, args);
  const out = { spawned, values: {}, memory: {} };
  try {
    for (const key of steps) {
      // The page times every step itself, so the results are looked for seldom: each look
      // starts xdotool processes, which would take a core from the program while it works.
      const { value } = await Promise.race([
        harness.waitForResult(x.display, key, timeoutMs, 1000),
        run.exited.then((e) => { throw new Error(`program ended (${JSON.stringify(e)}): ${run.stderr.slice(-2000)}`); }),
      ]);
      out.values[key] = value;
      const peak = peakMemory(run.child.pid, 'vantor-office');
      out.memory[key] = { ...peak, before, shmemStart: shmem.start, shmemPeak: shmem.stop() };
      before = currentMemory(run.child.pid, 'vantor-office');
      await beforeAck[key]?.();
      resetPeaks(run.child.pid, 'vantor-office');
      shmem = meminfoPeak('Shmem');
      writeFileSync(join(site, `ack-${key}.txt`), 'ok');
    }
  } finally {
    shmem.stop();
    await run.stop();
    await sleep(300);
  }
  return out;
}

// Fresh memory touched once by native code (memset), in this process: a stricter floor than
// the page's own fill.
function nativeFill(size) {
  const start = now();
  const buffer = Buffer.allocUnsafeSlow(size);
  buffer.fill(1);
  return now() - start;
}

const results = { small: [], smallInfo: null };
for (const size of sizesMiB) {
  results[size] = { cat: [], dd: [], ddSame: [], floor: [], native: [], open: [], openE2E: [], afterLoad: [], ddAfter: [], save: [], saveCopy: [], saveTouch: [], fetch: [], mem: [] };
}

try {
  console.log(`# Transport (${reps} repetitions, medians)`);
  console.log(machine());
  console.log(execFileSync('df', ['-h', work], { encoding: 'utf8' }).trim().split('\n').pop());

  const tiny = join(work, 'tiny.pdf');
  writeFileSync(tiny, 'x');
  const docs = {};
  for (const size of sizesMiB) {
    docs[size] = join(work, `doc-${size}.pdf`);
    makeFile(docs[size], size * MiB);
    if (size <= fetchLimitMiB) {
      const served = join(site, `payload-${size}.bin`);
      try { linkSync(docs[size], served); } catch { copyFileSync(docs[size], served); }
    }
  }

  // Small calls: one run, several rounds, invoke and fetch alternating.
  const smallConfig = { mode: 'small', calls: 2000, batch: 100, rounds: 5 };
  const small = await launchRun(smallConfig, [],
                                ['small-info', ...Array.from({ length: smallConfig.rounds }, (_, i) => `small-${i}`)]);
  results.smallInfo = small.values['small-info'];
  for (let i = 0; i < smallConfig.rounds; i++) results.small.push(small.values[`small-${i}`]);
  process.stderr.write(`  small calls: ${JSON.stringify(results.small)}\n`);

  for (let rep = 0; rep < reps; rep++) {
    for (const size of sizesMiB) {
      const r = results[size];
      // The same program start with a one-byte document: what the large one costs on top.
      const base = await launchRun({ mode: 'doc' }, [tiny], ['open']);
      const config = { mode: 'doc', save: true, floor: true,
                       fetch: size <= fetchLimitMiB ? `payload-${size}.bin` : null };
      const steps = ['open', 'floor', 'touched', 'save', ...(config.fetch ? ['fetch'] : []), 'done'];
      // Each timed step and its yardstick start from memory in the same state (see
      // settleMemory). dd runs right before the save, with the program up and the document
      // open, and its file is kept until the save is done so the save cannot reuse its memory.
      const beforeAck = {
        open: settleMemory,
        touched: async () => {
          await settleMemory();
          r.ddSame.push(dd(size, docs[size], { keep: true }));
          await settleMemory();
        },
        save: () => rmSync(join(work, 'dd.bin'), { force: true }),
      };
      await settleMemory();
      const big = await launchRun(config, [docs[size]], steps, 180000, beforeAck);
      const v = big.values;
      if (v.open.n !== size * MiB) throw new Error(`the page got ${v.open.n} bytes, not ${size * MiB}`);
      if (!v.save.ok) throw new Error(`save failed: ${v.save.reason}`);
      if (statSync(docs[size]).size !== size * MiB) throw new Error('the saved file has the wrong size');
      if (config.fetch && v.fetch.n !== size * MiB) throw new Error(`fetch got ${v.fetch.n} bytes`);
      r.open.push(v.open.ms);
      r.openE2E.push((v.open.arrived - big.spawned) - (base.values.open.arrived - base.spawned));
      r.afterLoad.push((v.open.arrived - v.open.loaded) - (base.values.open.arrived - base.values.open.loaded));
      r.save.push(v.save.ms);
      r.saveCopy.push(v.save.copy);
      r.saveTouch.push(v.save.touch);
      r.floor.push(v.floor.ms);
      if (config.fetch) r.fetch.push(v.fetch.ms);
      r.mem.push({ base: base.memory.open, open: big.memory.open, save: big.memory.save });
      cat(docs[size]);  // warm, as the program found it
      r.cat.push(median([cat(docs[size]), cat(docs[size]), cat(docs[size])]));
      r.ddAfter.push(dd(size, docs[size]));
      r.dd.push(dd(size));
      r.native.push(nativeFill(size * MiB));
      process.stderr.write(`  rep ${rep + 1} ${size} MiB: open ${v.open.ms} ms (after load +${r.afterLoad.at(-1)} ms, ` +
                           `from spawn +${r.openE2E.at(-1)} ms), ` +
                           `save ${v.save.ms} ms (page's first read before it ${v.save.touch} ms), floor fill ${v.floor.ms} ms, cat ${r.cat.at(-1).toFixed(0)} ms, ` +
                           `dd ${r.ddSame.at(-1).toFixed(0)} ms (after the program ${r.ddAfter.at(-1).toFixed(0)} ms, zeros ${r.dd.at(-1).toFixed(0)} ms), native fill ${r.native.at(-1).toFixed(0)} ms${config.fetch ? `, fetch ${v.fetch.ms} ms` : ''}\n`);
    }
  }

  // ---- tables
  const info = results.smallInfo;
  const inv = median(results.small.map((s) => s.invoke.median));
  const invMean = median(results.small.map((s) => s.invoke.mean));
  const fet = median(results.small.map((s) => s.fetch.median));
  const fetMean = median(results.small.map((s) => s.fetch.mean));
  const fastest = Math.min(inv, fet);
  console.log(`\n## Small call round trip (${smallConfig.rounds} rounds × ${smallConfig.calls} calls each, ` +
              `timed in batches of ${smallConfig.batch}; page clock step ${info.tick} ms)`);
  console.log(table(['channel', 'per call (median of batches)', 'per call (mean)', 'vs fastest channel'], [
    ['__vantorInvoke("shell_app_version")', ms(inv), ms(invMean), ratio(inv, fastest)],
    ['fetch("vantor://localhost/tiny.txt", no-store)', ms(fet), ms(fetMean), ratio(fet, fastest)],
  ]));

  console.log('\n## Host → page (document named on the command line → ArrayBuffer in onOpenFile)');
  const rows = [];
  for (const size of sizesMiB) {
    const r = results[size];
    const floor = median(r.cat) + median(r.floor);
    const strict = median(r.cat) + median(r.native);
    const row = (what, value, compare = true) =>
      rows.push([`${size} MiB`, what, ms(value), compare ? ratio(value, floor) : '', compare ? ratio(value, strict) : '']);
    row('cat FILE > /dev/null (page cache)', median(r.cat), false);
    row('page: new Uint8Array(n).fill(1)', median(r.floor), false);
    row('native: fresh buffer, memset', median(r.native), false);
    row('floor = cat + page fill', floor);
    row('open message → ArrayBuffer (in the page)', median(r.open));
    row('page load → ArrayBuffer, minus the 1-byte run', median(r.afterLoad));
    row('spawn → ArrayBuffer, minus the 1-byte run', median(r.openE2E));
    if (r.fetch.length) row('page fetch() of the same bytes (site scheme)', median(r.fetch));
    else rows.push([`${size} MiB`, 'page fetch() of the same bytes (site scheme)', `skipped (over ${fetchLimitMiB} MiB)`, '', '']);
  }
  console.log(table(['size', 'measure', 'time (median)', 'vs floor', 'vs cat + native fill'], rows));
  console.log('open message → ArrayBuffer: the page-side transfer (the shell read the file before it sent the ' +
              'message). page load → ArrayBuffer: what the page waits once it is up, beyond a one-byte document ' +
              '(the shell reads the file while the page loads). spawn → ArrayBuffer: everything from exec, beyond ' +
              'the same start with a one-byte document (two separate starts, so other load on the machine shows ' +
              `here most). fetch() is skipped above ${fetchLimitMiB} MiB: 1 GiB through the site scheme takes minutes.`);

  console.log('\n## Page → host (saveFile until its answer, after fsync, rename and folder fsync)');
  console.log(table(['size', 'dd conv=fsync, same bytes', 'saveFile', 'vs dd', 'dd right after the program ended',
                     'vs that dd', 'dd from /dev/zero', 'vs dd of zeros',
                     'of which until saveFile() returns', 'rest: until the answer',
                     'before: the page reads its bytes once (untimed in the save)'], sizesMiB.map((size) => {
    const r = results[size];
    return [`${size} MiB`, ms(median(r.ddSame)), ms(median(r.save)), ratio(median(r.save), median(r.ddSame)),
            ms(median(r.ddAfter)), ratio(median(r.save), median(r.ddAfter)),
            ms(median(r.dd)), ratio(median(r.save), median(r.dd)),
            ms(median(r.saveCopy)), ms(median(r.save.map((t, i) => t - r.saveCopy[i]))), ms(median(r.saveTouch))];
  })));
  console.log('saveFile() returns its promise at once; the shell then makes the temporary file, the web process ' +
              'hands the page\'s bytes to a pipe by reference a pipe-full at a time (copied once into its own scratch ' +
              'array), the shell splices them into the file and starts its writeback as they arrive, then fsyncs, ' +
              'renames and fsyncs the folder before the answer. The page reads its bytes once before the save, as a ' +
              'page that parsed or made them has; dd of /dev/zero is shown because this disk stores zeros faster.');

  console.log('\n## Peak memory beside the payload (VmHWM of each process; system-wide Shmem for memfds)');
  const memRows = [];
  const share = (bytes, n) => `${bytes < 0 ? '−' : '+'}${mb(Math.abs(bytes))} (${(bytes / n).toFixed(2)}×)`;
  for (const size of sizesMiB) {
    const n = size * MiB;
    const mem = results[size].mem;
    // Launch and open: over the peak of the same start with a one-byte document.
    const openGrow = (key) => median(mem.map((m) => m.open[key] - m.base[key]));
    memRows.push([`${size} MiB`, 'start + open', `${mb(median(mem.map((m) => m.open.ui)))} ${share(openGrow('ui'), n)}`,
                  `${mb(median(mem.map((m) => m.open.web)))} ${share(openGrow('web'), n)}`,
                  share(median(mem.map((m) => m.open.shmemPeak - m.open.shmemStart)), n)]);
    // Save: over each process's size when the save began (peaks reset there).
    const saveGrow = (key) => median(mem.map((m) => m.save[key] - m.save.before[key]));
    memRows.push([`${size} MiB`, 'save', `${mb(median(mem.map((m) => m.save.ui)))} ${share(saveGrow('ui'), n)}`,
                  `${mb(median(mem.map((m) => m.save.web)))} ${share(saveGrow('web'), n)}`,
                  share(median(mem.map((m) => m.save.shmemPeak - m.save.shmemStart)), n)]);
  }
  console.log(table(['payload', 'stage', 'UI process peak (growth, × payload)', 'web process peak (growth, × payload)',
                     'system Shmem peak growth (× payload)'], memRows));
  console.log('start + open: growth over the same start with a one-byte document. save: growth over the size ' +
              'each process had when the save began. The page holds the payload once by design (its ArrayBuffer), ' +
              'so 1.00× in the web process at open is no extra copy. Memfd pages belong to no process until mapped; ' +
              'they show in Shmem, which is system-wide (other programs move it too).');
  const loadAtEnd = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`\nload at end: ${loadAtEnd}`);

  // For the benchmark runner: every figure that has a baseline from this run.
  if (process.env.BENCH_JSON) {
    const row = (name, value, baseline, baselineMs, goal) =>
      ({ name, value_ms: value, baseline, baseline_ms: baselineMs, ratio: value / baselineMs, goal });
    const rowsOut = [
      row('small call: __vantorInvoke round trip', inv, 'fetch() of a tiny site file', fet, null),
    ];
    for (const size of sizesMiB) {
      const r = results[size];
      const floor = median(r.cat) + median(r.floor);
      rowsOut.push(row(`open ${size} MiB: open message → ArrayBuffer`, median(r.open),
                       'cat FILE + page fill of a fresh buffer', floor, size === 1024 ? 1.2 : null));
      if (r.fetch.length) {
        rowsOut.push(row(`open ${size} MiB: page fetch() from the site scheme`, median(r.fetch),
                         'cat FILE + page fill of a fresh buffer', floor, null));
      }
      rowsOut.push(row(`save ${size} MiB: saveFile until its answer`, median(r.save),
                       'dd conv=fsync of the same bytes', median(r.ddSame),
                       size === 100 || size === 1024 ? 1.2 : null));
      rowsOut.push(row(`save ${size} MiB: saveFile until its answer`, median(r.save),
                       'dd conv=fsync from /dev/zero', median(r.dd), null));
    }
    writeFileSync(process.env.BENCH_JSON,
                  JSON.stringify({ benchmark: 'transport', load: loadAtEnd, rows: rowsOut }, null, 2) + '\n');
  }
} finally {
  await x.stop();
  install.cleanup();
  rmSync(work, { recursive: true, force: true });
}
