#!/usr/bin/env node
// Transfer page benchmark: a 1 GiB download and a 1 GiB upload through the transfer page in
// WebKitGTK (WebKitWebDriver under Xvfb) and in Chromium (phone-sized, iPhone 13), against the
// release program's test copy on 127.0.0.1, with curl on the same file in the same run.
//
// For each engine and direction it reports:
// - the browser's memory: VmRSS (/proc/PID/status) and Pss (/proc/PID/smaps_rollup) of each of
//   its processes, sampled every 100 ms and summed per process kind (WebKit: web, network, ui;
//   Chromium: renderer, network, browser, other), idle (the page loaded, nothing under way) and at
//   the peak from the click to 3 s after the transfer ended;
// - the time from the click until the file is whole where it goes (download: the browser's saved
//   file; upload: stored by the program), and curl's time for the same transfer (the best of two
//   runs), as throughput and as a ratio;
// - the same browser's time for the same transfer from a plain server that holds nothing but the
//   file (a download link; one XMLHttpRequest for the upload): what the browser itself needs.
// The direction "zip" downloads the same number of bytes as one archive of --zip-files files
// ("Tümünü tek ZIP olarak indir", files.zip), and compares it with the plain server's file of the
// archive's size, the sum of its files; curl fetches the same archive.
// Targets: the WebKit web process grows by under 100 MiB over idle (VmRSS) in either direction;
// throughput at least 0.8 x curl's; the page takes at most 1.1 x the plain server's time in the
// same browser. The exit status is 1 when a target is missed.
//
// Usage: node bench/transfer_page.js [program] [--mib N] [--engines webkit,chromium]
//                                     [--directions download,upload,zip] [--zip-files N]
//   (default: build/release/bin/test/movinara-dora, 1024 MiB, both engines, all three directions,
//   20 files in the archive; `cmake --build --preset release --target test_program` first)
//
// Everything runs in a temporary folder that is removed at the end; each transfer gets a program
// of its own (a send share for each download, a receive share for each upload).
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const MIB = 1 << 20;
const SAMPLE_MS = 100;
const STEP_LIMIT = 10 * 60 * 1000;
const TARGET_GROWTH_MIB = 100;
const TARGET_RATIO = 0.8;
const TARGET_PLAIN = 1.1;
const FILE_NAME = 'büyük dosya ğüşıöç.bin';

const options = { program: path.join(root, 'build', 'release', 'bin', 'test', 'movinara-dora'), mib: 1024,
  engines: ['webkit', 'chromium'], directions: ['download', 'upload', 'zip'], zipFiles: 20 };
{
  const args = process.argv.slice(2);
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--mib') options.mib = Number(args[++i]);
    else if (args[i] === '--engines') options.engines = args[++i].split(',');
    else if (args[i] === '--directions') options.directions = args[++i].split(',');
    else if (args[i] === '--zip-files') options.zipFiles = Number(args[++i]);
    else options.program = path.resolve(args[i]);
  }
}
process.env.MOVINARA_PROGRAM = options.program;
const { startProgram, startWebKit, waitFor, sleep, temporaryFolder } = require('../tests/browser/harness');

const scratch = temporaryFolder('movinara-bench-page-');
// What is still to be ended or removed, last first; each runs at most once.
const cleanups = [];
function once(work) {
  let promise = null;
  const run = () => (promise ??= Promise.resolve().then(work));
  cleanups.push(run);
  return run;
}
async function cleanUp() {
  while (cleanups.length > 0) await cleanups.pop()().catch(() => {});
  fs.rmSync(scratch, { recursive: true, force: true });
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => cleanUp().finally(() => process.exit(130)));
}

// --- processes and their memory -------------------------------------------------------------

function children(pid) {
  const found = [];
  try {
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      found.push(...fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
    }
  } catch {
    // gone
  }
  return found;
}

function descendants(pid) {
  const all = [];
  const queue = children(pid);
  while (queue.length > 0) {
    const next = queue.shift();
    all.push(next);
    queue.push(...children(next));
  }
  return all;
}

function readOr(file, fallback) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return fallback;
  }
}

function kib(text, field) {
  const match = text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return match ? Number(match[1]) : 0;
}

