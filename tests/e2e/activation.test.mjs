// A second launch hands the launcher's activation token to the running instance, which
// applies it (on X11: the startup id on its windows' leader, whose launch time lets the
// window manager raise the window), whichever variable the launcher used.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startDisplay, prepareInstall, waitFor, waitForTitle, plainTitle } from './harness.mjs';

test('the token of a second launch reaches the running instance', async () => {
  const x = await startDisplay({ windowManager: true });
  const install = prepareInstall();
  // Both launches share one session bus, as two launches in one desktop session do.
  const [address, busPid] = spawnSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'],
                                      { encoding: 'utf8' }).stdout.trim().split('\n');
  const env = { ...process.env, ...install.env, DISPLAY: x.display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1',
                WAYLAND_DISPLAY: '', DBUS_SESSION_BUS_ADDRESS: address };
  delete env.DESKTOP_STARTUP_ID;
  delete env.XDG_ACTIVATION_TOKEN;
  const program = join(install.app, 'vantor-office');
  const first = spawn(program, [], { env, stdio: 'ignore' });
  try {
    const main = await waitForTitle(x.display, plainTitle);
    const xprop = (...args) => execFileSync('xprop', args, { env, encoding: 'utf8' });
    const leader = /0x[0-9a-f]+/.exec(xprop('-id', main.id, 'WM_CLIENT_LEADER'))[0];
    const startupId = () => /"(.*)"/.exec(xprop('-id', leader, '_NET_STARTUP_ID'))?.[1];
    const cases = [
      [{ DESKTOP_STARTUP_ID: 'launcher-1_TIME1000' }, 'launcher-1_TIME1000'],
      [{ XDG_ACTIVATION_TOKEN: 'launcher-2_TIME2000' }, 'launcher-2_TIME2000'],
      // X11 understands the startup id; a launcher that sets both means the same launch.
      [{ DESKTOP_STARTUP_ID: 'launcher-3_TIME3000', XDG_ACTIVATION_TOKEN: 'wayland-3' }, 'launcher-3_TIME3000'],
    ];
    for (const [launcher, expected] of cases) {
      const second = spawnSync(program, [], { env: { ...env, ...launcher }, encoding: 'utf8', timeout: 30000 });
      assert.equal(second.status, 0, `second launch with ${JSON.stringify(launcher)}: ${second.stderr}`);
      await waitFor(`the startup id ${expected}`, () => startupId() === expected, 10000);
    }
  } finally {
    first.kill('SIGTERM');
    await waitFor('the program to end', () => first.exitCode !== null || first.signalCode !== null, 5000)
      .catch(() => first.kill('SIGKILL'));
    try { process.kill(Number(busPid)); } catch {}
    await x.stop();
    install.cleanup();
  }
});
