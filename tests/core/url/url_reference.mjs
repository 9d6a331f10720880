// What a browser makes of an address (Node's `URL` implements the same standard), and the
// core parser's answers for a list of inputs, from its probe program.
import { execFileSync } from 'node:child_process';

export function probe(binary, inputs) {
  return JSON.parse(execFileSync(binary, { input: JSON.stringify(inputs), encoding: 'utf8',
    maxBuffer: 1 << 30 }));
}

// `Url` may be another implementation of the standard's URL class (whatwg-url's).
export function reference(text, Url = URL) {
  let url;
  try {
    url = new Url(text);
  } catch {
    return null;
  }
  const { href, origin, protocol, username, password, hostname, host, port, pathname, search, hash } = url;
  return { href, origin, protocol, username, password, hostname, host, port, pathname, search, hash };
}
