#!/usr/bin/env node
// Resume benchmark: transfers through the transfer page over a link like a phone's, which a proxy
// limits to 8 MB/s (all transfers together) and cuts at 5 random points of every file: each
// request that carries a part of a file reaching its next uncut point is cut there, so that every
// file is cut 5 times however its browser goes on.
//
// For each engine (Chromium as an iPhone 13, WebKitGTK in a 390-pixel frame) and direction:
// - upload: 5 files of 200 MiB picked and sent with one tap; the page resumes each cut by itself;
// - download: the same 5 files offered by the PC, fetched by the browser's download manager with a
//   tap on the page's button for each (Chromium resumes a cut download with ranges; a browser that
//   does not resume shows the file as waiting, and the user taps "Yeniden indir");
// - zip: 20 files of 50 MiB as one archive ("Tümünü tek ZIP olarak indir"; "Yeniden indir" again
//   when it waits), extracted and compared;
// it reports the taps, the bytes that crossed the link divided by the bytes of the files (target
// <= 1.05), and the time against the same transfer uncut at the same limit. Every file must arrive
// byte for byte. The exit status is 1 when a target is missed.
//
// Usage: node bench/resume.js [program] [--mib 200] [--files 5] [--zip-mib 50] [--zip-files 20]
//          [--rate 8000000] [--cuts 5] [--engines chromium,webkit] [--directions upload,download,zip]
//   (default program: build/release/bin/test/movinara-dora; `cmake --build --preset release
//   --target test_program` first, and the browser test tools of `scripts/setup --test`)
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const MIB = 1 << 20;
const TARGET = 1.05;
const STEP_LIMIT = 30 * 60 * 1000;

const options = { program: path.join(root, 'build', 'release', 'bin', 'test', 'movinara-dora'), mib: 200, files: 5,
  zipMib: 50, zipFiles: 20, rate: 8e6, cuts: 5, engines: ['chromium', 'webkit'],
  directions: ['upload', 'download', 'zip'] };
{
  const args = process.argv.slice(2);
  const numbers = { '--mib': 'mib', '--files': 'files', '--zip-mib': 'zipMib', '--zip-files': 'zipFiles', '--rate': 'rate',
    '--cuts': 'cuts' };
  for (let i = 0; i < args.length; i++) {
    if (numbers[args[i]]) options[numbers[args[i]]] = Number(args[++i]);
    else if (args[i] === '--engines') options.engines = args[++i].split(',');
    else if (args[i] === '--directions') options.directions = args[++i].split(',');
    else options.program = path.resolve(args[i]);
  }
}
process.env.MOVINARA_PROGRAM = options.program;
const { startProgram, waitFor, sleep, temporaryFolder, randomPoints, readZip } = require('../tests/browser/harness');
const drivers = require('../tests/browser/drivers');

const scratch = temporaryFolder('movinara-bench-resume-');
const cleanups = [];
async function cleanUp() {
  while (cleanups.length > 0) await Promise.resolve().then(cleanups.pop()).catch(() => {});
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => cleanUp().finally(() => {
    fs.rmSync(scratch, { recursive: true, force: true });
    process.exit(130);
  }));
}

const hash = (data) => crypto.createHash('sha256').update(data).digest('hex');
function hashFile(file) {
  const digest = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const block = Buffer.alloc(8 * MIB);
  for (let n; (n = fs.readSync(fd, block, 0, block.length)) > 0;) digest.update(block.subarray(0, n));
  fs.closeSync(fd);
  return digest.digest('hex');
}

// Files of random bytes in a folder of their own: [{ name, file, size, sha }].
function makeFiles(count, mib, stem) {
  const folder = fs.mkdtempSync(path.join(scratch, 'files-'));
  return Array.from({ length: count }, (_, i) => {
    const name = `${stem} ${String(i + 1).padStart(2, '0')} ğüşı.bin`;
    const file = path.join(folder, name);
    const fd = fs.openSync(file, 'w');
    const block = Buffer.alloc(MIB);
    const digest = crypto.createHash('sha256');
    for (let m = 0; m < mib; m++) {
      crypto.randomFillSync(block);
      digest.update(block);
      fs.writeSync(fd, block);
    }
    fs.closeSync(fd);
    return { name, file, size: mib * MIB, sha: digest.digest('hex') };
  });
}

// --- the link -------------------------------------------------------------------------------

