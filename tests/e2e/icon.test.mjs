// Every window of the program carries the application icon, also where the desktop's icon
// theme does not have it (this copy of the program is installed nowhere the theme looks).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDisplay, prepareInstall, launch, waitFor, windows, windowIcons, pngPixels,
         plainTitle } from './harness.mjs';

const icons = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'resources', 'icons', 'hicolor');
const iconPixels = (size) => pngPixels(join(icons, `${size}x${size}`, 'apps', 'kr.vantor.office.png'));

test('the main window and a document window show the application icon', async () => {
  const x = await startDisplay();
  const install = prepareInstall({ scenario: `vantorDesktop.onOpenFile((doc) => report('doc', doc.name));` });
  const folder = join(install.root, 'docs');
  mkdirSync(folder);
  for (const name of ['a.docx', 'b.hwpx']) writeFileSync(join(folder, name), name);
  const run = launch(install, x.display, [join(folder, 'a.docx'), join(folder, 'b.hwpx')]);
  try {
    const programWindows = await waitFor('two document windows', () => {
      const found = windows(x.display).filter((w) => w.title.endsWith(` - ${plainTitle}`));
      return found.length === 2 ? found : null;
    });
    for (const window of programWindows) {
      const shown = windowIcons(x.display, window.id);
      // Window managers pick the size they draw; the small ones appear in every task bar.
      for (const size of [16, 32, 48])
        assert.ok(shown.has(size), `${window.title}: no ${size}x${size} icon among ${[...shown.keys()]}`);
      for (const [size, pixels] of shown)
        assert.deepEqual(pixels, iconPixels(size), `${window.title}: the ${size}x${size} icon`);
    }
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});