// The kind of a browser process, or '' for one that is not the browser's.
function kindOf(pid, engine) {
  const comm = readOr(`/proc/${pid}/comm`, '').trim();
  if (engine === 'webkit') {
    if (comm.startsWith('WebKitWebProces')) return 'web';
    if (comm.startsWith('WebKitNetworkPr')) return 'network';
    if (comm === 'MiniBrowser') return 'ui';
    return '';
  }
  let executable = '';
  try {
    executable = fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return '';
  }
  if (!executable.endsWith('/chromium')) return '';
  // Some of Chromium's processes rewrite their command line as one text.
  const command = readOr(`/proc/${pid}/cmdline`, '').replaceAll('\0', ' ');
  const type = command.match(/--type=(\S+)/);
  if (!type) return 'browser';
  if (type[1] === 'renderer') return 'renderer';
  if (command.includes('network.mojom.NetworkService')) return 'network';
  return 'other';
}

// Samples the memory of the processes under `rootPid` every 100 ms: per kind, the sum of VmRSS
// and of Pss in KiB.
class Sampler {
  constructor(rootPid, engine) {
    this.rootPid = rootPid;
    this.engine = engine;
    this.samples = [];
    this.timer = setInterval(() => this.sample(), SAMPLE_MS);
    this.sample();
  }

  sample() {
    const sums = {};
    for (const pid of descendants(this.rootPid)) {
      const kind = kindOf(pid, this.engine);
      if (!kind) continue;
      const status = readOr(`/proc/${pid}/status`, '');
      const rollup = readOr(`/proc/${pid}/smaps_rollup`, '');
      const sum = sums[kind] ??= { rss: 0, pss: 0, count: 0 };
      sum.rss += kib(status, 'VmRSS');
      sum.pss += kib(rollup, 'Pss');
      sum.count += 1;
    }
    this.samples.push({ at: performance.now(), sums });
  }

  mark() {
    return performance.now();
  }

  // Per kind: the median of the samples between two marks (idle), or their peak.
  summary(from, to, pick) {
    const chosen = this.samples.filter((s) => s.at >= from && s.at <= to);
    const kinds = new Set(chosen.flatMap((s) => Object.keys(s.sums)));
    const result = {};
    for (const kind of kinds) {
      result[kind] = {};
      for (const field of ['rss', 'pss']) result[kind][field] = pick(chosen.map((s) => s.sums[kind]?.[field] ?? 0));
      result[kind].count = Math.max(...chosen.map((s) => s.sums[kind]?.count ?? 0));
    }
    return result;
  }

  stop() {
    clearInterval(this.timer);
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] ?? 0;
};
const peak = (values) => Math.max(0, ...values);

// --- the program and curl -------------------------------------------------------------------

function curl(args) {
  const output = execFileSync('curl', ['--silent', '--show-error', '--noproxy', '*', '--max-time', '600',
    '-H', 'Expect:', '-w', '\n%{http_code} %{time_total}', ...args], { encoding: 'utf8', maxBuffer: 1 << 20 });
  const [code, seconds] = output.trim().split('\n').pop().split(' ');
  return { code: Number(code), seconds: Number(seconds) };
}

// A send share of the file, or for the archive of the parts of the file (zipParts).
async function openSendShare(source, zip = false) {
  const program = await startProgram();
  program.close = once(program.close);
  const origin = new URL(program.control).origin;
  for (const [file, name] of zip ? zipParts : [[source, FILE_NAME]]) {
    const prepared = curl(['-o', '/dev/null', '-X', 'POST', '-T', file, '-H', `Origin: ${origin}`,
      '-H', `X-File-Name: ${encodeURIComponent(name)}`, program.control + 'prepare']);
    if (prepared.code !== 200) throw new Error(`prepare answered ${prepared.code}`);
  }
  await program.post('host', JSON.stringify({ mode: 'send', ip: '' }), { 'Content-Type': 'application/json' });
  program.url = await waitFor(async () => (await program.status()).url, 'the share link');
  return program;
}

async function openReceiveShare() {
  const program = await startProgram();
  program.close = once(program.close);
  await program.post('host', JSON.stringify({ mode: 'receive', ip: '' }), { 'Content-Type': 'application/json' });
  program.url = await waitFor(async () => (await program.status()).url, 'the share link');
  return program;
}

async function fileId(program) {
  return (await (await fetch(program.url + 'state')).json()).files[0].id;
}

// The archive of the parts: its exact length, as the share announces it.
let zipParts = [];
async function zipLength(program) {
  return Number((await fetch(program.url + 'files.zip', { method: 'HEAD' })).headers.get('content-length'));
}

