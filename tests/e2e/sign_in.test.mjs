// Sign-in with real parts: the real program in a real WebKitGTK window, a real OpenID
// provider on loopback (oidc-provider), a scripted browser installed as the desktop's
// default handler for http(s), and a real Secret Service (GNOME Keyring).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDisplay, prepareInstall, launch, waitForResult, waitFor, allowStep, pageHelpers,
         withKeyring } from './harness.mjs';
import { startProvider } from './oidc_fixture.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// An installation whose login.json names the provider, with the scripted browser as the
// default web browser of its private XDG folders and `plan` as the browser's orders.
function signInInstall(provider, scenario, plan) {
  const install = prepareInstall({ scenario: pageHelpers + scenario });
  writeFileSync(join(install.app, 'extra', 'login.json'), JSON.stringify({
    issuer: provider.issuer + '/', clientId: 'vantor-desktop', allowHttpForTest: true,
  }));
  const applications = join(install.env.XDG_DATA_HOME, 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(join(applications, 'vantor-test-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Test browser', 'NoDisplay=true',
    `Exec=${process.execPath} ${join(here, 'fake_browser.mjs')} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;', '',
  ].join('\n'));
  mkdirSync(install.env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(join(install.env.XDG_CONFIG_HOME, 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=vantor-test-browser.desktop',
    'x-scheme-handler/https=vantor-test-browser.desktop', '',
  ].join('\n'));
  writeFileSync(join(install.home, 'browser-plan.json'), JSON.stringify(plan));
  return install;
}

function browserLog(install) {
  const file = join(install.home, 'browser-log.jsonl');
  if (!existsSync(file)) return [];
  // A line being written is not yet a whole entry.
  return readFileSync(file, 'utf8').split('\n').flatMap((line) => {
    try { return [JSON.parse(line)]; } catch { return []; }
  });
}

// The session record in the test keyring, read the way the desktop's tools read it; null
// when there is none.
function storedSession(install) {
  try {
    return execFileSync('dbus-run-session', ['--', 'sh', '-c',
      `${withKeyring} secret-tool lookup target login.kr.vantor.office user login; status=$?; kill $keyring; exit $status`],
      { env: { ...process.env, ...install.env }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
      .replace(/\n$/, '');
  } catch {
    return null;
  }
}

async function runProgram(install, display, bus, body) {
  const run = launch(install, display, [], { bus });
  try {
    await body(run);
  } finally {
    await run.stop();
  }
  return run;
}

const canonical = (v) => Array.isArray(v) ? `[${v.map(canonical).join(',')}]`
  : v && typeof v === 'object' ? `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`
  : JSON.stringify(v);

const signedOut = { signedIn: false, providers: ['google', 'apple'] };
const pick = ({ signedIn, providers, user, error }) => JSON.parse(JSON.stringify({ signedIn, providers, user, error: error || undefined }));

test('sign in past a forged redirect, keep the session across a restart without the provider, sign out', async () => {
  const x = await startDisplay();
  const provider = await startProvider();
  const install = signInInstall(provider, `(async () => {
    report('before', await VantorAuth.session());
    await step('start');
    report('start', await VantorAuth.start('google'));
  })();`, [{ user: 'alice', forgeFirst: true }]);
  try {
    const first = await runProgram(install, x.display, 'keyring', async () => {
      assert.deepEqual(pick((await waitForResult(x.display, 'before')).value), signedOut);
      allowStep(install, 'start');
      const { value } = await waitForResult(x.display, 'start', 60000);
      assert.deepEqual(value, { signedIn: true, user: { name: '앨리스', email: 'alice@example.com', provider: 'google' } });
    });

    const launched = await waitFor('the browser log', () => browserLog(install)[0]?.redirect && browserLog(install)[0]);
    assert.equal(launched.forged.status, 400);
    assert.equal(launched.forged.body, '잘못된 요청입니다.');
    assert.equal(launched.redirect.status, 200);
    assert.equal(launched.redirect.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(launched.redirect.headers['cache-control'], 'no-store');
    assert.equal(launched.redirect.headers['content-security-policy'], "default-src 'none'; style-src 'unsafe-inline'");
    assert.match(launched.redirect.body, /로그인을 마쳤습니다\. 반토르 오피스로 돌아가세요\.<\/body>$/);
    const authorization = new URL(launched.url);
    assert.equal(authorization.searchParams.get('code_challenge_method'), 'S256');
    assert.equal(authorization.searchParams.get('kc_idp_hint'), 'google');

    const text = storedSession(install);
    assert.ok(text, 'a session record in the Secret Service');
    const record = JSON.parse(text);
    assert.equal(text, canonical(record));  // compact, members in byte order
    assert.deepEqual(Object.keys(record), ['idToken', 'issuer', 'refreshToken', 'user']);
    assert.equal(record.issuer, provider.issuer);
    assert.ok(record.refreshToken.length > 0);
    // Tokens stay inside the shell and the keyring.
    for (const place of [first.stdout, first.stderr, JSON.stringify(browserLog(install))]) {
      assert.ok(!place.includes(record.idToken) && !place.includes(record.refreshToken));
    }

    // A restart finds the session in the keyring without asking the provider.
    provider.setMode('down');
    const requestsBefore = provider.requests.length;
    writeFileSync(join(install.app, 'site', 'scenario.js'), pageHelpers + `(async () => {
      report('restarted', await VantorAuth.session());
      await step('logout');
      await VantorAuth.logout();
      report('after', await VantorAuth.session());
    })();`);
    await runProgram(install, x.display, 'keyring', async () => {
      const { value } = await waitForResult(x.display, 'restarted');
      assert.deepEqual(value, { signedIn: true, user: { name: '앨리스', email: 'alice@example.com', provider: 'google' } });
      assert.equal(provider.requests.length, requestsBefore);
      provider.setMode('up');
      allowStep(install, 'logout');
      assert.deepEqual(pick((await waitForResult(x.display, 'after')).value), signedOut);
    });
    const endSession = provider.requests.filter((r) => r.method === 'POST' && r.url === '/session/end');
    assert.equal(endSession.length, 1);
    assert.equal(endSession[0].body, `client_id=vantor-desktop&refresh_token=${encodeURIComponent(record.refreshToken)}`);
    assert.equal(storedSession(install), null);
  } finally {
    await provider.stop();
    await x.stop();
    install.cleanup();
  }
});

test('a realm issuer admits only its groups; a denied user is signed out at the provider', async () => {
  const x = await startDisplay();
  const provider = await startProvider({ prefix: '/realms/vantor' });
  const install = signInInstall(provider, `(async () => {
    report('bob', await VantorAuth.start('google'));
    await step('carol');
    report('carol', await VantorAuth.start('apple'));
  })();`, [{ user: 'bob' }, { user: 'carol' }]);
  try {
    await runProgram(install, x.display, 'keyring', async () => {
      assert.deepEqual(pick((await waitForResult(x.display, 'bob', 60000)).value),
                       { signedIn: false, providers: [], error: 'denied' });
      const endSession = provider.requests.filter((r) => r.method === 'POST' && r.url === '/realms/vantor/session/end');
      assert.equal(endSession.length, 1);
      assert.match(endSession[0].body, /^client_id=vantor-desktop&refresh_token=[^&]+$/);
      allowStep(install, 'carol');
      assert.deepEqual((await waitForResult(x.display, 'carol', 60000)).value,
                       { signedIn: true, user: { name: 'Carol', email: '', provider: 'apple' } });
    });
    assert.equal(JSON.parse(storedSession(install)).user.name, 'Carol');
  } finally {
    await provider.stop();
    await x.stop();
    install.cleanup();
  }
});

test('a user who declines, and a second start that cancels the first', async () => {
  const x = await startDisplay();
  const provider = await startProvider();
  const install = signInInstall(provider, `(async () => {
    report('declined', await VantorAuth.start('google'));
    await step('race');
    const first = VantorAuth.start('google');
    await step('second');
    const started = performance.now();
    const firstDone = first.then((answer) => ({ answer, after: performance.now() - started }));
    const second = await VantorAuth.start('google');
    const { answer, after } = await firstDone;
    report('race', { first: answer, second, after });
  })();`, [{ user: 'alice', deny: true }, { ignore: true }, { user: 'alice' }]);
  try {
    await runProgram(install, x.display, 'keyring', async () => {
      assert.deepEqual(pick((await waitForResult(x.display, 'declined', 60000)).value),
                       { signedIn: false, providers: [], error: 'cancel' });
      // The browser notes what it saw once the page has arrived, which may be after the answer.
      const declined = await waitFor('the browser log', () => browserLog(install)[0]?.redirect);
      assert.match(declined.body, /로그인을 마치지 못했습니다/);
      allowStep(install, 'race');
      await waitFor('the first browser page', () => browserLog(install).length === 2);
      allowStep(install, 'second');
      const { value } = await waitForResult(x.display, 'race', 60000);
      assert.deepEqual(pick(value.first), { signedIn: false, providers: [], error: 'cancel' });
      assert.equal(value.second.signedIn, true);
      console.log(`# the first start answered ${Math.round(value.after)} ms after the second began`);
      const [, ignored, second] = browserLog(install);
      assert.notEqual(new URL(ignored.url).searchParams.get('state'), new URL(second.url).searchParams.get('state'));
      assert.notEqual(new URL(ignored.url).searchParams.get('redirect_uri'), new URL(second.url).searchParams.get('redirect_uri'));
    });
  } finally {
    await provider.stop();
    await x.stop();
    install.cleanup();
  }
});

