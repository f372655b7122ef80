// Runs the real program for browser tests: one program per share, in a temporary home folder,
// with the stand-in hotspot companion reporting 127.0.0.1 so that the share link is reachable on
// loopback. A program whose name ends in .exe (the Windows build) runs under wine.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const wine = require('./wine');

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

// The pages are built into the program: a build older than a page (or its script or style sheet)
// would test an old page.
async function expectBuiltPage(url, page) {
  const script = page.replace(/\.html$/, '.js');
  for (const name of [page, script, 'common.js', 'style.css']) {
    const served = Buffer.from(await (await fetch(name === page ? url : url + name)).arrayBuffer());
    if (!served.equals(fs.readFileSync(path.join(root, 'web', name)))) {
      throw new Error(`the program serves another file than web/${name}: rebuild it`);
    }
  }
}

// Starts the program in a temporary home folder. The stand-in companion answers with `reply`
// (by default a network on 127.0.0.1, so that the share link is reachable on loopback), and the
// stand-in netsh comes first on the search path, steered by `netsh` (names of its MOVINARA_NETSH_
// variables without that prefix, e.g. { STEP: 'connect', EXIT: '1' }).
//
// Under wine the program receives into the wine user's Downloads/Movinara inside the prefix and
// stages in the wine user's temporary folder; both are shared by the prefix's programs, so such
// programs run one at a time: the receive folder is emptied when one starts and when it ends.
async function startProgram({ reply = '{"ok":true,"ip":"127.0.0.1"}', netsh = {} } = {}) {
  const home = temporaryFolder('movinara-browser-');
  const addressFile = path.join(home, 'address');
  const replyFile = path.join(home, 'companion-reply');
  fs.writeFileSync(replyFile, reply);
  const executable = findProgram();
  const windows = /\.exe$/i.test(executable);
  const netshFolder = path.join(path.dirname(executable), 'netsh-stand-in');
  const netshEnvironment = {};
  for (const [name, value] of Object.entries(netsh)) netshEnvironment['MOVINARA_NETSH_' + name] = value;
  // The program and its stand-ins read these paths themselves: under wine, in Windows' form.
  const local = windows ? wine.windowsPath : (file) => file;
  const environment = {
    ...process.env,
    MOVINARA_TEST_ADDRESS_FILE: local(addressFile),
    MOVINARA_COMPANION_ACTION: 'reply',
    MOVINARA_COMPANION_REPLY: local(replyFile),
    ...netshEnvironment,
  };
  // Under wine: where the wine user's profile and temporary folder are.
  const profile = windows ? wine.startServer() : null;
  if (windows) {
    Object.assign(environment, wine.environment, { WINEPATH: local(netshFolder) });
  } else {
    Object.assign(environment, { HOME: home, TMPDIR: home, PATH: netshFolder + path.delimiter + process.env.PATH });
  }
  const child = windows
    ? spawn('wine', [executable], { env: environment, stdio: 'ignore' })
    : spawn(executable, [], { env: environment, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const program = {
    home,
    child,
    exited,
    receiveFolder: windows ? '' : path.join(home, 'Downloads', 'Movinara'),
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
    // Ends the program and removes its home. Natively at once: the stop route waits a second before
    // the program ends (for its page to show the reply), which a test's end needs not; the companion
    // ends with the end of its input. Under wine through "stop", which ends the Windows process itself.
    async close() {
      if (!windows && program.running()) {
        child.kill('SIGTERM');
        await Promise.race([exited, sleep(5000)]);
      }
      await program.end();
      if (windows) {
        // The program leaves its staging folder (its temporary folder, "Movinara-" and the control
        // token) behind, as it does on Windows.
        const token = program.control.split('/')[3];
        if (token) fs.rmSync(path.join(profile.temp, 'Movinara-' + token), { recursive: true, force: true });
        if (program.receiveFolder) fs.rmSync(program.receiveFolder, { recursive: true, force: true });
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    program.control = await waitFor(() => {
      const text = fs.existsSync(addressFile) ? fs.readFileSync(addressFile, 'utf8') : '';
      return text.startsWith('http://') && text.endsWith('/') ? text : '';
    }, 'the control address', windows ? 60000 : 10000);
    await expectBuiltPage(program.control, 'index.html');
    if (windows) {
      const folder = wine.unixPath((await program.status()).folder);
      if (folder !== path.join(profile.home, 'Downloads', 'Movinara')) {
        throw new Error(`the program receives into ${folder}`);
      }
      if (!wine.insidePrefix(folder)) throw new Error(`the receive folder ${folder} leads outside ${wine.prefix}`);
      fs.rmSync(folder, { recursive: true, force: true });
      program.receiveFolder = folder;
    }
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

// A relay in front of a share, on an origin of its own: it passes every request to the share with
// the Host and Origin that the share expects, and the reply back.
// - `frame`: a web page can be framed only by its own origin, and the transfer page refuses every
//   framing. For a phone-sized view in an engine whose window cannot be that narrow, the relay then
//   serves a small page that frames the share link at 390 pixels, and drops only the framing rule
//   from the replies; its `url` is that page.
// - `cut(request)`: may give a byte count for a request. The relay then passes that many bytes of
//   its body (for a POST) or of its reply's body (otherwise) and drops both connections, as a
//   network that breaks down would; the program and the browser each see a connection cut short.
// - `pace(request)`: may give a rate in bytes per second for a POST's body, or for another
//   request's reply, which the relay then passes no faster than that, as a slow network would
//   (and, if `cut` gives a count for it too, cuts at that count).
// - `refuse(request)`: true drops the browser's connection before anything reaches the share, as a
//   network that is gone would.
// - `closeEach`: each connection ends with its reply. A browser re-sends a request that breaks on a
//   connection that it kept from an earlier one before any answer came (Chromium does, at once), so
//   a cut upload would otherwise be tried again behind the test's back.
// Its `requests` lists every request that it relayed, in the order they came: { method, path,
// headers, body (the text of a body of at most 4 KiB, once it has come), passed (the bytes of its
// body that went on to the share), replied (the bytes of its reply's body that went back), started,
// ended (when its reply went out or broke off, 0 until then) }, the times in milliseconds.
async function shareRelay(shareUrl, { frame = false, cut = () => null, pace = () => null, refuse = () => false,
  closeEach = false, width = 390, height = 844 } = {}) {
  const target = new URL(shareUrl);
  let origin = '';
  const requests = [];
  const server = http.createServer((request, reply) => {
    if (frame && request.url === '/phone.html') {
      reply.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      reply.end(`<!doctype html><meta charset="utf-8"><body style="margin:0">` +
        `<iframe src="${target.pathname}" style="border:0;width:${width}px;height:${height}px"></iframe>`);
      return;
    }
    const entry = { method: request.method, path: request.url, headers: request.headers, body: '', passed: 0,
      replied: 0, started: Date.now(), ended: 0 };
    requests.push(entry);
    if (refuse(request)) {
      entry.ended = Date.now();
      request.socket.destroy();
      return;
    }
    const body = [];
    let length = 0;
    request.on('data', (chunk) => {
      length += chunk.length;
      if (length <= 4096) body.push(chunk);
    });
    request.on('end', () => {
      if (length <= 4096) entry.body = Buffer.concat(body).toString();
    });
    const limit = cut(request);
    const replyRate = request.method !== 'POST' ? pace(request) : null;
    const writeReply = reply.write.bind(reply);
    reply.write = (chunk, ...rest) => {
      entry.replied += chunk.length;
      return writeReply(chunk, ...rest);
    };
    const headers = { ...request.headers, host: target.host };
    if (headers.origin === origin) headers.origin = target.origin;
    let answered = false;
    const forward = http.request({ host: target.hostname, port: target.port, method: request.method,
      path: request.url, headers }, (answer) => {
      answered = true;
      // A reply that breaks off behind the relay breaks off in front of it too, as it would on one
      // network: the browser must not wait on a connection that nothing will finish.
      answer.on('close', () => {
        if (!answer.complete) request.socket.destroy();
      });
      const replyHeaders = { ...answer.headers };
      if (closeEach) replyHeaders.connection = 'close';
      const policy = replyHeaders['content-security-policy'];
      if (frame && policy) replyHeaders['content-security-policy'] = policy.replace(/;\s*frame-ancestors 'none'/, '');
      reply.writeHead(answer.statusCode, replyHeaders);
      if (replyRate !== null) {
        passAt(answer, reply, replyRate, limit ?? Infinity, breakDown);
        return;
      }
      if (limit !== null && request.method !== 'POST') {
        passUpTo(answer, reply, limit, breakDown);
        return;
      }
      // A reply that comes before the whole body (a refusal) ends once the rest of the body has come
      // and gone nowhere, as the program drains it: a connection closed on unread data is reset, and
      // the browser may lose the reply with it.
      if (!request.complete) {
        request.unpipe(forward);
        request.resume();
      }
      answer.pipe(reply, { end: false });
      answer.on('end', () => (request.complete ? reply.end() : request.once('end', () => reply.end())));
    });
    const breakDown = () => {
      forward.destroy();
      request.socket.destroy();
    };
    forward.on('error', () => {
      if (!answered) reply.destroy();
    });
    // A browser that gives up on a reply (a declined download) drops the program's side with it.
    reply.on('close', () => {
      entry.ended = Date.now();
      if (!reply.writableFinished) forward.destroy();
    });
    const write = forward.write.bind(forward);
    forward.write = (chunk, ...rest) => {
      entry.passed += chunk.length;
      return write(chunk, ...rest);
    };
    const rate = request.method === 'POST' ? pace(request) : null;
    if (rate !== null) passAt(request, forward, rate);
    else if (limit === null || request.method !== 'POST') request.pipe(forward);
    else passUpTo(request, forward, limit, breakDown);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  origin = `http://127.0.0.1:${port}`;
  return {
    url: frame ? `${origin}/phone.html` : origin + target.pathname,
    requests,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// Copies a stream into another at no more than `rate` bytes per second; once `limit` bytes have
// passed, calls `cut` instead.
function passAt(from, to, rate, limit = Infinity, cut = () => {}) {
  const start = Date.now();
  let passed = 0;
  from.on('data', (chunk) => {
    if (passed >= limit) return;
    const part = chunk.subarray(0, limit - passed);
    passed += part.length;
    to.write(part, passed >= limit ? cut : undefined);
    if (passed >= limit) return;
    const ahead = (passed / rate) * 1000 - (Date.now() - start);
    if (ahead > 0) {
      from.pause();
      setTimeout(() => from.resume(), ahead);
    }
  });
  from.on('end', () => {
    if (passed < limit) to.end();
  });
}

// `count` distinct random points inside a file of `size` bytes, in order, at least `gap` bytes from
// each other and from both ends.
function randomPoints(size, count, gap = 128 * 1024) {
  for (;;) {
    const points = Array.from({ length: count }, () => gap + Math.floor(Math.random() * (size - 2 * gap))).sort((a, b) => a - b);
    if (points.every((p, i) => i === 0 || p - points[i - 1] >= gap)) return points;
  }
}

// Where a request's body (Upload-Offset) or asked range (Range: bytes=N-) begins in its file.
function startOf(request) {
  const range = /^bytes=(\d+)-/.exec(request.headers.range || '');
  return range ? Number(range[1]) : Number(request.headers['upload-offset'] || 0);
}

// The cut for a request that starts at `startOf(request)`: just before the next of `points`.
function cutAt(points, request) {
  const start = startOf(request);
  const next = points.find((p) => p > start);
  return next === undefined ? null : next - start;
}

// The entries of a ZIP archive stored without compression, as a table from name to bytes; each
// entry's CRC-32 and sizes are checked against its data.
function readZip(archive) {
  const zlib = require('node:zlib');
  let end = archive.length - 22;
  while (end >= 0 && archive.readUInt32LE(end) !== 0x06054b50) end--;
  assert.ok(end >= 0, 'no end of central directory');
  const count = archive.readUInt16LE(end + 10);
  let at = archive.readUInt32LE(end + 16);
  const entries = {};
  for (let i = 0; i < count; i++) {
    assert.equal(archive.readUInt32LE(at), 0x02014b50, 'a central directory entry');
    const [flags, method, crc, size] = [archive.readUInt16LE(at + 8), archive.readUInt16LE(at + 10),
      archive.readUInt32LE(at + 16), archive.readUInt32LE(at + 24)];
    const nameLength = archive.readUInt16LE(at + 28);
    const local = archive.readUInt32LE(at + 42);
    const name = archive.subarray(at + 46, at + 46 + nameLength).toString('utf8');
    assert.equal(method, 0, `${name} is stored`);
    assert.ok(flags & 0x800, `${name} carries the UTF-8 flag`);
    assert.equal(flags & 0x8, 0, `${name} has no data descriptor`);
    const data = local + 30 + archive.readUInt16LE(local + 26) + archive.readUInt16LE(local + 28);
    assert.equal(archive.readUInt32LE(local + 14), crc, `${name}: the local header's CRC-32`);
    entries[name] = archive.subarray(data, data + size);
    assert.equal(zlib.crc32(entries[name]), crc, `${name}: CRC-32`);
    at += 46 + nameLength + archive.readUInt16LE(at + 30) + archive.readUInt16LE(at + 32);
  }
  return entries;
}

// Copies a stream into another until `limit` bytes have passed, then calls `cut`.
function passUpTo(from, to, limit, cut) {
  let passed = 0;
  from.on('data', (chunk) => {
    if (passed >= limit) return;
    const part = chunk.subarray(0, limit - passed);
    passed += part.length;
    const more = to.write(part, passed >= limit ? cut : undefined);
    if (!more && passed < limit) {
      from.pause();
      to.once('drain', () => from.resume());
    }
  });
  from.on('end', () => {
    if (passed < limit) to.end();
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

// Debian's Firefox ESR, headless, driven over WebDriver BiDi, with its profile, caches and home
// under the given folder (Firefox writes to its home folder too), which the caller removes. Every
// download is saved, without asking, into `downloads`. (Profile preferences rather than BiDi's
// browser.setDownloadBehavior, which Firefox ESR 140 lacks.)
function launchFirefox(folder, downloads) {
  const puppeteer = require('puppeteer-core');
  return puppeteer.launch({
    browser: 'firefox',
    executablePath: process.env.FIREFOX || '/usr/bin/firefox-esr',
    headless: true,
    userDataDir: path.join(folder, 'profile'),
    env: { ...process.env, HOME: folder, XDG_CONFIG_HOME: folder, XDG_CACHE_HOME: folder },
    extraPrefsFirefox: {
      'browser.download.dir': downloads,
      'browser.download.folderList': 2,
      'browser.download.useDownloadDir': true,
      'browser.download.always_ask_before_handling_new_types': false,
      'browser.download.alwaysOpenPanel': false,
    },
  });
}

// Measures a phone-sized page in the browser (pass it to the driver's evaluate): its width, how
// wide it scrolls, its lowest visible button and its smallest visible text.
function measureLayout() {
  const visible = (node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden';
  const controls = [...document.querySelectorAll('button, .button')].filter(visible);
  const texts = [...document.querySelectorAll('body *')]
    .filter((node) => visible(node) && [...node.childNodes].some((c) => c.nodeType === 3 && c.textContent.trim()));
  return {
    width: innerWidth,
    scrollWidth: document.documentElement.scrollWidth,
    lowest: Math.min(...controls.map((node) => node.getBoundingClientRect().height)),
    controls: controls.length,
    smallestFont: Math.min(...texts.map((node) => parseFloat(getComputedStyle(node).fontSize))),
  };
}

// Nothing scrolls sideways, every visible button is at least 54 px high, and no text is tiny.
function assertPhoneLayout(layout) {
  assert.equal(layout.width, 390);
  assert.ok(layout.scrollWidth <= layout.width, `page is ${layout.scrollWidth} px wide`);
  assert.ok(layout.controls > 0);
  assert.ok(layout.lowest >= 54, `a button is ${layout.lowest} px high`);
  assert.ok(layout.smallestFont >= 14, `text at ${layout.smallestFont} px`);
}

// The axe-core rules that a page breaks now, in the light and in the dark look (Chromium, through
// playwright-core); the look the page had is restored. The script goes in through the driver,
// which the page's content security policy does not govern.
const axeSource = fs.readFileSync(require.resolve('axe-core'), 'utf8');
async function accessibilityViolations(page) {
  const light = await page.evaluate(() => matchMedia('(prefers-color-scheme: light)').matches);
  const found = [];
  // A view that is still rising into place is judged once it stands.
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
  try {
    for (const scheme of ['dark', 'light']) {
      await page.emulateMedia({ colorScheme: scheme });
      if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
      const violations = await page.evaluate(async () => (await window.axe.run(document, {
        resultTypes: ['violations'] })).violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
      for (const v of violations) found.push(`${scheme}: ${v}`);
    }
  } finally {
    await page.emulateMedia({ colorScheme: light ? 'light' : 'dark' });
  }
  return found;
}

module.exports = {
  accessibilityViolations,
  cutDownload, randomPoints, startOf, cutAt, readZip, startWebKit, launchChromium, launchFirefox, measureLayout, assertPhoneLayout, startProgram, openShare, makeFile, writeFiles,
  readFolder, waitFor, sleep, temporaryFolder, shareRelay };
