// What the page tests of the download and options windows run the real program with: a file
// server on 127.0.0.1 (sized and throttled, size left open, or at once), stand-ins on the
// program's PATH for xdg-open and the browsers, a stand-in shutdown command and a folder picker
// script, each writing down how it was called.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import {listenLoopback, sendPaced} from './slow-server.mjs';

// Stream playlists that /hls/<name> serves: a master with three variants and one with a single
// variant (their media playlists are not there, so a stream run ends with an error).
const PLAYLISTS = {
  'three.m3u8': '#EXTM3U\n' +
      '#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\nv1080.m3u8\n' +
      '#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\nv720.m3u8\n' +
      '#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nv360.m3u8\n',
  'one.m3u8': '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nv360.m3u8\n',
};

// /sized/<name>?size=N: ranges, sent slowly; /open/<name>: no length, sent slowly;
// /quick/<name>?size=N: at once; /hls/<name>: the playlists above; /missing/<name>: 404.
export async function startFilePeer({slice = 4096, everyMs = 60} = {}) {
  const timers = new Set();
  const byte = (i) => i % 251;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const [, mode = ''] = url.pathname.split('/');
    const size = Number(url.searchParams.get('size')) || 4 << 20;
    if (mode === 'hls') {
      const text = PLAYLISTS[url.pathname.split('/')[2]];
      res.writeHead(text ? 200 : 404, {'Content-Type': 'application/vnd.apple.mpegurl'});
      res.end(text || '');
      return;
    }
    if (mode === 'missing' || !['sized', 'open', 'quick'].includes(mode)) {
      res.writeHead(404, {'Content-Length': '0'});
      res.end();
      return;
    }
    let start = 0;
    let end = size - 1;
    const headers = {'Content-Type': 'application/octet-stream'};
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
    if (mode === 'open') {
      res.writeHead(200, headers);
      end = Number.MAX_SAFE_INTEGER;
    } else {
      headers['Accept-Ranges'] = 'bytes';
      headers['ETag'] = '"peer-' + size + '"';
      if (range) {
        start = Number(range[1]);
        if (range[2]) end = Math.min(Number(range[2]), size - 1);
        if (start >= size) {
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
    }
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const chunk = (from, to) => {
      const b = Buffer.alloc(to - from);
      for (let i = 0; i < b.length; i++) b[i] = byte(from + i);
      return b;
    };
    if (mode === 'quick') {
      res.end(chunk(start, end + 1));
      return;
    }
    sendPaced(res, chunk, start, end + 1, {slice, everyMs}, timers);
  });
  return listenLoopback(server, timers);
}

// Names the program may start from its PATH to open files, folders and browsers; they come
// before the system's folders, which hold a real Chromium.
const OPENERS = ['xdg-open', 'chromium', 'firefox'];

// Writes the stand-ins into a new temporary folder and gives the variables for the program: PATH
// with them first, no display (so no system folder dialog can show), the shutdown stand-in, and
// with `picker` the folder picker script, which does what the picker-mode file says:
// "answer <folder>", "cancel", or "hang".
export async function makeStubs({picker = false} = {}) {
  const root = await fs.mkdtemp(path.join(os.tmpdir(), 'qlm-stubs-'));
  const bin = path.join(root, 'bin');
  const log = path.join(root, 'calls.log');
  const modeFile = path.join(root, 'picker-mode');
  await fs.mkdir(bin, {recursive: true});
  await fs.writeFile(log, '');
  const record = (name) => `#!/bin/sh\nprintf '%s' '${name}' >> '${log}'\n` +
      `for a in "$@"; do printf ' %s' "$a" >> '${log}'; done\nprintf '\\n' >> '${log}'\n`;
  for (const name of OPENERS) {
    await fs.writeFile(path.join(bin, name), record(name) + 'exit 0\n', {mode: 0o755});
  }
  const shutdown = path.join(bin, 'qlm-test-shutdown');
  await fs.writeFile(shutdown, record('shutdown') + 'exit 0\n', {mode: 0o755});
  const pickerPath = path.join(bin, 'qlm-test-picker');
  await fs.writeFile(modeFile, 'cancel\n');
  await fs.writeFile(
      pickerPath,
      record('picker') + `mode=$(head -n1 '${modeFile}')\n` +
          'case "$mode" in\n' +
          '  answer\\ *) printf \'%s\\n\' "${mode#answer }"; exit 0;;\n' +
          '  hang) exec sleep 20;;\n' +
          '  *) exit 1;;\n' +
          'esac\n',
      {mode: 0o755});
  const env = {
    PATH: bin + path.delimiter + (process.env.PATH || '/usr/bin:/bin'),
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
    QLM_SHUTDOWN_CMD: shutdown,
  };
  if (picker) env.QLM_PICKER_CMD = pickerPath;
  return {
    root,
    bin,
    env,
    async cleanup() {
      await fs.rm(root, {recursive: true, force: true}).catch(() => {});
    },
    shutdown,
    async calls() {
      const text = await fs.readFile(log, 'utf8').catch(() => '');
      return text.split('\n').filter(Boolean);
    },
    async setPicker(mode) {
      await fs.writeFile(modeFile, mode + '\n');
    },
  };
}

// A release folder of the outside tools as QLM_TOOLS_MIRROR names it ("<mirror>/<tool>/<file>"):
// a stand-in yt-dlp for Linux (a script that prints its version) with its checksum list, the
// program sent in slices so that an installation lasts long enough to be watched.
export async function startToolMirror({version = '2026.01.01', everyMs = 100} = {}) {
  const script = Buffer.from(
      `#!/bin/sh\necho ${version}\n` +
          '#'.repeat(48 * 1024) + '\n',
      'utf8');
  const digest = crypto.createHash('sha256').update(script).digest('hex');
  const timers = new Set();
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.method + ' ' + req.url);
    if (req.url === '/yt-dlp/SHA2-256SUMS') {
      res.writeHead(200, {'Content-Type': 'text/plain'});
      res.end(`${digest}  yt-dlp_linux\n${'0'.repeat(64)}  yt-dlp.exe\n`);
      return;
    }
    if (req.url !== '/yt-dlp/yt-dlp_linux') {
      res.writeHead(404, {'Content-Length': '0'});
      res.end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': String(script.length),
    });
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const slice = Math.ceil(script.length / 16);
    sendPaced(
        res, (from, to) => script.subarray(from, to), 0, script.length, {slice, everyMs}, timers);
  });
  const peer = await listenLoopback(server, timers);
  return {
    ...peer,
    version,
    requests,
  };
}
