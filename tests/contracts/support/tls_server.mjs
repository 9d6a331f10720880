// Serves "plain" over HTTP and "secure" over HTTPS with the certificate in DIR, on ports the
// system picks, and writes them to DIR/ports. Ends on SIGTERM, or after ten minutes.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

const dir = process.argv[2];
const plain = http.createServer((request, response) => response.end('plain'));
const secure = https.createServer(
  { key: fs.readFileSync(path.join(dir, 'key.pem')), cert: fs.readFileSync(path.join(dir, 'cert.pem')) },
  (request, response) => response.end('secure'),
);
const listening = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
await listening(plain);
await listening(secure);
fs.writeFileSync(path.join(dir, 'ports.tmp'), `${plain.address().port} ${secure.address().port}\n`);
fs.renameSync(path.join(dir, 'ports.tmp'), path.join(dir, 'ports'));
setTimeout(() => process.exit(0), 600_000);
