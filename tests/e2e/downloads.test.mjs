// A download started by the page goes where the user says, through the system's save
// dialog, and never replaces a file the user has not agreed to replace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDisplay, prepareInstall, launch, waitFor, waitForTitle, key, type, allowStep,
         pageHelpers, plainTitle } from './harness.mjs';

// The download dialog has no title, so the harness's title search cannot see it: these are
// the program's visible windows by id, titled or not. Popups (the name field's completion
// list) are left out: the window manager does not manage them, they are no dialogs.
function visibleWindows(display) {
  const env = { ...process.env, DISPLAY: display };
  const run = (command, args) => {
    try {
      return execFileSync(command, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      return '';
    }
  };
  return run('xdotool', ['search', '--onlyvisible', '--class', 'vantor-office']).split('\n')
    .filter(Boolean)
    .filter((id) => /Override Redirect State: no/.test(run('xwininfo', ['-id', id])));
}

const newWindows = (display, known) => visibleWindows(display).filter((id) => !known.includes(id));

test('a download onto an existing file asks first, and replaces it only when the user agrees', async () => {
  const x = await startDisplay({ windowManager: true });
  const scenario = pageHelpers + `
    (async () => {
      report('ready', true);
      await step('download');
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob(['downloaded bytes']));
      link.download = 'existing.docx';
      document.body.append(link);
      link.click();
    })();`;
  const install = prepareInstall({ scenario });
  const folder = join(install.root, 'docs');
  mkdirSync(folder);
  const existing = join(folder, 'existing.docx');
  writeFileSync(existing, 'the user\'s document');
  const run = launch(install, x.display);
  try {
    const main = await waitForTitle(x.display, /^RESULT:ready:/);
    const before = visibleWindows(x.display);
    assert.ok(before.includes(main.id));
    allowStep(install, 'download');

    const [chooser] = await waitFor('the download dialog', () => {
      const seen = newWindows(x.display, before);
      return seen.length > 0 ? seen : null;
    });
    key(x.display, chooser, ['ctrl+a']);
    type(x.display, chooser, existing);
    // Return until the dialog reacts: a Return that comes while it reads its folder is lost.
    const answered = async () => {
      const opened = newWindows(x.display, [...before, chooser]);
      if (opened.length > 0) return { question: opened[0] };
      if (!visibleWindows(x.display).includes(chooser)) return { closed: true };
      return null;
    };
    const pressReturnUntilAnswered = () => waitFor('the dialog to answer Return', async () => {
      const now = await answered();
      if (now) return now;
      key(x.display, chooser, ['Return']);
      await sleep(1500);
      return answered();
    });

    let outcome = await pressReturnUntilAnswered();
    await sleep(500);
    assert.equal(readFileSync(existing, 'utf8'), 'the user\'s document',
                 'nothing is written before the user answers');
    assert.ok(outcome.question, 'a question about replacing the file appears');

    // Declined: the file stays, the dialog stays open for another choice.
    key(x.display, outcome.question, ['Escape']);
    await waitFor('the question to go', () => !visibleWindows(x.display).includes(outcome.question));
    assert.ok(visibleWindows(x.display).includes(chooser));
    assert.equal(readFileSync(existing, 'utf8'), 'the user\'s document');

    // Agreed: the download replaces the file.
    outcome = await pressReturnUntilAnswered();
    assert.ok(outcome.question);
    key(x.display, outcome.question, ['alt+r']);
    await waitFor('the download to replace the file',
                  () => readFileSync(existing, 'utf8') === 'downloaded bytes');
    assert.ok(!visibleWindows(x.display).includes(chooser));
    assert.ok(visibleWindows(x.display).includes(main.id), `the ${plainTitle} window stays`);
  } finally {
    await run.stop();
    await x.stop();
    install.cleanup();
  }
});