async function curlDownload(source, zip = false) {
  const program = await openSendShare(source, zip);
  const address = zip ? program.url + 'files.zip' : program.url + 'file/' + (await fileId(program));
  const size = zip ? await zipLength(program) : fs.statSync(source).size;
  const target = path.join(scratch, 'curl-download');
  const runs = [];
  for (let i = 0; i < 2; i++) {
    execFileSync('sync');
    const run = curl(['-o', target, address]);
    if (run.code !== 200 || fs.statSync(target).size !== size) throw new Error('curl download failed');
    runs.push(run.seconds);
    fs.rmSync(target);
  }
  await program.close();
  return runs;
}

async function curlUpload(source) {
  const runs = [];
  for (let i = 0; i < 2; i++) {
    const program = await openReceiveShare();
    const origin = new URL(program.url).origin;
    execFileSync('sync');
    const run = curl(['-o', '/dev/null', '-X', 'POST', '-T', source, '-H', `Origin: ${origin}`,
      '-H', `X-File-Name: ${encodeURIComponent(FILE_NAME)}`, '-H', 'X-Batch-Id: bench-curl-upload', '-H', 'X-Batch-Count: 1',
      program.url + 'upload']);
    if (run.code !== 200) throw new Error(`curl upload answered ${run.code}`);
    runs.push(run.seconds);
    await program.close();
  }
  return runs;
}

// --- the browsers ---------------------------------------------------------------------------

