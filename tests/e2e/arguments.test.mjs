// JSON arguments of the page's calls: texts beyond what any command needs are refused
// unread, and a large one is parsed while the shell goes on serving the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDisplay, prepareInstall, launch, waitForResult, allowStep, pageHelpers } from './harness.mjs';

test('an argument text over 16 MiB is refused unread, one at the limit is read', async () => {
  // {"lang":"..","pad":"xx...x"} is 22 bytes besides the pad.
  const scenario = pageHelpers + `(async () => {
    const limit = 16 * 1024 * 1024;
    const over = await outcome(__vantorInvoke('shell_set_language', { lang: 'en', pad: 'x'.repeat(limit - 21) }));
    report('over', over);
    await step('at');
    const at = await outcome(__vantorInvoke('shell_set_language', { lang: 'ko', pad: 'x'.repeat(limit - 22) }));
    report('at', at);
  })();`;
  const x = await startDisplay();
  const install = prepareInstall({ scenario });
  const run = launch(install, x.display);
  const language = join(install.env.XDG_CONFIG_HOME, 'kr.vantor.office', 'language.json');
  try {
    const { value: over } = await waitForResult(x.display, 'over', 60000);
    assert.deepEqual(over, { error: 'invalid argument' });
    assert.equal(existsSync(language), false, 'the refused call did nothing');
    allowStep(install, 'at');
    const { value: at } = await waitForResult(x.display, 'at', 120000);
    assert.deepEqual(at, { value: null });
    assert.equal(readFileSync(language, 'utf8'), '{"lang":"ko"}');
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});

test('the page is served while a large argument is parsed', async () => {
  // Millions of small objects take seconds to parse; a site file meanwhile needs the UI thread.
  const scenario = pageHelpers + `(async () => {
    const order = [];
    const big = __vantorInvoke('shell_app_version', { pad: new Array(4000000).fill({}) })
      .then(() => order.push('call'), () => order.push('call refused'));
    const file = fetch('tiny.txt', { cache: 'no-store' }).then((r) => r.text())
      .then((text) => order.push('file ' + text));
    await Promise.all([big, file]);
    report('order', order);
  })();`;
  const x = await startDisplay();
  const install = prepareInstall({ scenario, files: { 'tiny.txt': 'ok' } });
  const run = launch(install, x.display);
  try {
    const { value } = await waitForResult(x.display, 'order', 120000);
    assert.deepEqual(value, ['file ok', 'call']);
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});
