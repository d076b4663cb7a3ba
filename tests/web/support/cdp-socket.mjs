// A small DevTools protocol client over a WebSocket of Chromium's debugging port on 127.0.0.1,
// for targets Playwright does not list (the toolbar popup). Node 20 has no WebSocket without a
// flag, so the few frames needed (masked text out, text in) are written here.
import crypto from 'node:crypto';
import net from 'node:net';

export async function connectCDP(wsUrl, {timeout = 5000} = {}) {
  const u = new URL(wsUrl);
  if (u.hostname !== '127.0.0.1') throw new Error('only loopback debugging ports: ' + wsUrl);
  const sock = net.connect(Number(u.port), '127.0.0.1');
  const key = crypto.randomBytes(16).toString('base64');
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no WebSocket handshake')), timeout);
    sock.once('error', reject);
    sock.once('connect', () => {
      sock.write(`GET ${u.pathname}${u.search} HTTP/1.1\r\nHost: 127.0.0.1:${u.port}\r\n` +
        `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\n` +
        'Sec-WebSocket-Version: 13\r\n\r\n');
    });
    let head = Buffer.alloc(0);
    const onData = (d) => {
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      sock.off('data', onData);
      clearTimeout(timer);
      if (!/^HTTP\/1\.1 101/.test(head.toString('latin1'))) {
        reject(new Error('WebSocket refused: ' + head.toString('latin1', 0, end)));
        return;
      }
      const rest = head.subarray(end + 4);
      if (rest.length) sock.unshift(rest);
      resolve();
    };
    sock.on('data', onData);
  });

  let buf = Buffer.alloc(0);
  let nextId = 1;
  const waiting = new Map();
  const events = [];
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      if (buf.length < 2) return;
      let len = buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        off = 10;
      }
      if (buf.length < off + len) return;
      const opcode = buf[0] & 0x0f;
      const payload = buf.subarray(off, off + len);
      buf = buf.subarray(off + len);
      if (opcode !== 1) continue;  // only whole text frames come from DevTools
      const msg = JSON.parse(payload.toString('utf8'));
      if (msg.id && waiting.has(msg.id)) {
        const {resolve, reject, timer} = waiting.get(msg.id);
        waiting.delete(msg.id);
        clearTimeout(timer);
        if (msg.error) reject(new Error(msg.error.message));
        else resolve(msg.result);
      } else if (msg.method) {
        events.push(msg);
      }
    }
  });

  function frame(text) {
    const data = Buffer.from(text, 'utf8');
    const mask = crypto.randomBytes(4);
    let head;
    if (data.length < 126) {
      head = Buffer.from([0x81, 0x80 | data.length]);
    } else if (data.length < 65536) {
      head = Buffer.alloc(4);
      head[0] = 0x81;
      head[1] = 0x80 | 126;
      head.writeUInt16BE(data.length, 2);
    } else {
      head = Buffer.alloc(10);
      head[0] = 0x81;
      head[1] = 0x80 | 127;
      head.writeBigUInt64BE(BigInt(data.length), 2);
    }
    for (let i = 0; i < data.length; i++) data[i] ^= mask[i & 3];
    return Buffer.concat([head, mask, data]);
  }

  return {
    events,
    send(method, params = {}) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiting.delete(id);
          reject(new Error(`${method}: no answer within ${timeout} ms`));
        }, timeout);
        waiting.set(id, {resolve, reject, timer});
        sock.write(frame(JSON.stringify({id, method, params})));
      });
    },
    // The value of an expression in the target (awaited when it is a promise).
    async evaluate(expression) {
      const r = await this.send('Runtime.evaluate', {expression, awaitPromise: true, returnByValue: true});
      if (r.exceptionDetails) throw new Error('evaluate: ' + JSON.stringify(r.exceptionDetails));
      return r.result.value;
    },
    close() { sock.destroy(); },
  };
}
