// A realistic web office site: exec → site ready, the shell serving it from its own scheme
// beside the yardstick a user would otherwise pick, the same files served by nginx on
// loopback to WebKitGTK's MiniBrowser with its sandbox on.
//
//   node bench/site.mjs                (VANTOR_BINARY names the program; default: release build)
//   RUNS=5 WASM_MIB=40 node bench/site.mjs
//
// The site is generated here (nothing large is committed): an index page with 100 scripts
// and 100 style sheets (200 small files), 5 MiB of fonts in five files and a WASM_MIB MiB
// WebAssembly module. The page fetches the fonts and the module, compiles the module and
// then puts "SITE-READY <ms>" in its title (and reports it to the shell). Both programs
// run from the same private-HOME layout; each run starts with an empty HTTP cache, so
// neither gets the files from a cache filled by the run before. nginx sends the headers
// the shell's site server sends that bear on caching and type (Cache-Control: no-cache,
// the same Content-Type per file).
//
// Needs nginx (Debian: nginx-light) besides what bench/README.md lists.

import { mkdtempSync, mkdirSync, rmSync, writeFileSync, copyFileSync, readFileSync, existsSync } from 'node:fs';
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { harness, privateHome, benchSite, miniBrowser, spawnGroup, waitForWindowName, peakMemory, processTree, now, median, ms, mb,
         ratio, table, machine, writeBenchJson } from './lib.mjs';

const runs = Number(process.env.RUNS ?? 5);
const wasmMiB = Number(process.env.WASM_MIB ?? 40);
const nginx = process.env.NGINX ?? '/usr/sbin/nginx';
if (!existsSync(nginx)) throw new Error(`no nginx at ${nginx} (Debian: apt-get install nginx-light)`);

// A valid module whose bulk is one custom section, so compiling it reads every byte but
// the engine's code generation stays out of the figure.
function wasmModule(size) {
  const name = Buffer.from('payload');
  const header = Buffer.from([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00]);
  const payload = size - header.length - 1 - 5 - 1 - name.length;
  const sectionSize = 1 + name.length + payload;
  const leb = Buffer.alloc(5);
  for (let i = 0, v = sectionSize; i < 5; i++, v >>>= 7) leb[i] = (v & 0x7f) | (i < 4 ? 0x80 : 0);
  const body = Buffer.alloc(payload + 3);
  let x = 0x9e3779b9;
  for (let i = 0; i < payload; i += 4) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; body.writeUInt32LE(x >>> 0, i); }
  return Buffer.concat([header, Buffer.from([0x00]), leb, Buffer.from([name.length]), name, body.subarray(0, payload)]);
}

function makeSite() {
  const dir = mkdtempSync(join(tmpdir(), 'vantor-bench-site-'));
  mkdirSync(join(dir, 'js'));
  mkdirSync(join(dir, 'css'));
  mkdirSync(join(dir, 'fonts'));
  const filler = (i, n) => `/* ${i} */\n` + 'x'.repeat(n) + '\n';
  const links = [];
  for (let i = 0; i < 100; i++) {
    writeFileSync(join(dir, 'js', `m${i}.js`), filler(i, 2000 + (i * 97) % 6000).replace(/x+/, (s) => `window.m${i} = '${s}';`));
    writeFileSync(join(dir, 'css', `s${i}.css`), `.c${i} { color: #${(i * 4111 % 0xffffff).toString(16).padStart(6, '0')}; }\n` + filler(i, 1000 + (i * 53) % 3000).replace(/x+/, (s) => `/*${s}*/`));
    links.push(`<link rel="stylesheet" href="css/s${i}.css">`);
  }
  for (let i = 0; i < 5; i++) {
    const font = Buffer.alloc(1048576);
    for (let j = 0; j < font.length; j += 4) font.writeUInt32LE((j * 2654435761 + i) >>> 0, j);
    writeFileSync(join(dir, 'fonts', `f${i}.woff2`), font);
  }
  writeFileSync(join(dir, 'app.wasm'), wasmModule(wasmMiB * 1048576));
  copyFileSync(join(benchSite, 'report.js'), join(dir, 'report.js'));
  writeFileSync(join(dir, 'main.js'), `(async () => { try {
  const fonts = Promise.all([0, 1, 2, 3, 4].map((i) => fetch('fonts/f' + i + '.woff2').then((r) => r.arrayBuffer())));
  const module = await WebAssembly.compile(await (await fetch('app.wasm')).arrayBuffer());
  const sizes = (await fonts).reduce((a, b) => a + b.byteLength, 0);
  const scripts = Array.from({ length: 100 }, (_, i) => window['m' + i]).filter(Boolean).length;
  const ms = Math.round(performance.now());
  const ok = scripts === 100 && sizes === 5 * 1048576 && WebAssembly.Module.customSections(module, 'payload').length === 1;
  document.title = (ok ? 'SITE-READY ' : 'SITE-BROKEN ') + ms;
  if (window.vantorDesktop) report(ok ? 'ready' : 'broken', ms);
} catch (e) {
  document.title = 'SITE-BROKEN ' + e;
  if (window.vantorDesktop) report('broken', String(e));
} })();
`);
  writeFileSync(join(dir, 'index.html'), `<!doctype html>
<html lang="ko"><head><meta charset="utf-8"><title>site bench</title>
${links.join('\n')}
</head><body>
${Array.from({ length: 100 }, (_, i) => `<script src="js/m${i}.js"></script>`).join('\n')}
<script src="report.js"></script>
<script src="main.js"></script>
</body></html>
`);
  return dir;
}

