// The warning box on a real (virtual) display under Wine: it shows the shell's caption and
// text with one button, and the waiting thread goes on once the user presses Enter.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { runWindowsProgram } from '../../e2e/windows/wine.mjs';

const run = promisify(execFile);

test('the warning box shows its caption and closes on Enter', async () => {
  // tools/with-wine.sh gives the run its display; the prefix's desktop lives on it.
  const env = { DISPLAY: process.env.DISPLAY };
  const caption = '반토르 오피스';
  const shown = runWindowsProgram(process.env.VANTOR_MESSAGE_BOX_PROBE,
    [caption, '파일을 열 수 없습니다.\n보고서.docx'], { env, limitMs: 90000 });
  const xdo = (...args) => run('xdotool', args, { env: { ...process.env, ...env } });
  // Found by the program it belongs to (Wine names each X window's class after its program):
  // the program's windows, here or in other tests of the run on this display, share its caption.
  const { stdout } = await xdo('search', '--sync', '--onlyvisible', '--classname',
    '^vantor-message-box-probe\\.exe$');
  const window = stdout.trim().split('\n')[0];
  assert.ok(window, 'the box appeared');
  assert.equal((await xdo('getwindowname', window)).stdout.trim(), caption);
  await xdo('windowfocus', '--sync', window);
  await xdo('key', 'Return');
  const result = await shown;
  assert.equal(result.status, 0);
  assert.equal(result.stdout.trim(), 'closed');
});
