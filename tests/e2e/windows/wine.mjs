// Running the Windows programs under test in the Wine prefix of the run (tools/with-wine.sh
// makes it and keeps one wine server up): paths inside the prefix, and a program run with
// its output collected and a time limit, so a hang fails the test instead of the run.
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';

export const wine = '/usr/lib/wine/wine64';

export function prefix() {
  const folder = process.env.WINEPREFIX;
  if (!folder) throw new Error('run under tools/with-wine.sh: WINEPREFIX is not set');
  return folder;
}

// The Windows user's profile folder inside the prefix, as a Linux path.
export function profile() {
  const users = join(prefix(), 'drive_c', 'users');
  const name = readdirSync(users).find((entry) => entry !== 'Public');
  return join(users, name);
}

export function runWindowsProgram(program, args = [], { env = {}, cwd, limitMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(wine, [program, ...args], {
      cwd,
      env: { ...process.env, WINEDEBUG: '-all', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${program} did not end within ${limitMs} ms`));
    }, limitMs);
    child.on('error', reject);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({
        status,
        signal,
        stdout: Buffer.concat(out).toString('utf8'),
        stderr: Buffer.concat(err).toString('utf8'),
      });
    });
  });
}
