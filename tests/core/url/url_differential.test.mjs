// The core's URL parser and form coding, held against Node's `URL` and
// `URLSearchParams`, which implement the same standard browsers use.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { probe, reference } from './url_reference.mjs';

const corpus = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'corpus.json'), 'utf8'));

test('every address parses as the browser parses it', () => {
  const ours = probe(process.env.VANTOR_URL_PROBE, corpus.urls);
  corpus.urls.forEach((text, i) => {
    assert.deepEqual(ours[i], reference(text), `for ${JSON.stringify(text)}`);
  });
});

test('form-encoded queries decode and encode as the browser does', () => {
  const ours = probe(process.env.VANTOR_FORM_PROBE, corpus.forms);
  corpus.forms.forEach((text, i) => {
    const params = new URLSearchParams(text);
    assert.deepEqual(ours[i].pairs, [...params], `pairs of ${JSON.stringify(text)}`);
    assert.equal(ours[i].serialized, params.toString(), `serialisation of ${JSON.stringify(text)}`);
  });
});