async function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function startNginx(root) {
  const prefix = mkdtempSync(join(tmpdir(), 'vantor-bench-nginx-'));
  const port = await freePort();
  const user = process.getuid() === 0 ? 'user root;\n' : '';
  writeFileSync(join(prefix, 'nginx.conf'), `${user}worker_processes 1;
daemon off;
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  types { application/wasm wasm; font/woff2 woff2; }
  access_log off;
  sendfile on;
  client_body_temp_path ${prefix}/body;
  proxy_temp_path ${prefix}/proxy;
  fastcgi_temp_path ${prefix}/fastcgi;
  uwsgi_temp_path ${prefix}/uwsgi;
  scgi_temp_path ${prefix}/scgi;
  server {
    listen 127.0.0.1:${port};
    root ${root};
    add_header Cache-Control no-cache;
  }
}
`);
  const child = spawn(nginx, ['-p', prefix, '-c', join(prefix, 'nginx.conf')], { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    const probe = spawnSync('curl', ['-sf', '-o', '/dev/null', `http://127.0.0.1:${port}/index.html`]);
    if (probe.status === 0) break;
    await sleep(50);
  }
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    async stop() {
      child.kill('SIGQUIT');
      await new Promise((done) => (child.exitCode !== null ? done() : child.on('exit', done)));
      rmSync(prefix, { recursive: true, force: true });
    },
  };
}


const site = makeSite();
// SITE_ONLY=1: make the site, print its folder and stop (to try it by hand).
if (process.env.SITE_ONLY) {
  console.log(site);
  process.exit(0);
}
const x = await harness.startDisplay();
const install = harness.prepareInstall({ site });
const server = await startNginx(site);
const miniHome = privateHome('site-minibrowser');

const subjects = [
  { name: 'VantorOffice shell (vantor://)', ui: 'vantor-office', pattern: '^RESULT:(ready|broken):',
    cache: join(install.env.XDG_CACHE_HOME),
    start: () => harness.launch(install, x.display) },
  { name: 'MiniBrowser --enable-sandbox + nginx', ui: 'MiniBrowser', pattern: '^SITE-(READY|BROKEN)',
    cache: join(miniHome.env.XDG_CACHE_HOME),
    start: () => spawnGroup(miniBrowser, ['--enable-sandbox', server.url], miniHome.env, x.display, miniHome.home) },
];
for (const s of subjects) { s.times = []; s.page = []; s.memory = []; }

async function once(subject) {
  rmSync(subject.cache, { recursive: true, force: true });
  const started = now();
  const run = subject.start();
  try {
    const { seen, title } = await waitForWindowName(x.display, subject.pattern, Number(process.env.TIMEOUT_MS ?? 120000), 20);
    if (/BROKEN|broken/.test(title)) throw new Error(`${subject.name}: the site did not load whole (${title})`);
    const page = Number(/(?:READY |ready:)(\d+)/.exec(title)?.[1]);
    await sleep(500);
    return { ms: seen - started, page, memory: peakMemory(run.child.pid, subject.ui) };
  } catch (error) {
    const all = harness.xdo(x.display, 'search', '--name', '.').split('\n').filter(Boolean)
      .map((id) => `${id}:${harness.xdo(x.display, 'getwindowname', id).trim()}`);
    throw new Error(`${subject.name}: ${error.message}; windows ${JSON.stringify(harness.windows(x.display))}; ` +
                    `all windows ${JSON.stringify(all)}; running: ${JSON.stringify(processTree(run.child.pid).map((p) => p.comm))}; ` +
                    `exit ${run.child.exitCode} ${run.child.signalCode}; its errors: ` +
                    `${run.stderr?.split('\n').filter((l) => !/dbus-daemon|portal|pw.conf|^$/.test(l)).join('\n').slice(-1500) ?? '(not kept)'}`);
  } finally {
    await run.stop();
    await sleep(300);
  }
}

try {
  console.log(`# Site: exec → site ready (${runs} runs each, interleaved, medians)`);
  console.log(machine());
  console.log(`site: 200 small scripts and style sheets, 5 MiB of fonts, a ${wasmMiB} MiB WebAssembly module\n`);
  for (const s of subjects) await once(s);  // warm-up: page cache, profile folders
  for (let i = 0; i < runs; i++) {
    for (const s of subjects) {
      const r = await once(s);
      s.times.push(r.ms);
      s.page.push(r.page);
      s.memory.push(r.memory);
      process.stderr.write(`  run ${i + 1} ${s.name}: ${ms(r.ms)}, page ${ms(r.page)}\n`);
    }
  }
  const [shell, yardstick] = subjects;
  console.log(table(
    ['program', 'exec → site ready (median)', 'min–max', 'vs yardstick', 'navigation → site ready', 'vs yardstick',
     'UI process peak', 'web process peak'],
    subjects.map((s) => [s.name, ms(median(s.times)), `${ms(Math.min(...s.times))}–${ms(Math.max(...s.times))}`,
                         ratio(median(s.times), median(yardstick.times)), ms(median(s.page)),
                         ratio(median(s.page), median(yardstick.page)),
                         mb(median(s.memory.map((m) => m.ui))), mb(median(s.memory.map((m) => m.web)))])));
  console.log(`load at end: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  writeBenchJson('site', [
    { name: 'exec → site ready', value_ms: median(shell.times), baseline: 'MiniBrowser --enable-sandbox + nginx',
      baseline_ms: median(yardstick.times), goal: 1.0 },
    { name: 'navigation → site ready', value_ms: median(shell.page), baseline: 'MiniBrowser --enable-sandbox + nginx',
      baseline_ms: median(yardstick.page), goal: null },
  ]);
} finally {
  await server.stop();
  await x.stop();
  install.cleanup();
  harness.removeTree(miniHome.home);
  rmSync(site, { recursive: true, force: true });
}
