// A hostile page against the real program: floods of calls, 100 MiB arguments, every
// command with arguments of the wrong type, raw bodies with garbage headers, thousands of
// bodies in flight, frames and a data: navigation. The shell must keep running, answer
// every call (refusals as refusals), keep its memory bounded and stay responsive to a
// second window, whose small calls are timed throughout (printed, not asserted: CI
// machines are too noisy for a time limit).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDisplay, prepareInstall, launch, waitFor, waitForResult, allowStep,
         pageHelpers } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const attackFolder = join(here, '..', 'fixtures', 'hostile');
const attackFiles = Object.fromEntries(['frame-probe.html', 'frame-probe.js']
  .map((name) => [name, readFileSync(join(attackFolder, name), 'utf8')]));

// The UI process's resident memory (KiB), descriptors and threads, now.
function resources(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { rssKiB: field('VmRSS'), threads: field('Threads'), fds: readdirSync(`/proc/${pid}/fd`).length };
}

// The flood's size; a longer run outside CI sets it higher (see bench/README.md).
const floodCount = Number(process.env.HOSTILE_FLOOD ?? 100000);

test('a hostile page neither stops nor swamps the shell', { timeout: 300000 + floodCount / 10 }, async () => {
  const x = await startDisplay();
  const install = prepareInstall({ scenario: `${pageHelpers}\nwindow.floodCount = ${floodCount};\n` +
                                             readFileSync(join(attackFolder, 'attack.js'), 'utf8'),
                                   files: attackFiles });
  const folder = join(install.root, 'docs');
  mkdirSync(folder);
  for (const name of ['attacker.docx', 'probe.docx']) writeFileSync(join(folder, name), name);
  const run = launch(install, x.display, ['attacker.docx', 'probe.docx'].map((n) => join(folder, n)));
  let sampler;
  try {
    await waitForResult(x.display, 'attacker');
    await waitForResult(x.display, 'probe');
    const pid = run.programPid();
    const before = resources(pid);
    const samples = [before];
    sampler = setInterval(() => { try { samples.push(resources(pid)); } catch {} }, 100);

    await sleep(3000);  // the second window's baseline, with nothing else going on
    const started = Date.now();
    allowStep(install, 'attack');
    // The page reports each attack's outcome in turn and waits until it was read.
    const attack = {};
    for (const key of ['wrongTypes', 'garbageHeaders', 'huge', 'descriptors', 'flood', 'frames']) {
      attack[key] = (await waitForResult(x.display, key, 240000 + floodCount / 10)).value;
      allowStep(install, `${key}-read`);
    }
    const attackMs = Date.now() - started;
    allowStep(install, 'stop');
    const { value: probe } = await waitFor('the probe figures', async () => {
      const found = await waitForResult(x.display, 'probe');
      return 'attack' in found.value ? found : null;
    }, 30000);
    allowStep(install, 'probe-read');
    const { value: slowest } = await waitForResult(x.display, 'slowest');
    clearInterval(sampler);
    const after = resources(pid);

    const peak = Math.max(...samples.map((s) => s.rssKiB));
    console.log(`attack took ${attackMs} ms; flood of ${attack.flood.count} calls: sent in ` +
                `${attack.flood.sentMs} ms, all answered in ${attack.flood.allMs} ms`);
    const line = (f) => `${f.calls} calls, p50 ${f.p50} ms, p90 ${f.p90} ms, p99 ${f.p99} ms, max ${f.max} ms`;
    console.log(`second window, small call round trip (goal: under 50 ms throughout): idle ${line(probe.idle)}; ` +
                `under attack ${line(probe.attack)}; ratio p50 ${(probe.attack.p50 / probe.idle.p50).toFixed(2)}, ` +
                `p99 ${(probe.attack.p99 / probe.idle.p99).toFixed(2)}`);
    // Calls and the slowest round trip (ms) while each attack ran, to find what holds the UI up.
    console.log(`second window, during each attack (calls, slowest ms): ${JSON.stringify(slowest)}`);
    console.log(`UI process: RSS ${before.rssKiB >> 10} MiB before, peak ${peak >> 10} MiB, ` +
                `${after.rssKiB >> 10} MiB after; fds ${before.fds} → ${after.fds}; ` +
                `threads ${before.threads} → ${after.threads}`);

    assert.deepEqual(attack.wrongTypes, { cases: attack.wrongTypes.cases, mismatches: 0, first: null });
    assert.deepEqual(attack.garbageHeaders, { forms: 13, mismatches: 0, first: null, thrown: 'E page getter' });
    const refused = 'E invalid argument';
    // 100 MiB: a JSON argument, bytes to a JSON command, a save body, a command name, a
    // header value, a header name; and 10^5 headers.
    assert.deepEqual(attack.huge, [refused, refused, 'R unknown-token', refused, refused, refused, refused]);
    // Each body settled: the save's answer, or the transport's refusal when the web
    // process had no descriptor left for one.
    const descriptorKinds = Object.keys(attack.descriptors);
    assert.ok(descriptorKinds.every((k) => ['R unknown-token', 'E bridge'].includes(k)),
              JSON.stringify(attack.descriptors));
    assert.equal(Object.values(attack.descriptors).reduce((a, b) => a + b, 0), 2000);
    assert.deepEqual({ unexpected: attack.flood.unexpected, first: attack.flood.first },
                     { unexpected: 0, first: null });
    assert.deepEqual(attack.frames, {
      frames: [['vantor://localhost', 'undefined', 'V "0.4.7"']],
      stayed: true,
    });
    assert.deepEqual({ failures: probe.failures, failure: probe.failure }, { failures: 0, failure: null });
    assert.ok(probe.attack.calls > 0);
    // Bounded: the 100 MiB bodies and the flood pass through without piling up.
    assert.ok(peak - before.rssKiB < 768 * 1024, `RSS grew by ${(peak - before.rssKiB) >> 10} MiB`);
    assert.ok(after.fds < before.fds + 50, `descriptors ${before.fds} → ${after.fds}`);
    assert.equal(run.child.exitCode, null, 'the program is still running');
  } finally {
    clearInterval(sampler);
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});
