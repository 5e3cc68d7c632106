// The signature-checking front of the test object store: every request's AWS Signature
// Version 4 is recomputed with AWS's signer library and only a matching request is passed on to
// the store behind it. The store itself accepts any secret, so without this front a client that
// signs wrongly would pass its tests.
//
//   node signing_front.mjs --port P --upstream-port U [--region us-east-1]
// Credentials come from the environment: TEST_STORE_ACCESS_KEY (default S3RVER, the only access
// key the store knows) and TEST_STORE_SECRET_KEY (default S3RVER). Listens on 127.0.0.1 only.
import crypto from 'node:crypto';
import http from 'node:http';
import process from 'node:process';

import { Hash } from '@smithy/hash-node';
import { SignatureV4 } from '@smithy/signature-v4';

const MAX_BODY_BYTES = 64 * 1024 * 1024;
const MAX_CLOCK_SKEW_MS = 15 * 60 * 1000;
const UNSIGNED_PAYLOAD = 'UNSIGNED-PAYLOAD';

function parseArgs(argv) {
  const settings = { port: 0, upstreamPort: 0, region: 'us-east-1' };
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`option ${name} needs a value`);
    if (name === '--port') settings.port = Number(value);
    else if (name === '--upstream-port') settings.upstreamPort = Number(value);
    else if (name === '--region') settings.region = value;
    else throw new Error(`unknown option ${name}`);
  }
  for (const [name, port] of [['--port', settings.port], ['--upstream-port', settings.upstreamPort]]) {
    if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error(`${name} needs a port`);
  }
  return settings;
}

const settings = parseArgs(process.argv.slice(2));
const credentials = {
  accessKeyId: process.env.TEST_STORE_ACCESS_KEY || 'S3RVER',
  secretAccessKey: process.env.TEST_STORE_SECRET_KEY || 'S3RVER',
};
const signer = new SignatureV4({
  credentials,
  region: settings.region,
  service: 's3',
  sha256: Hash.bind(null, 'sha256'),
  uriEscapePath: false, // the path is canonicalised below, the way the store does it
  applyChecksum: false, // the payload hash is whatever the client signed
});

// A refusal, in the store's own error format.
class Refusal extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

