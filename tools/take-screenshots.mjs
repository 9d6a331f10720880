// Takes the software-centre screenshots from the real window on a private display: the
// start window and a Hangul document opened in it. Run after a debug build:
//   VANTOR_BINARY=build/debug/src/platform/linux/vantor-office node tools/take-screenshots.mjs
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDisplay, prepareInstall, launch, waitForTitle, geometry, plainTitle } from '../tests/e2e/harness.mjs';
import { hwpxDocument } from '../tests/desktop/hwpx.mjs';

const repository = join(dirname(fileURLToPath(import.meta.url)), '..');
const output = join(repository, 'resources', 'screenshots');
mkdirSync(output, { recursive: true });

async function capture(name, args, title, prepare = () => {}) {
  const x = await startDisplay();
  const install = prepareInstall({ site: join(repository, 'site') });
  const extra = prepare(install);
  const run = launch(install, x.display, args(extra));
  try {
    const window = await waitForTitle(x.display, title);
    // Read from the screen, as the user sees it, once the page has drawn and stopped changing
    // (fonts and late answers from the shell settle after the load).
    const at = geometry(x.display, window.id);
    const shot = () => execFileSync('import', ['-window', 'root', '-crop',
                                               `${at.width}x${at.height}+${at.x}+${at.y}`, '+repage', 'png:-'],
                                    { env: { ...process.env, DISPLAY: x.display }, maxBuffer: 64 << 20 });
    let previous = null;
    for (let attempt = 0; attempt < 30; attempt++) {
      await sleep(1000);
      const current = shot();
      if (previous && current.equals(previous) && current.length > 20000) break;
      previous = current;
    }
    writeFileSync(join(output, `${name}.png`), previous);
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
}

await capture('start', () => [], plainTitle);
await capture('document', (path) => [path], `사업계획서.hwpx - ${plainTitle}`, (install) => {
  const path = join(install.root, '사업계획서.hwpx');
  writeFileSync(path, hwpxDocument());
  return path;
});