// A proxy in front of a share: the file data of every transfer shares one rate (bytes a second),
// and with `cuts` each file (an upload by its name, a download by its address, the archive) is cut
// at that many random points. `crossed` counts the file data that went through, both ways.
async function link(shareUrl, { rate, cuts, sizeOf }) {
  const target = new URL(shareUrl);
  let origin = '';
  let free = 0;
  const points = new Map();
  const state = { crossed: 0, cuts: 0 };
  // When a chunk of `n` bytes may go on, on the shared link.
  const reserve = (n) => {
    const now = performance.now();
    free = Math.max(free, now) + (n / rate) * 1000;
    return free - now;
  };
  // The file that a request carries, and where in it its data begins.
  const carried = (request) => {
    const range = /^bytes=(\d+)-/.exec(request.headers.range || '');
    const start = range ? Number(range[1]) : Number(request.headers['upload-offset'] || 0);
    if (request.method === 'POST' && request.url.endsWith('/upload')) {
      return { key: 'up ' + decodeURIComponent(request.headers['x-file-name'] || ''), start,
        size: Number(request.headers['upload-length'] || request.headers['content-length']) };
    }
    if (request.method === 'GET' && /\/(file\/[0-9a-f]+|files\.zip)$/.test(request.url)) {
      return { key: 'down ' + request.url, start, size: 0 };
    }
    return null;
  };
  // A download is never cut in its last 16 MiB (or quarter): this proxy acknowledges to the program
  // what it holds in its own buffers, several MiB, as no phone on a Wi-Fi link would; a cut there
  // would leave a file that the program takes as arrived whole, and that a browser that does not
  // resume never fetches again.
  const pointsOf = (file, size) => {
    const gap = Math.min(MIB, Math.floor(size / (4 * cuts)));
    if (!file.key.startsWith('down ')) return randomPoints(size, cuts, gap);
    const tail = Math.min(16 * MIB, Math.floor(size / 4));
    return randomPoints(size - tail + gap, cuts, gap);
  };
  const limitOf = (file, size) => {
    if (!cuts) return Infinity;
    if (!points.has(file.key)) points.set(file.key, pointsOf(file, size));
    const next = points.get(file.key).find((p) => p > file.start);
    return next === undefined ? Infinity : next - file.start;
  };
  const consume = (file) => {
    const list = points.get(file.key);
    list.splice(list.findIndex((p) => p > file.start), 1);
    state.cuts += 1;
  };
  // Copies data at the link's rate; after `limit` bytes, cuts both connections.
  const pass = (from, to, limit, cut, end = true) => {
    let passed = 0;
    from.on('data', (chunk) => {
      if (passed >= limit) return;
      const part = chunk.subarray(0, Math.min(chunk.length, limit - passed));
      passed += part.length;
      state.crossed += part.length;
      const wait = reserve(part.length);
      if (passed >= limit) {
        to.write(part, () => setTimeout(cut, Math.max(0, wait)));
        return;
      }
      to.write(part);
      if (wait > 1) {
        from.pause();
        setTimeout(() => from.resume(), wait);
      }
    });
    from.on('end', () => {
      if (passed < limit && end) to.end();
    });
  };
  const server = http.createServer((request, reply) => {
    const file = carried(request);
    const headers = { ...request.headers, host: target.host };
    if (headers.origin === origin) headers.origin = target.origin;
    let done = false;
    const cut = () => {
      if (done) return;
      done = true;
      consume(file);
      forward.destroy();
      request.socket.destroy();
    };
    const forward = http.request({ host: target.hostname, port: target.port, method: request.method, path: request.url,
      headers }, (answer) => {
      reply.writeHead(answer.statusCode, answer.headers);
      if (file && request.method === 'GET' && answer.statusCode < 300) {
        const total = Number((answer.headers['content-range'] || '').split('/')[1] || answer.headers['content-length']);
        pass(answer, reply, limitOf(file, sizeOf(request.url) || total), cut);
      } else {
        answer.pipe(reply);
      }
    });
    forward.on('error', () => reply.destroy());
    reply.on('close', () => {
      if (!reply.writableFinished) forward.destroy();
    });
    if (file && request.method === 'POST') pass(request, forward, limitOf(file, file.size), cut);
    else request.pipe(forward);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  return {
    url: origin + target.pathname,
    state,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// --- the program ----------------------------------------------------------------------------

function curl(args) {
  return execFileSync('curl', ['--silent', '--show-error', '--noproxy', '*', '-o', '/dev/null', '-w', '%{http_code}',
    '-H', 'Expect:', ...args], { encoding: 'utf8' });
}

async function openShare(mode, files = []) {
  const program = await startProgram();
  cleanups.push(() => program.close());
  const origin = new URL(program.control).origin;
  for (const file of files) {
    const code = curl(['-X', 'POST', '-T', file.file, '-H', `Origin: ${origin}`, '-H',
      `X-File-Name: ${encodeURIComponent(file.name)}`, program.control + 'prepare']);
    if (code !== '200') throw new Error(`prepare answered ${code}`);
  }
  await program.post('host', JSON.stringify({ mode, ip: '' }), { 'Content-Type': 'application/json' });
  program.url = await waitFor(async () => (await program.status()).url, 'the share link');
  return program;
}

// --- one run --------------------------------------------------------------------------------

// The hashes of the whole files in a folder that the browser saved, by their bytes; each file is
// read once it has the size of one that is expected and has not changed for a second.
const hashed = new Map();
function savedHashes(folder, sizes) {
  const found = new Map();
  for (const name of fs.readdirSync(folder)) {
    const file = path.join(folder, name);
    const { size, mtimeMs } = fs.statSync(file);
    if (!sizes.has(size) || Date.now() - mtimeMs < 1000) continue;
    const key = `${file} ${size} ${mtimeMs}`;
    if (!hashed.has(key)) hashed.set(key, hashFile(file));
    found.set(hashed.get(key), { name, file });
  }
  return found;
}

async function run(engine, direction, files, cuts) {
  const t = { after: (work) => cleanups.push(work) };
  engine.clearDownloads();
  const zip = direction === 'zip';
  const program = await openShare(direction === 'upload' ? 'receive' : 'send', direction === 'upload' ? [] : files);
  let archive = 0;
  if (zip) archive = Number((await fetch(program.url + 'files.zip', { method: 'HEAD' })).headers.get('content-length'));
  const state = await (await fetch(program.url + 'state')).json();
  const sizes = new Map(state.files.map((f) => ['/file/' + f.id, f.bytes]));
  const proxy = await link(program.url, { rate: options.rate, cuts: cuts ? options.cuts : 0,
    sizeOf: (url) => (url.endsWith('/files.zip') ? archive : sizes.get(url.slice(url.lastIndexOf('/file/'))) ?? 0) });
  cleanups.push(() => proxy.close());
  const page = await engine.phone(t, proxy.url);
  await waitFor(async () => ['Dosya gönder', 'Dosyalar hazır'].includes(await page.text('#heading')), 'the page', 30000);
  let taps = 0;
  const tap = async (selector) => {
    taps += 1;
    await page.tap(selector);
  };
  // After a few downloads WebKitGTK's driver stops delivering its clicks to the page (the page sees
  // no click event at all), and it cannot reach a card below its frame's fold: a tap that the page
  // did not take (its link still reads `unchanged`) is made again as the page's own click.
  const tapAgain = async (selector, unchanged = 'Yeniden indir', shown = () => page.text(selector)) => {
    await tap(selector).catch(() => {});
    await sleep(300);
    if ((await shown()) === unchanged) await page.evaluate((s) => document.querySelector(s).click(), selector);
  };
  const started = performance.now();
  let ended = 0;
  const wanted = new Set(files.map((f) => f.sha));
  if (direction === 'upload') {
    await page.pick('#pick', files.map((f) => f.file));
    await waitFor(() => page.enabled('#send'), 'the send button', 30000);
    await tap('#send');
    ended = await waitFor(() => files.every((f) => {
      const landed = path.join(program.receiveFolder, f.name);
      return fs.existsSync(landed) && fs.statSync(landed).size === f.size;
    }) && performance.now(), 'the stored files', STEP_LIMIT);
    for (const f of files) {
      if (hashFile(path.join(program.receiveFolder, f.name)) !== f.sha) throw new Error(`${f.name} differs`);
    }
  } else {
    await waitFor(() => page.visible(zip ? '#zip' : '#all'), 'the download button', 30000);
    if (zip) await tapAgain('#zip', 'Tümünü tek ZIP olarak indir');
    const saved = new Set();
    const whole = new Set(zip ? [archive] : files.map((f) => f.size));
    const limit = performance.now() + STEP_LIMIT;
    for (;;) {
      if (performance.now() > limit) throw new Error('timed out waiting for the saved files');
      await sleep(500);
      // As a user: the next file whenever the page offers one, and a paused file or archive again.
      if (zip) {
        if ((await page.text('#zip')) === 'Yeniden indir') await tapAgain('#zip');
      } else {
        const links = await page.texts('#files .card a');
        const again = links.indexOf('Yeniden indir');
        if (again >= 0) await tapAgain(`#files .card:nth-child(${again + 1}) a`);
        else if (await page.enabled('#all')) {
          // The batch button starts the next file, whose link then reads otherwise.
          const linkTexts = async () => (await page.texts('#files .card a')).join('\n');
          await tapAgain('#all', await linkTexts(), linkTexts);
        }
      }
      for (const [sha, entry] of savedHashes(engine.downloads, whole)) {
        if (zip) {
          const entries = readZip(fs.readFileSync(entry.file));
          if (Object.keys(entries).length !== files.length) throw new Error('the archive lacks files');
          for (const f of files) if (hash(entries[f.name] ?? Buffer.alloc(0)) !== f.sha) throw new Error(`${f.name} differs`);
          saved.add('zip');
        } else if (wanted.has(sha)) {
          saved.add(sha);
        }
      }
      if (saved.size === (zip ? 1 : files.length)) break;
    }
    // The last file was whole when its size and time last changed.
    ended = started + Math.max(...[...savedHashes(engine.downloads, whole).values()]
      .map((entry) => fs.statSync(entry.file).mtimeMs - (Date.now() - performance.now()) - started));
  }
  const doneView = await waitFor(() => page.visible('#done'), 'the done view', 120000).then(() => true, () => false);
  const bytes = files.reduce((sum, f) => sum + f.size, 0);
  const result = { seconds: (ended - started) / 1000, crossed: proxy.state.crossed, cuts: proxy.state.cuts, bytes, taps,
    doneView, archive };
  await cleanUp();
  return result;
}

// --- report ---------------------------------------------------------------------------------

async function main() {
  const files = options.directions.some((d) => d !== 'zip') ? makeFiles(options.files, options.mib, 'dosya') : [];
  const parts = options.directions.includes('zip') ? makeFiles(options.zipFiles, options.zipMib, 'parça') : [];
  console.log(`${options.program}: a link of ${(options.rate / 1e6).toFixed(1)} MB/s, ${options.cuts} cuts per file; ` +
    `${options.files} x ${options.mib} MiB up and down, ${options.zipFiles} x ${options.zipMib} MiB as one ZIP`);
  let missed = false;
  for (const name of options.engines) {
    const engine = drivers[name]();
    await engine.start();
    try {
      for (const direction of options.directions) {
        const set = direction === 'zip' ? parts : files;
        const cut = await run(engine, direction, set, true);
        const plain = await run(engine, direction, set, false);
        const ratio = cut.crossed / cut.bytes;
        const over = ratio > TARGET;
        if (over) missed = true;
        console.log(`${name} ${direction}: ${cut.cuts} cuts, ${cut.taps} taps; ${(cut.crossed / MIB).toFixed(1)} MiB crossed ` +
          `for ${(cut.bytes / MIB).toFixed(0)} MiB of files = ${ratio.toFixed(3)} (target <= ${TARGET})` +
          `${over ? ' MISSED' : ''}; ${cut.seconds.toFixed(1)} s cut, ${plain.seconds.toFixed(1)} s uncut ` +
          `(${(cut.seconds / plain.seconds).toFixed(2)} x; uncut ${(plain.crossed / plain.bytes).toFixed(3)} crossed, ` +
          `${plain.taps} taps)${direction === 'zip' ? `; archive ${cut.archive} bytes, extracted byte for byte` : ''}` +
          `${cut.doneView ? '' : '; the page did not reach its done view'}`);
      }
    } finally {
      await engine.stop();
    }
  }
  return missed;
}

main().then(async (missed) => {
  await cleanUp();
  fs.rmSync(scratch, { recursive: true, force: true });
  process.exit(missed ? 1 : 0);
}, async (error) => {
  console.error(error);
  await cleanUp();
  fs.rmSync(scratch, { recursive: true, force: true });
  process.exit(2);
});