function escapeXml(text) {
  return String(text).replace(/[<>&'"]/g, (c) => `&#${c.charCodeAt(0)};`);
}

function sendError(res, status, code, message) {
  const body =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${escapeXml(code)}</Code><Message>${escapeXml(message)}</Message></Error>`;
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// Percent-decodes to bytes; '+' stays a plus sign, as in an S3 path.
function percentDecode(text) {
  const bytes = [];
  const raw = Buffer.from(text, 'utf8');
  for (let i = 0; i < raw.length; i++) {
    const hex = raw.toString('latin1', i + 1, i + 3);
    if (raw[i] === 0x25 && /^[0-9A-Fa-f]{2}$/.test(hex)) {
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else {
      bytes.push(raw[i]);
    }
  }
  return Buffer.from(bytes);
}

// S3's URI encoding of raw bytes: unreserved characters stay, '/' stays in paths.
function uriEncode(bytes, keepSlash) {
  let out = '';
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    if (/[A-Za-z0-9\-._~]/.test(c) || (keepSlash && c === '/')) out += c;
    else out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// The canonical path as the store computes it: the object's name decoded, then encoded once.
// A client that sends a key in another spelling signs a different path and is refused.
function canonicalPath(rawPath) {
  return uriEncode(percentDecode(rawPath), true);
}

function parseQuery(rawQuery) {
  const query = {};
  if (!rawQuery) return query;
  for (const part of rawQuery.split('&')) {
    if (part === '') continue;
    const eq = part.indexOf('=');
    const name = percentDecode(eq < 0 ? part : part.slice(0, eq)).toString('utf8');
    const value = eq < 0 ? '' : percentDecode(part.slice(eq + 1)).toString('utf8');
    if (name in query) query[name] = [].concat(query[name], value);
    else query[name] = value;
  }
  return query;
}

function parseAuthorization(header) {
  const prefix = 'AWS4-HMAC-SHA256 ';
  if (!header.startsWith(prefix)) {
    throw new Refusal(400, 'InvalidArgument', 'Unsupported Authorization Type');
  }
  const fields = {};
  for (const part of header.slice(prefix.length).split(',')) {
    const eq = part.indexOf('=');
    if (eq < 0) throw new Refusal(400, 'AuthorizationHeaderMalformed', 'malformed authorization field');
    fields[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  const { Credential: credential, SignedHeaders: signedHeaders, Signature: signature } = fields;
  if (!credential || !signedHeaders || !/^[0-9a-f]{64}$/.test(signature || '')) {
    throw new Refusal(400, 'AuthorizationHeaderMalformed', 'Credential, SignedHeaders and Signature are required');
  }
  const scope = credential.split('/');
  if (scope.length !== 5) {
    throw new Refusal(400, 'AuthorizationHeaderMalformed', `malformed credential scope '${credential}'`);
  }
  const [accessKey, date, region, service, terminator] = scope;
  return { accessKey, date, region, service, terminator, signedHeaders: signedHeaders.split(';'), signature };
}

function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

async function verify(req, body) {
  const auth = parseAuthorization(req.headers.authorization || '');
  if (auth.accessKey !== credentials.accessKeyId) {
    throw new Refusal(403, 'InvalidAccessKeyId', 'The access key you provided does not exist in our records.');
  }
  if (auth.region !== settings.region) {
    throw new Refusal(400, 'AuthorizationHeaderMalformed',
      `the region '${auth.region}' is wrong; expecting '${settings.region}'`);
  }
  if (auth.service !== 's3' || auth.terminator !== 'aws4_request') {
    throw new Refusal(400, 'AuthorizationHeaderMalformed', 'the credential scope must end in s3/aws4_request');
  }
  const amzDate = req.headers['x-amz-date'];
  const signingDate = parseAmzDate(amzDate);
  if (!signingDate) {
    throw new Refusal(403, 'AccessDenied', 'a valid x-amz-date header is required');
  }
  if (amzDate.slice(0, 8) !== auth.date) {
    throw new Refusal(403, 'SignatureDoesNotMatch', 'the credential date differs from x-amz-date');
  }
  if (Math.abs(Date.now() - signingDate.getTime()) > MAX_CLOCK_SKEW_MS) {
    throw new Refusal(403, 'RequestTimeTooSkewed', 'the request time is too far from the server time');
  }

  const signed = new Set(auth.signedHeaders);
  if (!signed.has('host')) {
    throw new Refusal(403, 'AccessDenied', 'the host header must be signed');
  }
  for (const name of Object.keys(req.headers)) {
    if (name.startsWith('x-amz-') && !signed.has(name)) {
      throw new Refusal(403, 'AccessDenied', `the header ${name} is present but not signed`);
    }
  }
  const payloadHash = req.headers['x-amz-content-sha256'];
  if (payloadHash === undefined) {
    throw new Refusal(400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256');
  }
  if (payloadHash !== UNSIGNED_PAYLOAD) {
    const actual = crypto.createHash('sha256').update(body).digest('hex');
    if (payloadHash !== actual) {
      throw new Refusal(400, 'XAmzContentSHA256Mismatch',
        "The provided 'x-amz-content-sha256' header does not match what was computed.");
    }
  }

  const headers = {};
  for (const name of signed) {
    if (req.headers[name] === undefined) {
      throw new Refusal(403, 'SignatureDoesNotMatch', `the signed header ${name} is missing`);
    }
    headers[name] = req.headers[name];
  }
  const [rawPath, rawQuery] = splitTarget(req.url);
  const expected = await signer.sign(
    {
      method: req.method,
      protocol: 'http:',
      hostname: req.headers.host,
      path: canonicalPath(rawPath),
      query: parseQuery(rawQuery),
      headers,
    },
    { signingDate, signableHeaders: signed },
  );
  const match = /Signature=([0-9a-f]{64})/.exec(expected.headers.authorization);
  const ours = Buffer.from(match ? match[1] : '', 'latin1');
  const theirs = Buffer.from(auth.signature, 'latin1');
  if (ours.length !== theirs.length || !crypto.timingSafeEqual(ours, theirs)) {
    throw new Refusal(403, 'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided.');
  }
}

function splitTarget(target) {
  const q = target.indexOf('?');
  return q < 0 ? [target, ''] : [target.slice(0, q), target.slice(q + 1)];
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new Refusal(400, 'EntityTooLarge', `the body exceeds ${MAX_BODY_BYTES} bytes`));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function forward(req, res, body) {
  const upstream = http.request(
    { host: '127.0.0.1', port: settings.upstreamPort, method: req.method, path: req.url, headers: req.headers },
    (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    },
  );
  upstream.on('error', (err) => {
    if (!res.headersSent) sendError(res, 502, 'InternalError', `the store behind the front failed: ${err.message}`);
    else res.destroy();
  });
  upstream.end(body);
}

const server = http.createServer(async (req, res) => {
  let outcome = 'passed';
  try {
    const body = await readBody(req);
    await verify(req, body);
    forward(req, res, body);
  } catch (err) {
    if (err instanceof Refusal) {
      outcome = `refused ${err.status} ${err.code}: ${err.message}`;
      sendError(res, err.status, err.code, err.message);
    } else {
      outcome = `failed: ${err.message}`;
      sendError(res, 500, 'InternalError', 'the front failed to check the request');
    }
  }
  console.log(`${new Date().toISOString()} ${req.method} ${req.url} ${outcome}`);
});

server.listen(settings.port, '127.0.0.1', () => {
  console.log(`signing front on 127.0.0.1:${settings.port} for 127.0.0.1:${settings.upstreamPort}, region ${settings.region}`);
});
// Nothing is kept here, so a stop needs no draining.
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
