'use strict';
// A device front for the self-test's failure paths: listens on 127.0.0.1 (port 3000 by default, where
// the self-test looks for its device) and passes requests and the live socket through to a simulator
// on another port, misbehaving in one way:
//   --slow-ms N           the answers to the requests for each --slow-path PATH (all REST answers
//                         without one) come N ms late; the socket passes at once
//   --stall-cached-read   the first read that takes the device store from the page's cache (the one
//                         a read soon after another makes) gets its first answers, then no answer
//                         at all; nor does any request after it. The live socket is passed 400 ms
//                         late, so that it always opens well after the first read: the page then
//                         reads everything again with a fresh device store before it counts as
//                         ready, and the self-test's own re-read is the first cached one, with no
//                         other read under way.
//   --flood-socket        the live socket passes through, and between the device's own frames the
//                         front sends text frames of another channel without pause, as fast as the
//                         application reads them, for as long as the socket stays open
//   node tests/e2e/fault-front.js --device-port P (--slow-ms N [--slow-path PATH]... | --stall-cached-read |
//                                 --flood-socket) [--port 3000] [--lifetime SECONDS]
// It prints "fault-front: listening on PORT" to stderr once it listens, and ends by itself after
// --lifetime seconds (default 300), on SIGTERM or SIGINT.
const http = require('node:http');
const net = require('node:net');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const HOST = '127.0.0.1';
const port = Number(option('--port', '3000'));
const devicePort = Number(option('--device-port', ''));
const slowMs = Number(option('--slow-ms', '0'));
const slowPaths = args.flatMap((a, i) => (a === '--slow-path' && i + 1 < args.length ? [args[i + 1]] : []));
const slow = (path) => slowMs > 0 && path.startsWith('/api/') && (!slowPaths.length || slowPaths.includes(path));
const stallCachedRead = args.includes('--stall-cached-read');
const floodSocket = args.includes('--flood-socket');
const lifetimeMs = Number(option('--lifetime', '300')) * 1000;
if (!Number.isInteger(devicePort) || devicePort <= 0) {
  process.stderr.write('fault-front: --device-port is required\n');
  process.exit(2);
}

const log = (text) => process.stderr.write(`fault-front: ${text}\n`);
const sockets = new Set();

// A read asks first for one group, all at once: the device store (unless the page holds it), the
// system, the inputs, the screens and the Aux screens; its further requests follow once those are
// answered.
const FIRST_GROUP = new Set(['/api/stores/device', '/api/tpp/v1/system', '/api/tpp/v1/inputs', '/api/tpp/v1/screens',
  '/api/tpp/v1/auxiliary-screens']);
let inFirstGroup = false;
let groupTakesStore = false;
let stalling = false;

function stalls(path) {
  if (!stallCachedRead || !path.startsWith('/api/')) return false;
  if (stalling) return true;
  if (FIRST_GROUP.has(path)) {
    if (!inFirstGroup) {
      inFirstGroup = true;
      groupTakesStore = false;
    }
    if (path === '/api/stores/device') groupTakesStore = true;
    return false;
  }
  if (inFirstGroup && !groupTakesStore) {
    stalling = true;
    log(`a read without the device store: ${path} and every request after it get no answer`);
  }
  inFirstGroup = false;
  return stalling;
}

function pass(req, res, body) {
  const up = http.request({ host: HOST, port: devicePort, method: req.method, path: req.url, headers: req.headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  up.on('error', () => res.destroy());
  up.end(body);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const path = req.url.split('?')[0];
    if (stalls(path)) return; // held until the client gives up or the front ends
    const body = Buffer.concat(chunks);
    if (slow(path)) setTimeout(() => pass(req, res, body), slowMs);
    else pass(req, res, body);
  });
});

// The live socket: the upgrade request as it came, then the two streams joined.
const SOCKET_DELAY_MS = stallCachedRead ? 400 : 0;
server.on('upgrade', (req, client, head) => {
  setTimeout(() => joinSocket(req, client, head), SOCKET_DELAY_MS);
});

function joinSocket(req, client, head) {
  if (client.destroyed) return;
  const up = net.connect(devicePort, HOST, () => {
    let text = `${req.method} ${req.url} HTTP/${req.httpVersion}\r\n`;
    for (let i = 0; i < req.rawHeaders.length; i += 2) text += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
    up.write(text + '\r\n');
    if (head.length) up.write(head);
    client.pipe(up);
    if (floodSocket) floodBetweenFrames(up, client);
    else up.pipe(client);
  });
  const end = () => { client.destroy(); up.destroy(); };
  up.on('error', end);
  client.on('error', end);
  up.on('close', end);
  client.on('close', end);
}

// The device's answer head, then its frames, each written whole; between them, and whenever the
// application has room, frames of a channel the page drops.
function floodBetweenFrames(up, client) {
  const unit = Buffer.from(`{"channel":"LOG","data":{"line":"${'x'.repeat(40)}"}}`);
  const frame = Buffer.concat([Buffer.from([0x81, unit.length]), unit]);
  const burst = Buffer.concat(Array(512).fill(frame));
  let pending = Buffer.alloc(0);
  let headDone = false;
  let sent = 0;
  up.on('data', (data) => {
    pending = Buffer.concat([pending, data]);
    if (!headDone) {
      const end = pending.indexOf('\r\n\r\n');
      if (end < 0) return;
      client.write(pending.subarray(0, end + 4));
      pending = pending.subarray(end + 4);
      headDone = true;
      pump();
    }
    // Whole frames only (the device's frames are never masked).
    for (;;) {
      if (pending.length < 2) return;
      let length = pending[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (pending.length < 4) return;
        length = pending.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (pending.length < 10) return;
        length = Number(pending.readBigUInt64BE(2));
        at = 10;
      }
      if (pending.length < at + length) return;
      client.write(pending.subarray(0, at + length));
      pending = pending.subarray(at + length);
    }
  });
  const pump = () => {
    while (!client.destroyed) {
      sent += 512;
      if (!client.write(burst)) {
        client.once('drain', pump);
        return;
      }
    }
  };
  client.on('close', () => log(`flooded the socket with ${sent} frames`));
}

server.on('connection', (socket) => {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
});

function stop() {
  server.close();
  for (const socket of sockets) socket.destroy();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
setTimeout(stop, lifetimeMs).unref();

server.listen(port, HOST, () => log(`listening on ${port}`));
