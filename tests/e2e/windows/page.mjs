// The page's side of the bridge, played by a test through the stand-in runtime: calls go out
// as web messages, raw bodies and byte answers travel through one-time tickets on the app
// scheme, exactly as the invoke script of the Windows edition moves them.
import assert from 'node:assert/strict';
import { body } from './standin.mjs';

export const origin = 'https://vantor.localhost';

// What the shell has told a page so far through the scripts it evaluated: the messages it
// pushed (`push(kind, payload)`) and the close questions it asked (`closeCheck(id)`).
export function pushedMessages(program, view, kind) {
  const prefix = 'window.__vantorShell&&window.__vantorShell.push(';
  const found = [];
  for (const event of program.events) {
    if (event.event !== 'scriptExecuted' || event.view !== view) continue;
    if (!event.script.startsWith(prefix)) continue;
    const [pushedKind, payload] = JSON.parse(`[${event.script.slice(prefix.length, -2)}]`);
    if (kind === undefined || pushedKind === kind) found.push({ kind: pushedKind, payload });
  }
  return found;
}

export function closeQuestions(program, view) {
  const pattern = /^try\{window\.__vantorShell\.closeCheck\("([0-9a-f]{16})"\)\}catch\(e\)\{\}$/;
  return program.events
    .filter((event) => event.event === 'scriptExecuted' && event.view === view)
    .map((event) => pattern.exec(event.script)?.[1])
    .filter(Boolean);
}

export function scriptedPage(program) {
  let nextId = 1;

  function answerOf(view, id, after) {
    return program.waitFor((event) => event.event === 'webMessagePosted' && event.view === view &&
      event.json?.vantor === 1 && event.json.id === id && !('upload' in event.json), { after });
  }

  // Calls a command as the invoke function would. Resolves with {json}, {error} or {bytes}
  // (a Buffer when the answer is small enough for the stand-in to report it whole, else
  // {size, sha256}).
  async function invoke(view, name, args = null, { raw, headers = {} } = {}) {
    const id = nextId++;
    const after = program.events.length;
    const message = { vantor: 1, id, name, args, headers };
    if (raw !== undefined) message.body = Buffer.byteLength(raw);
    await program.postMessage(view, message);
    if (raw !== undefined) {
      const ticket = await program.waitFor((event) => event.event === 'webMessagePosted' &&
        event.view === view && event.json?.id === id, { after });
      if (!('upload' in ticket.json)) return ticket.json;
      const sent = await program.fetch(view, {
        method: 'POST', url: `${origin}/.vantor/upload/${ticket.json.upload}`,
        headers: { Origin: origin, 'Content-Type': 'application/octet-stream' }, body: raw,
      });
      assert.equal(sent.status, 204, `the upload of ${name} was refused: ${JSON.stringify(sent)}`);
    }
    const answer = (await answerOf(view, id, after)).json;
    if (!('bytes' in answer)) return answer;
    const fetched = await program.fetch(view, { url: `${origin}/.vantor/bytes/${answer.bytes}` });
    assert.equal(fetched.status, 200, `the bytes of ${name} were refused: ${JSON.stringify(fetched)}`);
    assert.equal(fetched.size, answer.size);
    return { bytes: 'body64' in fetched ? body(fetched) : { size: fetched.size, sha256: fetched.sha256 } };
  }

  return { invoke };
}
