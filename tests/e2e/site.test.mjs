// The site scheme in the real web view: large files arrive whole and in order (they are
// streamed from the disk rather than read into memory), ranges of them too, and many
// requests at once are all answered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { startDisplay, prepareInstall, launch, waitForResult, pageHelpers } from './harness.mjs';

function siteFile(length) {
  const bytes = Buffer.alloc(length);
  for (let i = 0; i < length; i++) bytes[i] = (i * 131 + (i >> 9)) & 0xff;
  return bytes;
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

test('large site files and their ranges arrive whole, also when many are fetched at once', async () => {
  const big = siteFile(3 * 1024 * 1024 + 7);
  const scenario = pageHelpers + `(async () => {
    const get = async (headers = {}) => {
      const answer = await fetch('big.bin', { cache: 'no-store', headers });
      const bytes = await answer.arrayBuffer();
      // Short, as the report travels in the window title.
      return [answer.status, answer.headers.get('Content-Length'), answer.headers.get('Content-Range'),
              (await sha256(bytes)).slice(0, 12)];
    };
    const whole = await get();
    const part = await get({ Range: 'bytes=100000-2000000' });
    // Many at once, each read to its end; a cheap sum stands for the content.
    const sums = await Promise.all(Array.from({ length: 120 }, async () => {
      const bytes = new Uint8Array(await (await fetch('big.bin', { cache: 'no-store' })).arrayBuffer());
      let sum = 0;
      for (let i = 0; i < bytes.length; i++) sum = (sum + bytes[i] * (i % 7 + 1)) >>> 0;
      return bytes.length + ':' + sum;
    }));
    report('site', { whole, part, all: [...new Set(sums)] });
  })();`;
  let expectedSum = 0;
  for (let i = 0; i < big.length; i++) expectedSum = (expectedSum + big[i] * (i % 7 + 1)) >>> 0;

  const x = await startDisplay();
  const install = prepareInstall({ scenario, files: { 'big.bin': big } });
  const run = launch(install, x.display);
  try {
    const { value } = await waitForResult(x.display, 'site', 120000);
    assert.deepEqual(value, {
      whole: [200, String(big.length), null, sha256(big).slice(0, 12)],
      part: [206, '1900001', `bytes 100000-2000000/${big.length}`,
             sha256(big.subarray(100000, 2000001)).slice(0, 12)],
      all: [`${big.length}:${expectedSum}`],
    });
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});
