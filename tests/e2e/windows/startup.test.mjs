// The Windows program's start-up under Wine, where no WebView2 runtime exists: it asks the
// SDK's loader for one and stops with the fatal text and its cause, promptly, with no
// window and nothing written; a program folder that lacks the loader says so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { profile, runWindowsProgram } from './wine.mjs';
import { useStandInRuntime, withoutStandInRuntime } from './standin.mjs';

// Another test of the run may have pointed the loader at the stand-in runtime.
await withoutStandInRuntime();

const program = process.env.VANTOR_WINDOWS_BINARY;
const fatal = '반토르 오피스를 시작하지 못했습니다: ';

// Every file and folder beneath `folders` with its size and time of change (other tests of the
// run may have used the same Windows user before).
function stateOf(folders) {
  const seen = {};
  const visit = (path) => {
    if (!existsSync(path)) return;
    const stat = statSync(path);
    seen[path] = `${stat.size}:${stat.mtimeMs}`;
    if (stat.isDirectory()) for (const entry of readdirSync(path)) visit(join(path, entry));
  };
  folders.forEach(visit);
  return seen;
}

function stateFolders() {
  return [
    join(profile(), 'AppData', 'Roaming', 'kr.vantor.office'),
    join(profile(), 'AppData', 'Local', 'kr.vantor.office'),
  ];
}

test('the program carries its version, its icon group and its manifest', async () => {
  const result = await runWindowsProgram(process.env.VANTOR_RESOURCE_PROBE, [program]);
  const fields = Object.fromEntries(result.stdout.trim().split(/\r?\n/).map((line) => {
    const at = line.indexOf('=');
    return [line.slice(0, at), line.slice(at + 1)];
  }));
  assert.equal(fields.FixedFileVersion, '0.4.7.0');
  assert.equal(fields.FixedProductVersion, '0.4.7.0');
  assert.equal(fields.ProductName, 'VantorOffice');
  assert.equal(fields.FileDescription, 'VantorOffice');
  assert.equal(fields.CompanyName, 'vantor');
  assert.equal(fields.IconImages, '7', 'one icon group of seven sizes');
  assert.match(fields.Manifest, /PerMonitorV2/);
  assert.match(fields.Manifest, /Microsoft\.Windows\.Common-Controls" version="6\.0\.0\.0"/);
});

test('without a WebView2 runtime the program stops with the fatal text and its cause', async () => {
  const before = stateOf(stateFolders());
  const result = await runWindowsProgram(program, ['보고서.docx', '--no-update-check']);
  assert.notEqual(result.status, 0);
  assert.equal(result.stderr.trim(), fatal +
    'the Microsoft Edge WebView2 runtime is not installed (0x80070002)');
  assert.equal(result.stdout, '');
  assert.deepEqual(stateOf(stateFolders()), before, 'the state folders were written');
});

test('a runtime older than the program needs stops it with the versions as the cause', async () => {
  await useStandInRuntime(process.env.VANTOR_STANDIN_OLD_RUNTIME);
  try {
    const before = stateOf(stateFolders());
    const result = await runWindowsProgram(program, ['--no-update-check']);
    assert.equal(result.status, 1);
    assert.equal(result.stderr.trim(), fatal +
      'the WebView2 runtime 110.0.1587.69 is older than 120.0.2210.55');
    assert.deepEqual(stateOf(stateFolders()), before, 'the state folders were written');
  } finally {
    await withoutStandInRuntime();
  }
});

test('a program folder without the SDK loader names the missing file', async () => {
  const root = mkdtempSync(join(tmpdir(), 'vantor-noloader-'));
  const folder = join(root, 'app');
  try {
    mkdirSync(folder);
    copyFileSync(program, join(folder, 'vantor-office.exe'));
    copyFileSync(join(dirname(program), 'libsodium.dll'), join(folder, 'libsodium.dll'));
    // A loader in the working folder must not be picked up in its place.
    copyFileSync(join(dirname(program), 'WebView2Loader.dll'), join(root, 'WebView2Loader.dll'));
    const result = await runWindowsProgram(join(folder, 'vantor-office.exe'), [], { cwd: root });
    assert.notEqual(result.status, 0);
    assert.equal(result.stderr.trim(), fatal + 'WebView2Loader.dll is missing beside the program');
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