test('a provider down or too slow answers "error"; without a Secret Service the session lasts the run', async () => {
  const x = await startDisplay();
  const provider = await startProvider();
  const install = signInInstall(provider, `(async () => {
    report('down', await VantorAuth.start('google'));
    await step('slow');
    report('slow', await VantorAuth.start('google'));
    await step('up');
    const start = await VantorAuth.start('google');
    report('up', { start: start.signedIn, session: (await VantorAuth.session()).signedIn });
  })();`, [{ user: 'alice' }]);
  try {
    await runProgram(install, x.display, 'bare', async () => {
      provider.setMode('down');
      assert.deepEqual(pick((await waitForResult(x.display, 'down', 60000)).value),
                       { signedIn: false, providers: [], error: 'error' });
      provider.setMode('silent');
      allowStep(install, 'slow');
      assert.deepEqual(pick((await waitForResult(x.display, 'slow', 60000)).value),
                       { signedIn: false, providers: [], error: 'error' });
      provider.setMode('up');
      allowStep(install, 'up');
      const { value } = await waitForResult(x.display, 'up', 60000);
      assert.deepEqual(value, { start: true, session: true });
    });
    assert.equal(browserLog(install).length, 1);  // no browser while the provider was away

    writeFileSync(join(install.app, 'site', 'scenario.js'), pageHelpers + `(async () => {
      report('restarted', await VantorAuth.session());
    })();`);
    await runProgram(install, x.display, 'bare', async () => {
      assert.deepEqual(pick((await waitForResult(x.display, 'restarted')).value), signedOut);
    });
  } finally {
    await provider.stop();
    await x.stop();
    install.cleanup();
  }
});