// A phone-sized page in Chromium: { open(url), click(selector), pick(file), text(selector), saved(), close() }.
async function chromiumBrowser(downloads) {
  const { chromium, devices } = require('playwright-core');
  const folder = fs.mkdtempSync(path.join(scratch, 'chromium-'));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    downloadsPath: downloads,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    env: { ...process.env, XDG_CONFIG_HOME: folder, XDG_CACHE_HOME: folder },
  });
  const { defaultBrowserType, ...iphone } = devices['iPhone 13'];
  const context = await browser.newContext({ ...iphone, acceptDownloads: true });
  const page = await context.newPage();
  const finished = [];
  page.on('download', (download) => {
    download.path().then((file) => finished.push({ at: performance.now(), file, name: download.suggestedFilename() }),
      () => {});
  });
  return {
    rootPid: process.pid,
    width: () => page.evaluate(() => innerWidth),
    open: (url) => page.goto(url),
    click: (selector) => page.click(selector),
    pick: (file) => page.setInputFiles('#pick', file),
    visible: (selector) => page.locator(selector).isVisible(),
    enabled: (selector) => page.locator(selector).isEnabled(),
    // When the browser had the whole file saved, by the benchmark's clock; 0 until then.
    savedAt: (size) => {
      const done = finished.find((entry) => fs.existsSync(entry.file) && fs.statSync(entry.file).size === size);
      return done ? done.at : 0;
    },
    savedName: () => finished[0]?.name ?? '',
    close: async () => {
      await browser.close();
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

async function webkitBrowser(downloads) {
  const { By } = require('selenium-webdriver');
  const home = fs.mkdtempSync(path.join(scratch, 'webkit-'));
  const webkit = await startWebKit(home, downloads);
  const driver = webkit.driver;
  // As narrow and as tall as a phone; the window does not go below about 450 pixels.
  await driver.manage().window().setRect({ width: 390, height: 844 });
  return {
    rootPid: webkit.pid,
    width: () => driver.executeScript('return innerWidth'),
    open: (url) => driver.get(url),
    click: (selector) => driver.findElement(By.css(selector)).click(),
    pick: (file) => driver.findElement(By.css('#pick')).sendKeys(file),
    visible: (selector) => driver.findElement(By.css(selector)).isDisplayed(),
    enabled: (selector) => driver.findElement(By.css(selector)).isEnabled(),
    savedAt: (size) => {
      const name = fs.readdirSync(downloads).find((n) => n === FILE_NAME || /^Movinara-.*\.zip$/.test(n));
      const file = name && path.join(downloads, name);
      return file && fs.statSync(file).size === size ? performance.now() : 0;
    },
    savedName: () => fs.readdirSync(downloads).find((n) => /^Movinara-.*\.zip$/.test(n)) ?? '',
    close: async () => {
      await webkit.stop();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// --- the browser's own pace -----------------------------------------------------------------

// The same transfer in the same browser from a plain server that holds nothing but the file: a
// page with a download link (Content-Disposition: attachment), or a file input whose file goes up
// in one XMLHttpRequest. Its time is what the browser itself needs. An upload is written to a file
// and flushed to the disk before it counts as whole, as the program must: on this small machine
// the disk's work takes from the browser's share, and a server that threw the bytes away would
// time that too.
async function plainServer(source, size = fs.statSync(source).size) {
  let received = 0;
  let receivedAt = 0;
  const page = '<!doctype html><meta charset="utf-8"><meta name="viewport" content="width=device-width">' +
    '<a id="all" href="/file" download>indir</a> <input id="pick" type="file"> <button id="send">gönder</button>' +
    '<script>send.onclick = () => { const x = new XMLHttpRequest(); x.open("POST", "/upload"); x.send(pick.files[0]); };' +
    '</script>';
  const server = http.createServer((request, reply) => {
    if (request.url === '/file') {
      reply.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': size,
        'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(FILE_NAME)}` });
      // An archive's length is its files' and their headers': the headers' part in zeros.
      const part = Math.min(size, fs.statSync(source).size);
      const stream = fs.createReadStream(source, { highWaterMark: MIB, end: part - 1 });
      stream.pipe(reply, { end: false });
      stream.on('end', () => reply.end(Buffer.alloc(size - part)));
    } else if (request.url === '/upload') {
      received = 0;
      const target = path.join(scratch, 'plain-upload');
      const out = fs.openSync(target, 'w');
      request.on('data', (piece) => {
        received += piece.length;
        fs.writeSync(out, piece);
      });
      request.on('end', () => {
        fs.fsyncSync(out);
        fs.closeSync(out);
        receivedAt = performance.now();
        fs.rmSync(target, { force: true });
        reply.end('ok');
      });
    } else {
      reply.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      reply.end(page);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    uploadedAt: () => (received === size ? receivedAt : 0),
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

async function measurePlain(engine, direction, source, size = fs.statSync(source).size) {
  const downloads = fs.mkdtempSync(path.join(scratch, 'saved-'));
  const browser = await (engine === 'webkit' ? webkitBrowser(downloads) : chromiumBrowser(downloads));
  browser.close = once(browser.close);
  const server = await plainServer(source, size);
  server.close = once(server.close);
  await browser.open(server.url);
  if (direction === 'upload') await browser.pick(source);
  await sleep(1000);
  const clicked = performance.now();
  await browser.click(direction === 'upload' ? '#send' : '#all');
  const ended = await waitFor(() => (direction === 'upload' ? server.uploadedAt() : browser.savedAt(size)),
    'the plain transfer', STEP_LIMIT);
  await browser.close();
  await server.close();
  fs.rmSync(downloads, { recursive: true, force: true });
  return (ended - clicked) / 1000;
}

// --- one measurement ------------------------------------------------------------------------

async function measure(engine, direction, source) {
  const zip = direction === 'zip';
  const downloads = fs.mkdtempSync(path.join(scratch, 'saved-'));
  const browser = await (engine === 'webkit' ? webkitBrowser(downloads) : chromiumBrowser(downloads));
  browser.close = once(browser.close);
  const program = direction === 'upload' ? await openReceiveShare() : await openSendShare(source, zip);
  const size = zip ? await zipLength(program) : fs.statSync(source).size;
  await browser.open(program.url);
  const width = await browser.width();
  const button = zip ? '#zip' : direction === 'download' ? '#all' : '#send';
  if (direction !== 'upload') {
    await waitFor(async () => (await browser.visible(button)) && (zip || (await browser.enabled(button))),
      'the download button', 15000);
  } else {
    await waitFor(() => browser.visible('#pick + label'), 'the upload card', 15000);
    await browser.pick(source);
    await waitFor(() => browser.enabled('#send'), 'the send button', 15000);
  }
  const sampler = new Sampler(browser.rootPid, engine);
  await sleep(1000);
  const idleFrom = sampler.mark();
  await sleep(1500);
  const idleTo = sampler.mark();

  const clicked = performance.now();
  await browser.click(button);
  let ended = 0;
  if (direction !== 'upload') {
    ended = await waitFor(() => browser.savedAt(size), 'the saved file', STEP_LIMIT);
  } else {
    const landed = path.join(program.receiveFolder, FILE_NAME);
    ended = await waitFor(() => fs.existsSync(landed) && fs.statSync(landed).size === size && performance.now(),
      'the stored file', STEP_LIMIT);
  }
  // What the page shows at the end (the done view after its receipt or results), and the memory
  // that the page or the browser keeps a little after.
  const done = await waitFor(async () => (await browser.visible('#done')) && performance.now(), 'the done view', 60000)
    .catch(() => 0);
  await sleep(3000);
  sampler.stop();
  const idle = sampler.summary(idleFrom, idleTo, median);
  const top = sampler.summary(clicked, performance.now(), peak);
  // Before the folder that it reads goes.
  const name = browser.savedName?.() ?? '';
  await browser.close();
  await program.close();
  fs.rmSync(downloads, { recursive: true, force: true });
  return { width, size, name, seconds: (ended - clicked) / 1000, doneSeconds: done ? (done - clicked) / 1000 : NaN,
    idle, top };
}

// --- report ---------------------------------------------------------------------------------

const mib = (k) => (k / 1024).toFixed(0);

async function main() {
  for (const tool of ['curl', 'xvfb-run', 'WebKitWebDriver']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      throw new Error(`${tool} is missing (scripts/setup --test)`);
    }
  }
  const source = path.join(scratch, FILE_NAME);
  {
    const out = fs.openSync(source, 'w');
    const block = Buffer.alloc(MIB);
    for (let i = 0; i < options.mib; i++) {
      require('node:crypto').randomFillSync(block);
      fs.writeSync(out, block);
    }
    fs.closeSync(out);
  }
  // The archive's files: the file cut into --zip-files parts of the same size.
  if (options.directions.includes('zip')) {
    const part = Math.floor(options.mib * MIB / options.zipFiles);
    const whole = fs.openSync(source, 'r');
    zipParts = Array.from({ length: options.zipFiles }, (_, i) => {
      const name = `parça ${String(i + 1).padStart(2, '0')} ğüşı.bin`;
      const file = path.join(scratch, name);
      const data = Buffer.alloc(part);
      fs.readSync(whole, data, 0, part, i * part);
      fs.writeFileSync(file, data);
      return [file, name];
    });
    fs.closeSync(whole);
  }
  console.log(`${options.program}, ${options.mib} MiB of random bytes, ${os.cpus().length} cores`);
  let missed = false;
  for (const direction of options.directions) {
    const zip = direction === 'zip';
    const curlRuns = direction === 'upload' ? await curlUpload(source) : await curlDownload(source, zip);
    const best = Math.min(...curlRuns);
    const size = zip ? zipParts.reduce((sum, [file]) => sum + fs.statSync(file).size, 0) : options.mib * MIB;
    console.log(`\n${zip ? `zip (${options.zipFiles} files as one archive)` : direction}: curl ` +
      `${curlRuns.map((s) => s.toFixed(2)).join(' s, ')} s (best ${(size / MIB / best).toFixed(0)} MiB/s)`);
    for (const engine of options.engines) {
      const r = await measure(engine, direction, source);
      const ratio = best / r.seconds;
      console.log(`  ${engine} (${r.width} px wide): ${r.seconds.toFixed(2)} s until the file was whole ` +
        `(${(size / MIB / r.seconds).toFixed(0)} MiB/s, ${ratio.toFixed(2)} x curl; target >= ${TARGET_RATIO})` +
        `, done view after ${r.doneSeconds.toFixed(2)} s`);
      if (ratio < TARGET_RATIO) missed = true;
      if (zip) console.log(`    saved as ${r.name}, ${r.size} bytes for ${size} bytes of files, one tap`);
      const plain = await measurePlain(engine, direction, source, r.size);
      const page = r.seconds / plain;
      console.log(`    the same browser from a plain server: ${plain.toFixed(2)} s ` +
        `(${(size / MIB / plain).toFixed(0)} MiB/s, ${(best / plain).toFixed(2)} x curl); the page takes ` +
        `${page.toFixed(2)} x its time (target <= ${TARGET_PLAIN})${page > TARGET_PLAIN ? ' MISSED' : ''}`);
      if (page > TARGET_PLAIN) missed = true;
      for (const kind of Object.keys(r.top).sort()) {
        const idle = r.idle[kind] ?? { rss: 0, pss: 0 };
        const top = r.top[kind];
        let line = `    ${kind.padEnd(8)} (${top.count}) VmRSS idle ${mib(idle.rss)} MiB, peak ${mib(top.rss)} MiB ` +
          `(+${mib(top.rss - idle.rss)}); Pss idle ${mib(idle.pss)} MiB, peak ${mib(top.pss)} MiB (+${mib(top.pss - idle.pss)})`;
        if (engine === 'webkit' && kind === 'web') {
          const grown = (top.rss - idle.rss) / 1024;
          line += `; target < +${TARGET_GROWTH_MIB} MiB`;
          if (grown >= TARGET_GROWTH_MIB) {
            missed = true;
            line += ' MISSED';
          }
        }
        console.log(line);
      }
    }
  }
  return missed;
}

main().then(async (missed) => {
  await cleanUp();
  process.exit(missed ? 1 : 0);
}, async (error) => {
  console.error(error);
  await cleanUp();
  process.exit(2);
});
