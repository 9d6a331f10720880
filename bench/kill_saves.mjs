// SIGKILL during real saves of real files through the real program: the page saves one
// document over and over through its token, alternating two contents; the benchmark
// kills the program (and with it its web processes) at a random moment and checks that
// the document on disk is wholly one of the two contents. The baseline is the same kill,
// as often and with the same delays, of a small program that saves the two contents in
// place (truncate, then write, as a naive editor does): its torn files show that the
// kills land in the middle of writes.
//
//   node bench/kill_saves.mjs          (VANTOR_BINARY names the program; default: release build)
//   KILLS=1000 BASELINE_KILLS=100 SIZE_MIB=4 MAX_DELAY_MS=400 node bench/kill_saves.mjs

import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { harness, now, table, machine } from './lib.mjs';

const kills = Number(process.env.KILLS ?? 1000);
const sizeMiB = Number(process.env.SIZE_MIB ?? 4);
const maxDelayMs = Number(process.env.MAX_DELAY_MS ?? 400);
// The baseline only has to show that random kills tear what is not saved safely.
const baselineKills = Number(process.env.BASELINE_KILLS ?? 100);
const size = sizeMiB * 1048576;

// Two contents no prefix or mixture of which equals the other.
const content = (seed) => {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * (seed * 2 + 1) + seed * 97 + (i >> 11)) & 0xff;
  return bytes;
};
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const contents = [content(1), content(2)];
const known = new Map(contents.map((c, i) => [sha(c), i]));

// The page saves the document it was given, alternating the two contents it fetches from
// the site, and tells the benchmark how many saves are done.
const scenario = `
  vantorDesktop.onOpenFile(async (doc) => {
    const a = new Uint8Array(await (await fetch('a.bin')).arrayBuffer());
    const b = new Uint8Array(await (await fetch('b.bin')).arrayBuffer());
    for (let i = 0; ; i++) {
      const saved = await vantorDesktop.saveFile(doc.token, i % 2 ? a : b, doc.name);
      if (!saved.ok) { report('failed', saved); return; }
      report('saving', i + 1);
    }
  });`;

const x = await harness.startDisplay();
const install = harness.prepareInstall({ scenario,
                                         files: { 'a.bin': contents[0], 'b.bin': contents[1] } });
const folder = join(install.root, 'docs');
mkdirSync(folder);
const target = join(folder, 'report.docx');
writeFileSync(target, contents[0]);

// The baseline: a writer in place, killed at random once it has written once.
async function baseline() {
  const file = join(folder, 'naive.docx');
  const a = join(folder, 'a.bin');
  const b = join(folder, 'b.bin');
  writeFileSync(a, contents[0]);
  writeFileSync(b, contents[1]);
  const writer = `const fs = require('fs'); const [a, b, f] = process.argv.slice(1);
    const c = [fs.readFileSync(a), fs.readFileSync(b)];
    for (let i = 0; ; i++) { fs.writeFileSync(f, c[i % 2]); if (i === 0) console.log('saving'); }`;
  let naiveTorn = 0;
  for (let round = 0; round < baselineKills; round++) {
    writeFileSync(file, contents[0]);
    const child = spawn(process.execPath, ['-e', writer, a, b, file], { stdio: ['ignore', 'pipe', 'ignore'] });
    await new Promise((resolve) => child.stdout.once('data', resolve));
    await sleep(Math.random() * maxDelayMs);
    child.kill('SIGKILL');
    await new Promise((resolve) => child.once('exit', resolve));
    if (!known.has(sha(readFileSync(file)))) naiveTorn++;
  }
  for (const name of [file, a, b]) rmSync(name);
  return naiveTorn;
}

const naiveStarted = now();
const naiveTorn = await baseline();
const naiveTime = now() - naiveStarted;
console.log(`baseline: ${naiveTorn} torn of ${baselineKills}`);

let torn = 0;
let done = 0;
let savesSeen = 0;
let strays = 0;
let leftovers = 0;
const ends = [0, 0];
const started = now();
// SIGINT or SIGTERM ends the run after the current cycle, with the figures so far.
let stopping = false;
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => { stopping = true; });
try {
  for (let round = 0; round < kills; round++) {
    if (stopping) break;
    const run = harness.launch(install, x.display, [target]);
    try {
      await harness.waitFor('the first save', () => {
        const titles = harness.windows(x.display).map((w) => w.title);
        if (titles.some((t) => t.startsWith('RESULT:failed:'))) throw new Error(`a save failed: ${titles}`);
        return titles.some((t) => t.startsWith('RESULT:saving:'));
      }, 60000, 50);
      await sleep(Math.random() * maxDelayMs);
      // The saves done by now (read just before the kill, so at least this many).
      const title = harness.windows(x.display).find((w) => w.title.startsWith('RESULT:saving:'))?.title;
      savesSeen += Number(/RESULT:saving:(\d+)/.exec(title ?? '')?.[1] ?? 0);
      const pid = run.programPid();
      if (pid) process.kill(pid, 'SIGKILL');
      try { process.kill(-run.child.pid, 'SIGKILL'); } catch {}
      await run.exited;
    } finally {
      await run.stop();
    }
    done++;
    const found = known.get(sha(readFileSync(target)));
    if (found === undefined) {
      torn++;
      console.log(`round ${round}: torn target (${readFileSync(target).length} bytes)`);
      writeFileSync(target, contents[0]);
    } else {
      ends[found]++;
    }
    // A save's file gets its name only after its bytes are flushed, so only a kill between
    // that naming and the rename leaves a hidden temporary file behind.
    const left = readdirSync(folder).filter((name) => name !== 'report.docx');
    if (left.some((name) => !(name.startsWith('.') && name.endsWith('.tmp')))) strays++;
    if (left.length > 0) leftovers++;
    for (const name of left) rmSync(join(folder, name), { force: true });
    if ((round + 1) % 10 === 0) {
      console.log(`${round + 1} kills, ${torn} torn, ${leftovers} temporary files left, ${strays} visible strays, ended old/new ${ends}, saves seen ${savesSeen}, ` +
                  `${((now() - started) / 1000).toFixed(0)} s`);
    }
  }
} finally {
  await x.stop();
  install.cleanup();
}

console.log(`\n${machine()}\n`);
console.log(`saves the page had completed before the kills: at least ${savesSeen}\n`);
console.log(table(['program', 'kills', 'torn targets', 'hidden temporary files left', 'ended old', 'ended new',
                   'visible strays', 'time'],
                  [['the shell', done, torn, leftovers, ends[0], ends[1], strays, `${((now() - started) / 1000).toFixed(0)} s`],
                   ['baseline: writes in place', baselineKills, naiveTorn, '—', '—', '—', '—', `${(naiveTime / 1000).toFixed(0)} s`]]));
process.exit(torn === 0 && strays === 0 ? 0 : 1);
