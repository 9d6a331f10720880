// The UI process's resident size, open file descriptors and threads over many cycles of
// the real program: each cycle a second launch names a document, the running program
// opens it in a new window, the page saves changed bytes back through its token, and the
// window is closed with the window manager's close key (Alt+F4), so every cycle is one
// window opened and closed and one document opened and saved. The UI process is sampled
// before the first cycle and every SAMPLE_EVERY cycles; the script prints first, last and
// peak of each figure, and the slope of a least-squares line over the second half of the
// samples (the first cycles warm caches that stay), as a growth per 1000 cycles beside the
// first sample.
//
//   node bench/resources.mjs          (VANTOR_BINARY names the program; default: release build)
//   CYCLES=1000 SAMPLE_EVERY=25 node bench/resources.mjs

import { readFileSync, readdirSync, writeFileSync, mkdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { harness, now, table, machine, mb } from './lib.mjs';

const cycles = Number(process.env.CYCLES ?? 1000);
const sampleEvery = Number(process.env.SAMPLE_EVERY ?? 25);

// The page stores each document back with its first byte counted up, and says so.
const scenario = `
  vantorDesktop.onOpenFile(async (doc) => {
    const bytes = new Uint8Array(doc.bytes.slice(0));
    bytes[0] = (bytes[0] + 1) & 255;
    const saved = await vantorDesktop.saveFile(doc.token, bytes, doc.name);
    report('saved', { name: doc.name, ok: saved.ok, first: bytes[0] });
  });`;

function sample(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { rss: field('VmRSS') * 1024, threads: field('Threads'), fds: readdirSync(`/proc/${pid}/fd`).length };
}

// Least-squares slope of y over x.
function slope(points) {
  const n = points.length;
  const mx = points.reduce((a, p) => a + p.x, 0) / n;
  const my = points.reduce((a, p) => a + p.y, 0) / n;
  const num = points.reduce((a, p) => a + (p.x - mx) * (p.y - my), 0);
  const den = points.reduce((a, p) => a + (p.x - mx) ** 2, 0);
  return den === 0 ? 0 : num / den;
}

const x = await harness.startDisplay({ windowManager: true });
const install = harness.prepareInstall({ scenario });
const folder = join(install.root, 'docs');
mkdirSync(folder);
const home = join(folder, 'home.docx');
const cycled = join(folder, 'cycled.docx');
writeFileSync(home, Buffer.alloc(64 * 1024, 7));
writeFileSync(cycled, Buffer.alloc(256 * 1024, 0));
const bus = await harness.startBus();
const main = harness.launch(install, x.display, [home], { sharedBus: bus });
const samples = [];
let done = 0;
let closeRetries = 0;
const started = now();
// SIGINT or SIGTERM ends the run after the current cycle, with the figures so far.
let stopping = false;
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => { stopping = true; });
try {
  // The main window keeps the first document, so each cycle's document needs a window of its own.
  await harness.waitFor('the main window\'s save', () =>
    harness.windows(x.display).find((w) => w.title.startsWith('RESULT:saved:{"name":"home.docx"')), 60000);
  const pid = main.programPid();
  samples.push({ cycle: 0, ...sample(pid) });
  const env = { ...process.env, ...install.env, DISPLAY: x.display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1',
                WAYLAND_DISPLAY: '', DBUS_SESSION_BUS_ADDRESS: bus.address };
  for (let cycle = 1; cycle <= cycles; cycle++) {
    if (stopping) break;
    const expected = cycle & 255;
    const second = spawnSync(join(install.app, 'vantor-office'), [cycled], { env, stdio: 'ignore', timeout: 60000 });
    if (second.status !== 0) throw new Error(`cycle ${cycle}: the second launch ended with ${second.status}`);
    const window = await harness.waitFor(`cycle ${cycle}'s save`, () =>
      harness.windows(x.display).find((w) => w.title.startsWith(`RESULT:saved:{"name":"cycled.docx","ok":true,"first":${expected}}`)),
      60000, 50);
    if (readFileSync(cycled)[0] !== expected) throw new Error(`cycle ${cycle}: the save did not reach the disk`);
    // A key pressed while the window manager is still giving the new window its focus may
    // reach another window; it is pressed again, and counted, rather than ending the run.
    for (let attempt = 1; ; attempt++) {
      harness.key(x.display, window.id, ['alt+F4']);
      try {
        await harness.waitForWindowGone(x.display, window.id, 10000);
        break;
      } catch (error) {
        if (attempt === 3) throw error;
        closeRetries++;
      }
    }
    done = cycle;
    if (cycle % sampleEvery === 0) {
      // A moment for the closed window's last tasks, as a user's next click would give.
      await sleep(200);
      samples.push({ cycle, ...sample(pid) });
      const s = samples.at(-1);
      console.log(`cycle ${cycle}: RSS ${mb(s.rss)}, ${s.fds} fds, ${s.threads} threads, ` +
                  `${((now() - started) / 1000).toFixed(0)} s`);
    }
  }
} finally {
  await main.stop();
  bus.stop();
  await x.stop();
  install.cleanup();
}

const tail = samples.slice(Math.floor(samples.length / 2));
const rows = [
  ['RSS', (v) => mb(v), (s) => s.rss, (v) => `${(v / 1048576).toFixed(1)} MiB`],
  ['file descriptors', String, (s) => s.fds, (v) => v.toFixed(1)],
  ['threads', String, (s) => s.threads, (v) => v.toFixed(1)],
].map(([name, show, get, showSlope]) => {
  const perThousand = slope(tail.map((s) => ({ x: s.cycle, y: get(s) }))) * 1000;
  const first = get(samples[0]);
  return [name, show(first), show(get(samples.at(-1))), show(Math.max(...samples.map(get))),
          showSlope(perThousand), `${((perThousand / first) * 100).toFixed(1)} %`];
});
console.log(`\n${machine()}\n${done} cycles (window opened + document opened and saved + window closed), ` +
            `${samples.length} samples, ${((now() - started) / 1000).toFixed(0)} s, ` +
            `${closeRetries} close keys pressed again\n`);
console.log(table(['UI process', 'first', 'last', 'peak', 'slope per 1000 cycles (second half)', 'slope / first'], rows));
