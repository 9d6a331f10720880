import { harness, miniBrowser, spawnGroup, waitForWindowName, now, processTree } from '/work/main/bench/lib.mjs';
import { mkdtempSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
const x = await harness.startDisplay();
const home = mkdtempSync('/tmp/mbh-');
const runtime = join(home, 'runtime'); mkdirSync(runtime, { mode: 0o700 });
const env = { HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local', 'share'),
           XDG_STATE_HOME: join(home, '.local', 'state'), XDG_CACHE_HOME: join(home, '.cache'), XDG_RUNTIME_DIR: runtime };
for (let i = 0; i < 3; i++) {
  const t = now();
  const r = spawnGroup(miniBrowser, ['file:///tmp/mbt/index.html'], env, x.display, home);
  try { const s = await waitForWindowName(x.display, '^BENCH-READY', 10000); console.log(i, s - t); }
  catch (e) { console.log(i, 'fail', JSON.stringify(harness.windows(x.display))); console.log(processTree(r.child.pid).map(p => `${p.pid} ${p.ppid} ${p.comm}`).join('\n')); }
  await sleep(1000);
  await r.stop();
  await sleep(300);
}
await x.stop();
