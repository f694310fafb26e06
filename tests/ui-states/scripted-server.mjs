// A scripted support server for driving the agent's page through its states:
// the registration endpoint (with CORS, as the page calls it from its own
// origin) and a signaling WebSocket whose side of the conversation the test
// writes. Loopback only; plain Node, no packages.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function encodeFrame(opcode, payload) {
  const len = payload.length;
  let header;
  if (len < 126) {
    header = Buffer.from([0x80 | opcode, len]);
  } else if (len < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 126;
    header.writeUInt16BE(len, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(len), 2);
  }
  return Buffer.concat([header, payload]);
}

/** One server-side WebSocket connection: text frames in and out (also used by the end-to-end run's relay double). */
export class Connection {
  constructor(socket, onText, onClose) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    this.open = true;
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.drain(onText);
    });
    const closed = () => {
      if (!this.open) return;
      this.open = false;
      onClose();
    };
    socket.on('close', closed);
    socket.on('error', closed);
  }

  drain(onText) {
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let len = b[1] & 0x7f;
      let offset = 2;
      if (len === 126) {
        if (b.length < 4) return;
        len = b.readUInt16BE(2);
        offset = 4;
      } else if (len === 127) {
        if (b.length < 10) return;
        len = Number(b.readBigUInt64BE(2));
        offset = 10;
      }
      const maskLen = masked ? 4 : 0;
      if (b.length < offset + maskLen + len) return;
      const mask = masked ? b.subarray(offset, offset + 4) : null;
      const payload = Buffer.from(b.subarray(offset + maskLen, offset + maskLen + len));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      this.buffer = b.subarray(offset + maskLen + len);
      if (opcode === 0x8) {
        this.close();
        return;
      }
      if (opcode === 0x9) {
        this.write(0xa, payload);
        continue;
      }
      if (opcode === 0x1 || opcode === 0x0) {
        this.fragments.push(payload);
        if (fin) {
          const text = Buffer.concat(this.fragments).toString('utf8');
          this.fragments = [];
          onText(text);
        }
      }
    }
  }

  write(opcode, payload) {
    if (!this.open) return;
    this.socket.write(encodeFrame(opcode, payload));
  }

  send(message) {
    this.write(0x1, Buffer.from(typeof message === 'string' ? message : JSON.stringify(message), 'utf8'));
  }

  close() {
    if (!this.open) return;
    this.write(0x8, Buffer.alloc(0));
    this.socket.end();
  }
}

/**
 * Starts the server. `registration()` gives the body of each registration
 * answer; the agent's `auth` is answered with `auth_ok` unless `onAuth`
 * answers it. Every message from an agent is kept in `messages`.
 */
export async function startScriptedServer(options = {}) {
  const host = options.host ?? '127.0.0.1';
  const messages = [];
  const connections = new Set();
  const waiters = [];
  let registrations = 0;

  const registration =
    options.registration ??
    ((n) => ({
      session_id: `sess-${n}`,
      code: 'abcd2345',
      agent_secret: `secret-${n}`,
      ice_servers: [],
      expires_at: new Date(Date.now() + 10 * 60 * 1000 + 900).toISOString(),
    }));

  const notify = () => {
    for (const w of [...waiters]) {
      const found = messages.find(w.match);
      if (found) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(found);
      }
    }
  };

  const server = createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Methods': 'POST, OPTIONS',
      'Access-Control-Allow-Headers': 'Content-Type',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    if (req.method === 'POST' && req.url === '/api/v1/agent/register') {
      req.resume();
      req.on('end', () => {
        registrations++;
        res.writeHead(200, { ...cors, 'Content-Type': 'application/json' });
        res.end(JSON.stringify(registration(registrations)));
      });
      return;
    }
    res.writeHead(404, cors);
    res.end();
  });

  server.on('upgrade', (req, socket) => {
    if (req.url !== '/ws/signaling' || !req.headers['sec-websocket-key']) {
      socket.destroy();
      return;
    }
    const accept = createHash('sha1')
      .update(req.headers['sec-websocket-key'] + WS_GUID)
      .digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    const conn = new Connection(
      socket,
      (text) => {
        let message;
        try {
          message = JSON.parse(text);
        } catch {
          return;
        }
        messages.push(message);
        if (message.type === 'auth') {
          if (options.onAuth) options.onAuth(conn, message);
          else conn.send({ type: 'auth_ok', ice_servers: [] });
        }
        notify();
      },
      () => connections.delete(conn),
    );
    connections.add(conn);
  });

  await new Promise((resolve) => server.listen(options.port ?? 0, host, resolve));
  const port = server.address().port;

  return {
    url: `http://${host}:${port}`,
    port,
    messages,
    get registrations() {
      return registrations;
    },
    /** Sends to every connected agent. */
    send(message) {
      for (const c of connections) c.send(message);
    },
    /** Drops every agent's socket. */
    dropAgents() {
      for (const c of connections) c.close();
    },
    /** Resolves with the first message from an agent that matches. */
    waitFor(match, timeoutMs = 15000) {
      const predicate = typeof match === 'string' ? (m) => m.type === match : match;
      const found = messages.find(predicate);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const w = { match: predicate, resolve };
        waiters.push(w);
        setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) {
            waiters.splice(i, 1);
            reject(new Error(`no agent message matching ${match} arrived`));
          }
        }, timeoutMs).unref();
      });
    },
    close() {
      for (const c of connections) c.socket.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
