// A real OpenID provider on loopback for the sign-in tests: the `oidc-provider` package
// with one public client using PKCE, our own one-click interactions (the scripted browser
// asks for /interaction/<uid>?user=<name> or ?deny=1), and a log of every request.
import http from 'node:http';
import Provider from 'oidc-provider';

const accounts = {
  alice: { name: '앨리스', email: 'alice@example.com', groups: ['/vantor/staff'] },
  bob: { preferred_username: 'bob', email: 'bob@example.com', groups: ['/other'] },
  carol: { name: 'Carol', groups: ['/vantor/manager'] },
};

// prefix: '' for a provider at the root, or a path such as '/realms/vantor'.
export async function startProvider({ prefix = '', clientId = 'vantor-desktop' } = {}) {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const issuer = `http://127.0.0.1:${server.address().port}${prefix}`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: clientId,
      application_type: 'native',  // a loopback redirect with any port (RFC 8252)
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1/oauth2redirect'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    pkce: { required: () => true, methods: ['S256'] },
    claims: { openid: ['sub'], profile: ['name', 'preferred_username', 'groups'], email: ['email'] },
    conformIdTokenClaims: false,
    issueRefreshToken: () => true,
    features: { devInteractions: { enabled: false } },
    interactions: { url: (ctx, interaction) => `${prefix}/interaction/${interaction.uid}` },
    findAccount: (ctx, sub) => accounts[sub] && { accountId: sub, claims: () => ({ sub, ...accounts[sub] }) },
    cookies: { keys: ['vantor-test-cookie-key'] },
    ttl: { Interaction: 600, Session: 3600, Grant: 3600, AccessToken: 600, RefreshToken: 3600, IdToken: 3600 },
  });
  provider.on('server_error', (ctx, error) => console.error('provider error', error));

  const requests = [];
  const callback = provider.callback();
  let mode = 'up';  // 'up'; 'down': connections are cut; 'silent': accepted and never answered
  server.on('request', async (req, res) => {
    let body = '';
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    await new Promise((resolve) => req.on('end', resolve));
    body = Buffer.concat(chunks).toString('utf8');
    const record = { method: req.method, url: req.url, body, headers: req.headers, mode };
    requests.push(record);
    res.on('finish', () => { record.status = res.statusCode; });
    if (mode === 'silent') return;
    if (mode === 'down') {
      req.socket.destroy();
      return;
    }
    if (!req.url.startsWith(prefix + '/')) {
      res.writeHead(404).end();
      return;
    }
    const url = new URL(req.url, issuer);
    if (url.pathname.startsWith(`${prefix}/interaction/`)) {
      try {
        const details = await provider.interactionDetails(req, res);
        let result;
        if (url.searchParams.get('deny')) {
          result = { error: 'access_denied', error_description: 'declined' };
        } else if (details.prompt.name === 'login') {
          result = { login: { accountId: url.searchParams.get('user') } };
        } else {
          const grant = new provider.Grant({ accountId: details.session.accountId, clientId });
          grant.addOIDCScope(details.params.scope);
          result = { consent: { grantId: await grant.save() } };
        }
        await provider.interactionFinished(req, res, result, { mergeWithLastSubmission: false });
      } catch (error) {
        res.writeHead(500).end(String(error));
      }
      return;
    }
    // The provider reads the body itself: hand it a stream that replays it.
    // Mounted under a path the way Express mounts it: the provider reads its mount point
    // from the original URL.
    const originalUrl = req.url;
    req.url = req.url.slice(prefix.length) || '/';
    const { Readable } = await import('node:stream');
    const replay = Object.assign(Readable.from([Buffer.from(body)]), {
      headers: req.headers, method: req.method, url: req.url, originalUrl, httpVersion: req.httpVersion,
      socket: req.socket, connection: req.socket,
    });
    callback(replay, res);
  });

  return {
    issuer,
    requests,
    setMode(next) { mode = next; },
    // Requests the provider answered, as "METHOD /path".
    served() { return requests.filter((r) => r.mode === 'up').map((r) => `${r.method} ${r.url.split('?')[0]}`); },
    async stop() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
