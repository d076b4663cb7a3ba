// A throttled HTTP file server on 127.0.0.1 for live downloads in the page tests: one file of
// fixed bytes, byte ranges, and each answer sent in small slices so a download stays active
// long enough to be seen; and the paced sending and loopback life cycle other peers share.
import http from 'node:http';

// Sends read(from, to) for [start, end) in slices of `slice` bytes every `everyMs`, ending the
// answer after the last one; stops when the client goes. The pacing timer is kept in `timers` so
// that closing the server ends it.
export function sendPaced(res, read, start, end, {slice, everyMs}, timers) {
  let at = start;
  const stop = () => {
    clearInterval(timer);
    timers.delete(timer);
  };
  const timer = setInterval(() => {
    if (res.destroyed) {
      stop();
      return;
    }
    const next = Math.min(at + slice, end);
    res.write(read(at, next));
    at = next;
    if (at >= end) {
      stop();
      res.end();
    }
  }, everyMs);
  timers.add(timer);
  res.on('close', stop);
}

// Listens on a free port of 127.0.0.1; close() ends the pacing timers and every connection.
export async function listenLoopback(server, timers) {
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    async close() {
      for (const t of timers) clearInterval(t);
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

export async function startSlowServer({size = 8 << 20, slice = 8192, everyMs = 50} = {}) {
  const body = Buffer.alloc(size);
  for (let i = 0; i < size; i++) body[i] = i % 251;
  const timers = new Set();
  const server = http.createServer((req, res) => {
    let start = 0;
    let end = size - 1;
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
    const headers = {
      'Content-Type': 'application/octet-stream',
      'Accept-Ranges': 'bytes',
      'ETag': '"slow-1"',
      'Last-Modified': 'Sun, 01 Mar 2026 10:00:00 GMT',
    };
    if (range && (range[1] || range[2])) {
      if (range[1]) {
        start = Number(range[1]);
        if (range[2]) end = Math.min(Number(range[2]), size - 1);
      } else {
        start = Math.max(0, size - Number(range[2]));
      }
      if (start > end || start >= size) {
        res.writeHead(416, {'Content-Range': `bytes */${size}`});
        res.end();
        return;
      }
      headers['Content-Range'] = `bytes ${start}-${end}/${size}`;
      headers['Content-Length'] = String(end - start + 1);
      res.writeHead(206, headers);
    } else {
      headers['Content-Length'] = String(size);
      res.writeHead(200, headers);
    }
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    sendPaced(res, (from, to) => body.subarray(from, to), start, end + 1, {slice, everyMs}, timers);
  });
  const peer = await listenLoopback(server, timers);
  return {...peer, size};
}
