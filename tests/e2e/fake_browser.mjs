#!/usr/bin/env node
// Plays the user's browser for the sign-in tests; installed as the default handler for
// http(s) in the test's private XDG folders. It takes its orders from $HOME/browser-plan.json
// (one entry per launch, in order) and logs what it saw to $HOME/browser-log.jsonl.
//   { user: 'alice' }           sign in as alice
//   { user, deny: true }        decline at the provider
//   { ignore: true }            walk away
//   { forgeFirst: true, ... }   first send a redirect with a wrong state
import { appendFileSync, existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const home = process.env.HOME;
const logFile = join(home, 'browser-log.jsonl');
const launches = existsSync(logFile) ? readFileSync(logFile, 'utf8').split('\n').filter(Boolean).length : 0;
const plan = JSON.parse(readFileSync(join(home, 'browser-plan.json'), 'utf8'))[launches] ?? { ignore: true };
const start = process.argv[2];
const entry = { url: start, argv: process.argv.slice(2), steps: [] };
const log = () => appendFileSync(logFile, JSON.stringify(entry) + '\n');

if (plan.ignore) {
  log();
  process.exit(0);
}

const cookies = new Map();
async function get(url) {
  const response = await fetch(url, {
    redirect: 'manual',
    headers: { cookie: [...cookies].map(([k, v]) => `${k}=${v}`).join('; ') },
  });
  // Older Node versions join the cookies into one header; the provider's cookies carry no
  // commas in their values, so splitting at ", " before a name is enough there.
  const setCookies = response.headers.getSetCookie?.() ??
    (response.headers.get('set-cookie') ?? '').split(/, (?=[^;=]+=)/).filter(Boolean);
  for (const line of setCookies) {
    const [pair] = line.split(';');
    const at = pair.indexOf('=');
    cookies.set(pair.slice(0, at), pair.slice(at + 1));
  }
  return response;
}

try {
  let url = new URL(start);
  for (let hops = 0; hops < 20; hops++) {
    if (url.hostname === '127.0.0.1' && url.pathname === '/oauth2redirect') {
      if (plan.forgeFirst) {
        const forged = new URL(url);
        forged.searchParams.set('state', 'forged-state');
        const answer = await get(forged);
        entry.forged = { status: answer.status, body: await answer.text() };
      }
      const answer = await get(url);
      entry.redirect = {
        query: Object.fromEntries(url.searchParams),
        status: answer.status,
        headers: Object.fromEntries(answer.headers),
        body: await answer.text(),
      };
      break;
    }
    if (url.pathname.includes('/interaction/')) {
      // The provider asks the user: one click signs in (or declines).
      if (plan.deny) url.searchParams.set('deny', '1');
      else url.searchParams.set('user', plan.user);
    }
    const response = await get(url);
    entry.steps.push({ url: url.href, status: response.status });
    if (response.status >= 300 && response.status < 400) {
      url = new URL(response.headers.get('location'), url);
      continue;
    }
    entry.stoppedAt = { status: response.status, body: (await response.text()).slice(0, 500) };
    break;
  }
} catch (error) {
  entry.error = String(error);
}
log();
