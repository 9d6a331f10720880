// Drives a Windows program under Wine against the stand-in WebView2 runtime: a loopback
// listener the stand-in connects to, Microsoft's loader pointed at the stand-in's runtime
// folder (a WebView2 policy in the run's own prefix), and the page's operations as functions.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { prefix, wine } from './wine.mjs';

// A Linux path as Wine's Z: drive shows it.
export function windowsPath(path) {
  return `Z:${path.replaceAll('/', '\\')}`;
}

function run(args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(wine, args, { env: { ...process.env, WINEDEBUG: '-all', ...env }, stdio: 'ignore' });
    child.on('error', reject);
    child.on('close', (status) => (status === 0 ? resolve() : reject(new Error(`wine ${args.join(' ')}: ${status}`))));
  });
}

// The loader of this SDK ignores WEBVIEW2_BROWSER_EXECUTABLE_FOLDER but honours the
// administrator's policy of a fixed runtime folder; "*" applies it to every program.
export async function useStandInRuntime(runtimeFolder = process.env.VANTOR_STANDIN_RUNTIME) {
  prefix();
  // Right after the prefix booted, Wine's registry service now and then refuses the first
  // write (status 1); a second try a moment later goes through.
  for (let attempt = 1; attempt < 3; attempt += 1) {
    try {
      return await setPolicy(runtimeFolder);
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  }
  await setPolicy(runtimeFolder);
}

async function setPolicy(runtimeFolder) {
  await run(['reg', 'add', 'HKLM\\Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder',
    '/v', '*', '/d', windowsPath(runtimeFolder), '/f']);
}

// Takes the policy away again, so the prefix has no runtime at all (a later test may need
// to see a machine without one). Tests that set or take it share the lock "webview2-runtime".
export async function withoutStandInRuntime() {
  prefix();
  await run(['reg', 'delete', 'HKLM\\Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder',
    '/f']).catch(() => {});
}

export async function startWithStandIn(program, args = [], { env = {}, cwd, limitMs = 120000 } = {}) {
  await useStandInRuntime();
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const events = [];
  const waiters = new Set();
  const replies = new Map();
  let nextId = 1;
  let socket = null;
  const connected = new Promise((resolve) => server.once('connection', (connection) => {
    socket = connection;
    createInterface({ input: connection }).on('line', (line) => {
      const message = JSON.parse(line);
      if ('reply' in message) {
        replies.get(message.reply)?.(message);
        replies.delete(message.reply);
        return;
      }
      events.push(message);
      for (const waiter of [...waiters]) waiter();
    });
    resolve();
  }));

  const child = spawn(wine, [program, ...args], {
    cwd,
    env: { ...process.env, WINEDEBUG: '-all', VANTOR_STANDIN_CONTROL: `127.0.0.1:${port}`, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = { stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => { output.stdout += chunk; });
  child.stderr.on('data', (chunk) => { output.stderr += chunk; });
  const exited = new Promise((resolve) => child.on('close', (status) => resolve(status)));
  // The process itself ended: may come well before `exited`, whose output pipes stay open
  // while a program it started (and that inherited them) still runs.
  const left = new Promise((resolve) => child.on('exit', (status) => resolve(status)));
  const limit = setTimeout(() => child.kill('SIGKILL'), limitMs);
  let ended = false;
  exited.then(() => {
    ended = true;
    clearTimeout(limit);
    server.close();
    for (const waiter of [...waiters]) waiter();
    for (const [id, resolve] of replies) resolve({ reply: id, error: 'the program ended' });
  });

  // The first event (already seen or still to come) that matches; `match` is an event name or
  // a predicate. Fails on time-out or when the program ends first.
  function waitFor(match, { timeoutMs = 30000, after = 0 } = {}) {
    const test = typeof match === 'string' ? (event) => event.event === match : match;
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = events.slice(after).find(test);
        if (found) {
          waiters.delete(check);
          clearTimeout(timer);
          resolve(found);
        } else if (ended) {
          waiters.delete(check);
          clearTimeout(timer);
          reject(new Error(`the program ended before ${match}\n${output.stderr}`));
        }
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`no event ${match} within ${timeoutMs} ms; seen: ${JSON.stringify(events)}\n${output.stderr}`));
      }, timeoutMs);
      waiters.add(check);
      check();
    });
  }

  async function op(name, fields = {}) {
    await Promise.race([connected, exited]);
    if (ended || !socket) throw new Error(`${name}: the program ended`);
    const id = nextId++;
    const reply = new Promise((resolve) => replies.set(id, resolve));
    socket.write(`${JSON.stringify({ op: name, id, ...fields })}\n`);
    const answer = await reply;
    if (!answer.ok) throw new Error(`${name}: ${answer.error}`);
    return answer;
  }

  return {
    events,
    output,
    exited,
    left,
    waitFor,
    op,
    postMessage: (view, json, source) => op('postMessage', { view, json, ...(source ? { source } : {}) }),
    // body: a Buffer or string (sent as base64), or bodyFile: a Linux path read by the stand-in.
    fetch: (view, { method = 'GET', url, headers = {}, body, bodyFile }) => op('fetch', {
      view, method, url, headers,
      ...(body !== undefined ? { body: Buffer.from(body).toString('base64') } : {}),
      ...(bodyFile ? { bodyFile: windowsPath(bodyFile) } : {}),
    }),
    navigate: (view, url) => op('navigate', { view, url }),
    newWindow: (view, url) => op('newWindow', { view, url }),
    download: (view, url, suggestedPath) => op('download', { view, url, suggestedPath }),
    processFailed: (view, kind) => op('processFailed', { view, kind }),
    closeWindow: (view) => op('closeWindow', { view }),
    endSession: () => op('endSession'),
    focus: (view) => op('focus', { view }),
    state: (view) => op('state', { view }),
    async stop() {
      if (!ended) child.kill('SIGKILL');
      await exited;
    },
  };
}

export function body(response) {
  return Buffer.from(response.body64 ?? '', 'base64');
}
