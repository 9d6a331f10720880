// A release service on the loopback for the Windows program's updater: a key pair made by
// the real minisign tool, a package signed with it (the trusted comment names the version,
// as tools/make-update-package.sh writes it), and an HTTP server that describes the release
// and serves the package, keeping every request it got.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { basename, join } from 'node:path';

// A key pair without a password in `folder`: `pubkey` is what update.json carries (base64
// of the two-line public key file).
export function signingKeys(folder) {
  const keys = { public: join(folder, 'minisign.pub'), secret: join(folder, 'minisign.key') };
  execFileSync('minisign', ['-G', '-W', '-p', keys.public, '-s', keys.secret], { stdio: 'ignore' });
  return { ...keys, pubkey: readFileSync(keys.public).toString('base64') };
}

// The release description's `signature`: base64 of the whole detached signature file.
export function signPackage(keys, file, version) {
  const comment = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:${basename(file)}\tversion:${version}`;
  execFileSync('minisign', ['-S', '-s', keys.secret, '-m', file, '-t', comment], { stdio: 'ignore' });
  return readFileSync(`${file}.minisig`).toString('base64');
}

// Serves /release.json (the description for windows-x86_64) and /package.exe. `serving`
// may be changed while the server runs: {tamper} appends a byte to the package after it was
// signed, {status} answers the package with that status.
export async function releaseServer({ version, notes, packageBytes, signature }) {
  const requests = [];
  const serving = { tamper: false, status: 200 };
  const server = createServer((request, response) => {
    requests.push({ url: request.url, headers: request.headers });
    const path = request.url.split('?')[0];
    if (path === '/release.json') {
      response.setHeader('Content-Type', 'application/json');
      response.end(JSON.stringify({
        version, notes, pub_date: '2026-12-13T00:00:00Z',
        platforms: {
          'linux-x86_64': { url: `${address()}/wrong-platform.tar.gz`, signature: 'wrong' },
          'windows-x86_64': { url: `${address()}/package.exe`, signature },
        },
      }));
    } else if (path === '/package.exe') {
      const bytes = serving.tamper ? Buffer.concat([packageBytes, Buffer.from('x')]) : packageBytes;
      response.statusCode = serving.status;
      response.setHeader('Content-Type', 'application/octet-stream');
      response.setHeader('Content-Length', String(bytes.length));
      response.end(bytes);
    } else {
      response.statusCode = 404;
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const address = () => `http://127.0.0.1:${server.address().port}`;
  return {
    address: address(),
    requests,
    serving,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
