// The files that tell the desktop about the program: valid to the desktop's own tools, and
// routing every document type the program opens to it, judged by GIO (what file managers
// use) against the system's MIME database plus ours.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, cpSync, writeFileSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { hwpxDocument, storedZip } from './hwpx.mjs';

const resources = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'resources');
const desktopFile = join(resources, 'kr.vantor.office.desktop');
const metainfo = process.env.VANTOR_METAINFO;
if (!metainfo) throw new Error('VANTOR_METAINFO must name the configured metainfo file');

const run = (command, args, env = {}) =>
  execFileSync(command, args, { encoding: 'utf8', env: { ...process.env, ...env } });

function desktopKey(name) {
  const line = readFileSync(desktopFile, 'utf8').split('\n').find((l) => l.startsWith(`${name}=`));
  return line?.slice(name.length + 1);
}

// A private data folder holding our MIME definitions and launcher entry, with a stand-in
// program on PATH (GIO hides entries whose TryExec it cannot find).
function privateDesktop() {
  const root = mkdtempSync(join(tmpdir(), 'vantor-desktop-'));
  const data = join(root, 'data');
  mkdirSync(join(data, 'mime', 'packages'), { recursive: true });
  cpSync(join(resources, 'kr.vantor.office.mime.xml'), join(data, 'mime', 'packages', 'kr.vantor.office.xml'));
  run('update-mime-database', [join(data, 'mime')]);
  mkdirSync(join(data, 'applications'));
  cpSync(desktopFile, join(data, 'applications', 'kr.vantor.office.desktop'));
  // GIO finds handlers of a type through this index, as the package's install trigger makes it.
  run('update-desktop-database', [join(data, 'applications')]);
  const bin = join(root, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'vantor-office'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(bin, 'vantor-office'), 0o755);
  const files = join(root, 'files');
  mkdirSync(files);
  const env = { XDG_DATA_HOME: data, XDG_CONFIG_HOME: join(root, 'config'), HOME: root,
                PATH: `${bin}:${process.env.PATH}` };
  return {
    env,
    contentType(name, bytes) {
      writeFileSync(join(files, name), bytes);
      return run('gio', ['info', '-a', 'standard::content-type', join(files, name)], env)
        .match(/standard::content-type: (\S+)/)[1];
    },
    cleanup: () => rmSync(root, { recursive: true, force: true }),
  };
}

test('the launcher entry and the software-centre description pass the desktop validators', () => {
  run('desktop-file-validate', [desktopFile]);  // throws with the tool's complaints
  run('appstreamcli', ['validate', '--no-net', '--pedantic', metainfo]);
  assert.equal(desktopKey('Exec'), 'vantor-office %F');
  assert.equal(desktopKey('Icon'), 'kr.vantor.office');
  assert.equal(desktopKey('Name[ko]'), '반토르 오피스');
  // The package's release and the metainfo's newest release are the same version.
  assert.match(readFileSync(metainfo, 'utf8'), /<release version="0\.4\.7" date="\d{4}-\d\d-\d\d">/);
});

test('every document type the program opens is routed to it', (t) => {
  const desktop = privateDesktop();
  t.after(desktop.cleanup);
  for (const extension of ['hwp', 'hwpx', 'docx', 'odt', 'xlsx', 'pdf', 'pptx']) {
    const type = desktop.contentType(`sample.${extension}`, 'not empty');
    const handlers = run('gio', ['mime', type], desktop.env);
    assert.match(handlers, /kr\.vantor\.office\.desktop/, `.${extension} (${type}) is not routed here:\n${handlers}`);
  }
});

test('Hangul documents are named by extension and by content', (t) => {
  const desktop = privateDesktop();
  t.after(desktop.cleanup);
  const hwp3 = Buffer.concat([Buffer.from('HWP Document File V3.00 \x1a'), Buffer.alloc(100)]);
  const compoundFile = Buffer.concat([Buffer.from('d0cf11e0a1b11ae1', 'hex'), Buffer.alloc(504)]);
  const otherZip = storedZip([['word/document.xml', '<w:document/>']]);
  const cases = [
    ['report.hwpx', hwpxDocument(), 'application/hwp+zip'],
    ['REPORT.HWPX', hwpxDocument(), 'application/hwp+zip'],
    ['attachment', hwpxDocument(), 'application/hwp+zip'],    // no extension: the stored mimetype
    ['archive', otherZip, 'application/zip'],                 // another ZIP is not taken for HWPX
    ['report.hwp', compoundFile, 'application/x-hwp'],        // HWP 5: the extension decides
    ['old-report', hwp3, 'application/x-hwp'],                // HWP 3: its signature
  ];
  for (const [name, bytes, expected] of cases)
    assert.equal(desktop.contentType(name, bytes), expected, name);
});

test('the icon comes in the seven sizes, each PNG of its stated size', () => {
  for (const size of [16, 24, 32, 48, 64, 128, 256]) {
    const png = readFileSync(join(resources, 'icons', 'hicolor', `${size}x${size}`, 'apps', 'kr.vantor.office.png'));
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size, size], `${size}x${size}`);
  }
  assert.match(readFileSync(join(resources, 'icons', 'hicolor', 'scalable', 'apps', 'kr.vantor.office.svg'), 'utf8'),
               /<svg[^>]*viewBox="0 0 256 256"/);
});
