// The OpenID Connect provider the services' tests sign in with: the npm package oidc-provider
// on 127.0.0.1, one confidential client, PKCE required, and its development login form, which
// accepts any password. The login name is the user's `sub`; its prefix picks the claims:
//   pro-...   plan "pro";   temp-...  content_expires true;   anything else plan "free".
// Settings (environment): TEST_OIDC_PORT (default 18701), TEST_OIDC_CLIENT_ID (test-client),
// TEST_OIDC_CLIENT_SECRET (test-client-secret), TEST_OIDC_REDIRECT_URIS (comma-separated;
// default the callbacks of 127.0.0.1 ports 18710 to 18799).
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import Provider from 'oidc-provider';

const port = Number(process.env.TEST_OIDC_PORT || 18701);
const issuer = `http://127.0.0.1:${port}`;
const clientId = process.env.TEST_OIDC_CLIENT_ID || 'test-client';
const clientSecret = process.env.TEST_OIDC_CLIENT_SECRET || 'test-client-secret';
const defaultRedirects = [];
for (let p = 18710; p <= 18799; p++) defaultRedirects.push(`http://127.0.0.1:${p}/auth/callback`);
const redirectUris = process.env.TEST_OIDC_REDIRECT_URIS
  ? process.env.TEST_OIDC_REDIRECT_URIS.split(',')
  : defaultRedirects;

function claimsFor(id) {
  return {
    sub: id,
    email: `${id}@example.test`,
    display_name: `User ${id}`,
    plan: id.startsWith('pro-') ? 'pro' : 'free',
    stripe_customer_id: `cus_${id}`,
    content_expires: id.startsWith('temp-'),
  };
}

// A fresh signing key for every run.
const signingKey = {
  ...generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' }),
  kid: randomBytes(8).toString('hex'),
  use: 'sig',
  alg: 'RS256',
};

const provider = new Provider(issuer, {
  clients: [{
    client_id: clientId,
    client_secret: clientSecret,
    redirect_uris: redirectUris,
    grant_types: ['authorization_code'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_basic',
  }],
  pkce: { required: () => true },
  conformIdTokenClaims: false,
  claims: {
    openid: ['sub'],
    email: ['email'],
    profile: ['display_name', 'plan', 'stripe_customer_id', 'content_expires'],
  },
  features: { devInteractions: { enabled: true } },
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => claimsFor(id) }),
  cookies: { keys: [randomBytes(32).toString('hex')] },
  jwks: { keys: [signingKey] },
});

const server = provider.listen(port, '127.0.0.1', () => {
  console.log(`oidc provider: ${issuer}`);
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => server.close(() => process.exit(0)));
}
