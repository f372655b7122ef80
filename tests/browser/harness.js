// Runs the real program for browser tests: one program per share, in a temporary home folder,
// with the stand-in hotspot companion reporting 127.0.0.1 so that the share link is reachable on
// loopback.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const root = path.join(__dirname, '..', '..');

function findProgram() {
  const candidates = process.env.MOVINARA_PROGRAM
    ? [process.env.MOVINARA_PROGRAM]
    : ['debug', 'release'].map((preset) => path.join(root, 'build', preset, 'bin', 'test', 'movinara-dora'));
  for (const candidate of candidates) {
    if (fs.existsSync(candidate) && fs.existsSync(path.join(path.dirname(candidate), 'Hotspot.exe'))) return candidate;
  }
  throw new Error(`no built program with Hotspot.exe beside it among ${candidates.join(', ')}`);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// The bytes that a download of the share's first file had sent when it ended short: "loaded" once
// it has stayed the same for 1.5 s without the file being sent.
async function cutDownload(share) {
  let last = -1;
  let since = Date.now();
  return waitFor(async () => {
    const [file] = (await share.status()).files;
    if (file.sent || file.loaded >= file.bytes || file.loaded !== last) {
      last = file.loaded;
      since = Date.now();
      return false;
    }
    return Date.now() - since >= 1500 && { loaded: file.loaded, bytes: file.bytes };
  }, 'a download that ended short', 20000);
}

function temporaryFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The pages are built into the program: a build older than a page would test an old page.
async function expectBuiltPage(url, page) {
  const served = Buffer.from(await (await fetch(url)).arrayBuffer());
  if (!served.equals(fs.readFileSync(path.join(root, 'web', page)))) {
    throw new Error(`the program serves another page than web/${page}: rebuild it`);
  }
}

// Starts the program in a temporary home folder. The stand-in companion answers with `reply`
// (by default a network on 127.0.0.1, so that the share link is reachable on loopback), and the
// stand-in netsh comes first on the search path, steered by `netsh` (names of its MOVINARA_NETSH_
// variables without that prefix, e.g. { STEP: 'connect', EXIT: '1' }).
async function startProgram({ reply = '{"ok":true,"ip":"127.0.0.1"}', netsh = {} } = {}) {
  const home = temporaryFolder('movinara-browser-');
  const addressFile = path.join(home, 'address');
  const replyFile = path.join(home, 'companion-reply');
  fs.writeFileSync(replyFile, reply);
  const executable = findProgram();
  const netshEnvironment = {};
  for (const [name, value] of Object.entries(netsh)) netshEnvironment['MOVINARA_NETSH_' + name] = value;
  const child = spawn(executable, [], {
    env: {
      ...process.env,
      HOME: home,
      TMPDIR: home,
      PATH: path.join(path.dirname(executable), 'netsh-stand-in') + path.delimiter + process.env.PATH,
      MOVINARA_TEST_ADDRESS_FILE: addressFile,
      MOVINARA_COMPANION_ACTION: 'reply',
      MOVINARA_COMPANION_REPLY: replyFile,
      ...netshEnvironment,
    },
    stdio: 'ignore',
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const program = {
    home,
    child,
    exited,
    receiveFolder: path.join(home, 'Downloads', 'Movinara'),
    control: '',
    async post(route, body, headers = {}) {
      const origin = new URL(program.control).origin;
      const answer = await fetch(program.control + route, { method: 'POST', body, headers: { Origin: origin, ...headers } });
      const text = await answer.text();
      if (!answer.ok) throw new Error(`${route}: ${answer.status} ${text}`);
      return text;
    },
    async status() {
      const answer = await fetch(program.control + 'status');
      return answer.json();
    },
    running: () => child.exitCode === null && child.signalCode === null,
    // Ends the program through "stop", killing it if it does not end. Its connections close with it.
    async end() {
      if (!program.running()) return;
      if (program.control) await program.post('stop', '').catch(() => {});
      const ended = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
      if (!ended) {
        child.kill('SIGKILL');
        await exited;
      }
    },
    async close() {
      await program.end();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    program.control = await waitFor(() => {
      const text = fs.existsSync(addressFile) ? fs.readFileSync(addressFile, 'utf8') : '';
      return text.startsWith('http://') && text.endsWith('/') ? text : '';
    }, 'the control address');
    await expectBuiltPage(program.control, 'index.html');
  } catch (error) {
    await program.close();
    throw error;
  }
  return program;
}

// Starts the program and opens a share. `files` (for mode "send") is a list of { name, data }
// that are prepared before the share opens.
async function openShare(mode, files = []) {
  const share = await startProgram();
  try {
    for (const file of files) {
      await share.post('prepare', file.data, { 'X-File-Name': encodeURIComponent(file.name) });
    }
    await share.post('host', JSON.stringify({ mode, ip: '' }), { 'Content-Type': 'application/json' });
    share.url = await waitFor(async () => (await share.status()).url, 'the share link');
    await expectBuiltPage(share.url, 'transfer.html');
  } catch (error) {
    await share.close();
    throw error;
  }
  return share;
}

// Files with distinct, reproducible contents.
function makeFile(name, size, seed) {
  const data = Buffer.alloc(size);
  let x = seed * 2654435761 >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    data[i] = x & 0xff;
  }
  return { name, data };
}

function writeFiles(folder, files) {
  return files.map((file) => {
    const target = path.join(folder, file.name);
    fs.writeFileSync(target, file.data);
    return target;
  });
}

// The files of a folder as a table from name to bytes, without the temporary ones being stored.
function readFolder(folder) {
  if (!fs.existsSync(folder)) return {};
  const table = {};
  for (const name of fs.readdirSync(folder).sort()) table[name] = fs.readFileSync(path.join(folder, name));
  return table;
}

// A web page can be framed only by its own origin, and the transfer page refuses every framing.
// For a phone-sized view in an engine whose window cannot be that narrow, this relay puts a small
// page that frames the share link at 390 pixels under its own origin, passes every other request to
// the share with the Host and Origin that the share expects, and drops only the framing rule from
// the replies. It notes each request as "METHOD path" in `requests`; while `cutDownloadsAfter` is a
// number, it ends each download from the share after that many bytes of its body, as a network
// that drops.
async function phoneFrameRelay(shareUrl, width = 390, height = 844) {
  const target = new URL(shareUrl);
  let origin = '';
  const relay = { requests: [], cutDownloadsAfter: null };
  const server = http.createServer((request, reply) => {
    relay.requests.push(`${request.method} ${request.url}`);
    if (request.url === '/phone.html') {
      reply.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      reply.end(`<!doctype html><meta charset="utf-8"><body style="margin:0">` +
        `<iframe src="${target.pathname}" style="border:0;width:${width}px;height:${height}px"></iframe>`);
      return;
    }
    const headers = { ...request.headers, host: target.host };
    if (headers.origin === origin) headers.origin = target.origin;
    const forward = http.request({ host: target.hostname, port: target.port, method: request.method,
      path: request.url, headers }, (answer) => {
      const replyHeaders = { ...answer.headers };
      const policy = replyHeaders['content-security-policy'];
      if (policy) replyHeaders['content-security-policy'] = policy.replace(/;\s*frame-ancestors 'none'/, '');
      reply.writeHead(answer.statusCode, replyHeaders);
      const cut = relay.cutDownloadsAfter;
      if (cut === null || !request.url.includes('/file/')) {
        answer.pipe(reply);
        return;
      }
      let passed = 0;
      answer.on('data', (piece) => {
        if (passed + piece.length >= cut) {
          reply.write(piece.subarray(0, cut - passed));
          answer.destroy();
          reply.destroy();
          return;
        }
        passed += piece.length;
        if (!reply.write(piece)) {
          answer.pause();
          reply.once('drain', () => answer.resume());
        }
      });
      answer.on('end', () => reply.end());
    });
    forward.on('error', () => reply.destroy());
    request.pipe(forward);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  origin = `http://127.0.0.1:${port}`;
  return Object.assign(relay, {
    url: `${origin}/phone.html`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// WebKitGTK's WebDriver under an X server of its own, with its home (and configuration) in `home`
// and downloads saved to `downloads`: { driver, pid (the driver's process), stop() }.
async function startWebKit(home, downloads) {
  const { Builder } = require('selenium-webdriver');
  fs.mkdirSync(path.join(home, '.config'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  const port = await freePort();
  // The driver writes down its own process number, so that it alone can be ended later; xvfb-run
  // and everything it starts form a process group of their own, for a forced end.
  const pidFile = path.join(home, 'driver.pid');
  const xvfb = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x1024x24', 'sh', '-c', 'echo $$ > "$0" && exec "$@"',
    pidFile, 'WebKitWebDriver', `--port=${port}`, '--replace-on-new-session'], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') },
    stdio: 'ignore',
    detached: true,
  });
  const ended = new Promise((resolve) => xvfb.once('exit', resolve));
  let driver = null;
  // Ending the driver lets xvfb-run end its X server and itself.
  const stop = async () => {
    await driver?.quit().catch(() => {});
    if (xvfb.exitCode !== null || xvfb.signalCode !== null) return;
    try {
      process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGTERM');
    } catch {
      // not started, or already gone
    }
    if (!(await Promise.race([ended.then(() => true), sleep(5000)]))) {
      try {
        process.kill(-xvfb.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  };
  try {
    const server = `http://127.0.0.1:${port}/`;
    await waitFor(async () => {
      try {
        return (await fetch(server + 'status')).ok;
      } catch {
        return false;
      }
    }, 'WebKitWebDriver', 30000);
    driver = await new Builder().usingServer(server).withCapabilities({ browserName: 'MiniBrowser' }).build();
    return { driver, pid: Number(fs.readFileSync(pidFile, 'utf8')), stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// Debian's Chromium, headless, with its profile and caches under the given folder.
function launchChromium(folder, extraArgs = []) {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extraArgs],
    env: { ...process.env, XDG_CONFIG_HOME: folder, XDG_CACHE_HOME: folder },
  });
}

module.exports = {
  cutDownload, launchChromium, startWebKit, startProgram, openShare, makeFile, writeFiles, readFolder, waitFor, sleep, temporaryFolder, phoneFrameRelay };
