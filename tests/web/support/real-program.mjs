// Starts the real program (the dev build's qlm) as a child process with its own temporary home,
// config and data folders and a stored download list, reads the window address it prints, and
// stops it with SIGTERM, making sure it exited.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PROGRAM =
    process.env.QLM_PROGRAM || path.resolve(here, '../../../build/dev/cmd/qlm/qlm');

// The sanitizer build starts slowly on a busy machine; still bounded.
const START_WAIT = 20000;
const STOP_WAIT = 15000;

// A port of 127.0.0.1 that was free a moment ago. The system's own choice comes from the range it
// also gives every outgoing connection, so with many tests at once another socket may take it
// before the program binds; a port below that range is drawn at random first.
function tryListen(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', () => resolve(null));
    srv.listen(port, '127.0.0.1', () => {
      const got = srv.address().port;
      srv.close(() => resolve(got));
    });
  });
}

export async function freePort() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]);
  } catch {
    // Not Linux: the system's choice only.
  }
  const first = 10000;
  for (let i = 0; low - first >= 1000 && i < 64; i++) {
    const got = await tryListen(first + Math.floor(Math.random() * (low - first)));
    if (got) return got;
  }
  const got = await tryListen(0);
  if (!got) throw new Error('cannot find a free port');
  return got;
}

// Starts the program. `downloads(folders)` gives the stored records (it may create files in
// folders.files first); they are written as the data folder's state.json before the start.
// `dataFiles` holds more files of the data folder by name (stats.json, config.json, ...), and
// `env` more environment entries.
export async function startProgram({downloads = () => [], port, dataFiles = {}, env = {}} = {}) {
  try {
    fs.accessSync(PROGRAM, fs.constants.X_OK);
  } catch {
    throw new Error(
        `the program ${PROGRAM} was not found: build it first (cmake --build --preset dev)`);
  }
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'qlm-real-'));
  const folders = {
    root,
    home: path.join(root, 'home'),
    config: path.join(root, 'config'),
    data: path.join(root, 'data'),
    files: path.join(root, 'files'),
  };
  for (const d of [folders.home, folders.config, folders.data, folders.files]) {
    await fsp.mkdir(d, {recursive: true});
  }
  const records = await downloads(folders);
  await fsp.writeFile(
      path.join(folders.data, 'state.json'),
      JSON.stringify({version: 1, downloads: records}, null, 2));
  for (const [name, text] of Object.entries(dataFiles)) {
    await fsp.writeFile(path.join(folders.data, name), text, {mode: 0o600});
  }

  port = port || await freePort();
  const child = spawn(PROGRAM, ['--no-ui', '--print-url', '--port', String(port)], {
    env: {
      ...process.env,
      HOME: folders.home,
      XDG_CONFIG_HOME: folders.config,
      QLM_DATA_DIR: folders.data,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, sig) => resolve({code, sig})));

  const proc = {
    child,
    folders,
    port,
    records,
    get stderr() {
      return stderr;
    },
    exited,
    // SIGTERM, then a bounded wait for the exit; SIGKILL and an error when it does not come.
    async stop() {
      const pid = child.pid;
      if (child.exitCode === null && child.signalCode === null && Number.isInteger(pid) &&
          pid > 0) {
        child.kill('SIGTERM');
      }
      let timer;
      const res = await Promise.race([
        exited,
        new Promise((resolve) => {
          timer = setTimeout(() => resolve(null), STOP_WAIT);
        }),
      ]);
      clearTimeout(timer);
      if (res === null) {
        if (Number.isInteger(pid) && pid > 0) child.kill('SIGKILL');
        await exited;
        throw new Error(`the program did not exit within ${STOP_WAIT} ms of SIGTERM`);
      }
      return res;
    },
    async cleanup() {
      await fsp.rm(root, {recursive: true, force: true}).catch(() => {});
    },
  };

  // The first line on standard output is the main window's address.
  let timer;
  const url =
      await Promise
          .race([
            new Promise((resolve, reject) => {
              let out = '';
              child.stdout.on('data', (d) => {
                out += d;
                const nl = out.indexOf('\n');
                if (nl >= 0) resolve(out.slice(0, nl).trim());
              });
              child.once('error', reject);
              exited.then(
                  ({code, sig}) => reject(new Error(`the program exited (${
                      code ?? sig}) before printing its address: ${stderr}`)));
            }),
            new Promise((_, reject) => {
              timer = setTimeout(
                  () => reject(new Error(`the program printed no address within ${START_WAIT} ms`)),
                  START_WAIT);
            }),
          ])
          .catch(async (err) => {
            clearTimeout(timer);
            await proc.stop().catch(() => {});
            await proc.cleanup();
            throw err;
          });
  clearTimeout(timer);
  proc.url = url;
  proc.origin = new URL(url).origin;
  return proc;
}

// A call to the program's API with the UI token, as the pages make it.
export async function apiCall(proc, token, method, route, body) {
  const init = {method, headers: {'X-QLM-Token': token}, signal: AbortSignal.timeout(5000)};
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(proc.origin + '/api' + route, init);
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = text;
  }
  if (!res.ok) throw new Error(`${method} ${route}: HTTP ${res.status} ${text}`);
  return data;
}

// A stored download record of the folders' files folder: a stopped http download of the file
// name from an address on the port (where nothing need answer), with the given fields over it.
export function storedRecord(folders, port, id, fileName, over = {}) {
  return {
    id,
    url: `http://127.0.0.1:${port}/${fileName}`,
    kind: 'http',
    dir: folders.files,
    fileName,
    category: 'general',
    size: 100,
    done: 0,
    status: 'paused',
    resumable: 1,
    created: Date.now() - 3600000 - Number.parseInt(id.slice(-2), 16) * 60000,
    ...over,
  };
}
