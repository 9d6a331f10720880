// Holds the URL parser's answers beside Node's `URL` for every input of a corpus folder
// (what the url fuzz target found), as the unit tests do for their fixed list. Where the two
// differ, the standard's reference implementation (the whatwg-url package, kept by the
// standard's editors) decides: an answer that matches it is no fault of ours, and the input
// is counted as one where Node departs from the standard.
// Usage: node fuzz/url_compare.mjs <url_probe> <corpus folder>...
// Inputs that are not UTF-8 (no JavaScript string holds them) are left out, and so are
// hosts that are not ASCII, which the parser leaves to the browser's IDN mapping.
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { probe, reference } from '../tests/core/url/url_reference.mjs';

const { URL: StandardURL } = createRequire(new URL('../tests/package.json', import.meta.url))('whatwg-url');
const [probeBinary, ...folders] = process.argv.slice(2);
const decoder = new TextDecoder('utf-8', { fatal: true });
const inputs = [];
for (const folder of folders) {
  for (const name of readdirSync(folder)) {
    try {
      inputs.push(decoder.decode(readFileSync(join(folder, name))));
    } catch {
      // not UTF-8
    }
  }
}

const standard = (text) => reference(text, StandardURL);

const ours = probe(probeBinary, inputs);
let compared = 0;
let nodeDeparts = 0;
const differences = [];
inputs.forEach((text, i) => {
  const theirs = reference(text);
  if (ours[i] === null && theirs !== null && /[^\x00-\x7f]|xn--/i.test(theirs.hostname + text)) return;
  compared += 1;
  if (isDeepStrictEqual(ours[i], theirs)) return;
  if (isDeepStrictEqual(ours[i], standard(text))) {
    nodeDeparts += 1;
    return;
  }
  differences.push({ input: text, ours: ours[i], node: theirs, standard: standard(text) });
});
console.log(`url: ${compared} inputs compared with Node's URL, ${differences.length} differ ` +
            `(and ${nodeDeparts} where Node departs from the standard's reference implementation and we do not)`);
for (const difference of differences.slice(0, 20)) console.log(JSON.stringify(difference));
process.exit(differences.length === 0 ? 0 : 1);
