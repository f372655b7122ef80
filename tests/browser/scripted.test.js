// The transfer page's own rules in Chromium, against a scripted share: the test answers every
// request of the page itself, so that refusals, network failures and timing can be set up exactly.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { devices } = require('playwright-core');
const { accessibilityViolations, launchChromium, makeFile, writeFiles, waitFor, sleep, temporaryFolder } = require('./harness');

const origin = 'http://192.168.137.1:50123';
const prefix = '/5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d/';
const policy = "default-src 'self'; script-src 'self'; style-src 'self'; " +
  "img-src 'self' blob: data:; media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'";
const web = path.join(__dirname, '..', '..', 'web');
const pageFiles = { '': 'transfer.html', 'common.js': 'common.js', 'transfer.js': 'transfer.js', 'style.css': 'style.css',
  'nosleep.js': path.join('..', 'node_modules', 'nosleep.js', 'dist', 'NoSleep.min.js') };
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css; charset=utf-8' };
const logo = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=',
  'base64');
const MiB = 1048576;
const gaveUp = 'Bağlantı birkaç dakikadır kurulamıyor. Telefonun bilgisayarın Wi-Fi ağında olduğunu denetleyip ' +
  'Toplu gönder’e yeniden dokunun; aktarım kaldığı yerden sürer.';
const retrying = 'Bağlantı kesildi; kaldığı yerden yeniden deneniyor…';
// A few minutes without progress, after which the page gives a transfer up.
const giveUp = 3 * 60 * 1000;
const closed = 'Bilgisayar paylaşımı kapattı ya da bağlantı koptu. Yeni aktarım için bilgisayarda yeniden paylaşım başlatın.';

let browser;
let scratch;

before(async () => {
  scratch = temporaryFolder('movinara-scripted-');
  browser = await launchChromium(scratch);
});

after(async () => {
  await browser?.close();
  fs.rmSync(scratch, { recursive: true, force: true });
});

function state(fields = {}) {
  return {
    json: {
      complete: false, files: [], finished: false, message: 'Dosyalar doğrudan bilgisayara aktarılır', results: {},
      sending: false, ...fields,
    },
  };
}

function offered(id, name, data) {
  return { id, name, bytes: data.length, loaded: data.length, downloaded: false, status: 'Kaydedildi', sent: false, speed: 0 };
}

// Opens the page on a phone-sized screen. `answer(rest, request)` gives the reply to every request
// but the page, its scripts and style sheet, and its logo: { status, json } or { status, body }
// (either with `headers` if need be),
// 'abort' for a refused connection, 'hang' for no reply at all, or nothing for the plain 404. Every
// request is logged with the moment it arrived.
async function scriptedPage(t, answer, { clock = false, fetchTimes = false } = {}) {
  const { defaultBrowserType, ...iphone } = devices['iPhone 13'];
  const context = await browser.newContext({ ...iphone, acceptDownloads: true });
  t.after(() => context.close());
  const log = [];
  await context.route(origin + '/**', async (route) => {
    const request = route.request();
    const rest = new URL(request.url()).pathname.slice(prefix.length);
    log.push({ rest, method: request.method(), headers: request.headers(), at: Date.now() });
    if (Object.hasOwn(pageFiles, rest)) {
      const name = pageFiles[rest];
      return route.fulfill({ status: 200, body: fs.readFileSync(path.join(web, name)),
        headers: { 'Content-Type': types[path.extname(name)], 'Content-Security-Policy': policy } });
    }
    if (rest === 'logo.png') return route.fulfill({ status: 200, contentType: 'image/png', body: logo });
    const action = await answer(rest, request);
    if (action === 'abort') return route.abort('connectionrefused');
    if (action === 'hang') return undefined;
    if (!action) return route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: '404 page not found\n' });
    if ('json' in action) {
      return route.fulfill({ status: action.status ?? 200, contentType: 'application/json; charset=utf-8',
        headers: action.headers, body: JSON.stringify(action.json) + '\n' });
    }
    return route.fulfill({ status: action.status ?? 200, headers: action.headers, body: action.body });
  });
  // Every link that the page lets the browser follow (its downloads), which the test then stops;
  // and every text that the notice line shows, in order, from the first one on.
  await context.addInitScript(() => {
    window.followed = [];
    addEventListener('click', (event) => {
      const link = event.target.closest && event.target.closest('a[href]');
      if (!link) return;
      if (!event.defaultPrevented) window.followed.push(link.getAttribute('href'));
      event.preventDefault();
    });
    window.notices = [];
    document.addEventListener('DOMContentLoaded', () => {
      const notice = document.getElementById('notice');
      new MutationObserver(() => window.notices.push(notice.textContent))
        .observe(notice, { childList: true, characterData: true, subtree: true });
    });
  });
  if (fetchTimes) {
    // When each fetch of the page started and ended, by the page's own clock.
    await context.addInitScript(() => {
      window.fetchTimes = [];
      const original = window.fetch;
      window.fetch = function (resource, options) {
        const entry = { url: String(resource), start: performance.now(), end: 0 };
        window.fetchTimes.push(entry);
        const reply = original.call(this, resource, options);
        const ended = () => { entry.end = performance.now(); };
        reply.then(ended, ended);
        return reply;
      };
    });
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) errors.push(message.text());
  });
  t.after(() => assert.deepEqual(errors, [], 'errors in the page'));
  const downloads = [];
  page.on('download', (download) => downloads.push(download));
  if (clock) await page.clock.install();
  await page.goto(origin + prefix);
  return { page, log, downloads };
}

const text = (page, selector) => page.locator(selector).textContent();

async function waitForText(page, selector, expected, timeout = 10000) {
  await waitFor(async () => (await text(page, selector)) === expected, `${selector} to read "${expected}"`, timeout);
}

async function savedText(download) {
  const target = path.join(scratch, `download-${Date.now()}-${Math.random()}`);
  await download.saveAs(target);
  return fs.readFileSync(target, 'utf8');
}

function pickFiles(files) {
  return writeFiles(fs.mkdtempSync(path.join(scratch, 'pick-')), files);
}

// The program's side of resumable uploads as the test scripts it, for files of known contents: what
// it holds of each key, the files it stored, and every request. Before each request `plan(call)`
// may say what happens to it: { keep: n } (a POST: n bytes of its body arrive, then the connection
// breaks), { late: n } (n more bytes of the file arrived from an earlier, cut request before this
// one), 'refuse' (the PC does not admit it: 409 without an offset), 'abort' (the connection is
// refused) or a promise to wait for first.
function resumableUploads(contents, plan = () => null) {
  const held = new Map();
  const stored = {};
  const results = {};
  const calls = [];
  const answer = async (rest, request) => {
    const headers = request.headers();
    if (rest.startsWith('upload/')) {
      const call = { kind: 'query', method: request.method(), key: rest.slice(7) };
      calls.push(call);
      const step = await plan(call);
      if (step === 'abort') return 'abort';
      return { body: '', headers: { 'Upload-Offset': String(held.get(call.key)?.length ?? 0) } };
    }
    if (rest !== 'upload') return undefined;
    const call = { kind: 'post', key: headers['upload-key'], offset: Number(headers['upload-offset']),
      length: Number(headers['upload-length']), name: decodeURIComponent(headers['x-file-name']) };
    // Playwright shows the body of a part of a file, but not that of a whole one.
    const body = request.postDataBuffer() || (call.offset === 0 ? contents[call.name] : Buffer.alloc(0));
    call.bytes = body.length;
    calls.push(call);
    let data = held.get(call.key) ?? Buffer.alloc(0);
    const step = (await plan(call)) ?? {};
    if (step === 'abort') return 'abort';
    if (step === 'refuse') return { status: 409, json: { error: 'Aktarım başlatılamadı' } };
    if (step.late) data = Buffer.concat([data, contents[call.name].subarray(data.length, data.length + step.late)]);
    held.set(call.key, data);
    if (call.offset !== data.length) {
      return { status: 409, json: { error: 'Yükleme kaldığı yerden sürdürülemedi' },
        headers: { 'Upload-Offset': String(data.length) } };
    }
    data = Buffer.concat([data, body.subarray(0, step.keep ?? body.length)]);
    held.set(call.key, data);
    if (step.keep !== undefined) return 'abort';
    if (data.length < call.length) return { json: { offset: data.length }, headers: { 'Upload-Offset': String(data.length) } };
    held.delete(call.key);
    stored[call.name] = data;
    results[call.name] = 'accepted';
    return { json: { bytes: data.length, id: call.name } };
  };
  return { answer, calls, stored, results, held };
}

// Whether a video that the page started plays now, or a screen wake lock is held: the page's
// calls are watched from before the tap that starts a transfer.
async function watchAwake(page) {
  await page.evaluate(() => {
    window.videos = new Set();
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function (...args) {
      window.videos.add(this);
      return play.apply(this, args);
    };
  });
  return () => page.evaluate(() => [...window.videos].some((video) => !video.paused));
}

describe('Chromium, scripted share', () => {
  test('the download view follows the state: bulk button, large-transfer warning, cards rebuilt when the files change', async (t) => {
    let current = state({ sending: true });
    const { page } = await scriptedPage(t, (rest) => (rest === 'state' ? current : undefined));
    await waitForText(page, '#heading', 'Dosyalar hazır');
    assert.equal(await page.locator('#bulk').isVisible(), false);
    assert.equal(await page.locator('#upload').isVisible(), false);

    const polls = async (n) => {
      for (let i = 0; i < n; i++) await page.waitForResponse((r) => r.url().endsWith('/state'));
    };
    const big = { id: 'b', name: 'büyük.mov', bytes: 100 * MiB - 1, loaded: 100 * MiB - 1, downloaded: false,
      status: 'Kaydedildi', sent: false, speed: 0 };
    current = state({ sending: true, files: [big] });
    await page.locator('#files .card').waitFor();
    assert.equal(await page.locator('#bulk').isVisible(), true);
    assert.equal(await page.locator('#warning').isVisible(), false);
    // Nothing has reached this phone yet, whatever the program holds.
    await waitForText(page, '#files .card p', 'Hazır · %0 · 0 bayt / 100,0 MB');
    // The files come to this device: the program's message about the computer is not shown.
    assert.equal(await text(page, '#notice'), 'Dosyalar doğrudan bu cihaza indirilir.');
    assert.equal(await page.locator('#saveNote').isVisible(), true);
    assert.equal(await page.locator('#files a').getAttribute('href'), prefix + 'file/b');
    // The browser takes the name from the program.
    assert.equal(await page.locator('#files a').getAttribute('download'), '');
    // Another download's progress: the card stays the same element.
    await page.locator('#files .card').evaluate((card) => { card.dataset.kept = 'yes'; });
    current = state({ sending: true, files: [{ ...big, loaded: 50 * MiB }] });
    await polls(2);
    assert.equal(await page.locator('#files .card').getAttribute('data-kept'), 'yes');
    assert.equal(await text(page, '#files .card p'), 'Hazır · %0 · 0 bayt / 100,0 MB');

    // What went out stays as it was: growing, it would be a download under way (one from before a reload).
    current = state({ sending: true, files: [{ ...big, loaded: 50 * MiB, bytes: 100 * MiB }] });
    await waitForText(page, '#files .card p', 'Hazır · %0 · 0 bayt / 100,0 MB');
    await waitFor(async () => (await page.locator('#files .card').getAttribute('data-kept')) === null, 'new cards');
    assert.equal(await page.locator('#warning').isVisible(), true);
    assert.equal(await page.locator('#files progress').evaluate((bar) => [bar.max, bar.value].join()), `${100 * MiB},0`);

    // A record without sizes counts them as 0.
    current = state({ sending: true, files: [{ id: 'z', name: 'boş', status: 'Kaydedildi', downloaded: true }] });
    await waitForText(page, '#files a', '✓ Aktarıldı');
    assert.equal(await text(page, '#files .card p'), 'İndirildi · %0 · 0 bayt / 0 bayt');
    assert.equal(await page.locator('#files progress').evaluate((bar) => bar.max), 1);
    assert.equal(await page.locator('#files a').getAttribute('aria-disabled'), 'true');
  });

  test('from 900 px wide the cards stand in two columns and the upload card is at most 720 px', async (t) => {
    const files = ['a', 'b', 'c'].map((id) => offered(id, id + '.txt', 'xyz'));
    let sending = true;
    const { page } = await scriptedPage(t, (rest) => (rest === 'state' ? state({ sending, files: sending ? files : [] }) : undefined));
    const boxes = () => page.locator('#files .card').evaluateAll((cards) => cards.map((card) => {
      const box = card.getBoundingClientRect();
      return [Math.round(box.left), Math.round(box.top), Math.round(box.width)];
    }));
    await page.locator('#files .card').first().waitFor();
    const narrow = await boxes();
    assert.equal(new Set(narrow.map(([left]) => left)).size, 1, 'one column on a phone');
    for (const [width, columnWidth] of [[899, 0], [1000, 470], [1400, 470]]) {
      await page.setViewportSize({ width, height: 900 });
      const [first, second, third] = await boxes();
      if (!columnWidth) {
        assert.equal(first[0], second[0], `one column at ${width} px`);
        continue;
      }
      assert.equal(first[1], second[1], `side by side at ${width} px`);
      assert.equal(first[2], second[2]);
      assert.equal(first[2], columnWidth);
      assert.equal(second[0] - (first[0] + first[2]), 20);
      assert.equal(third[0], first[0]);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
    }
    sending = false;
    await page.locator('#upload').waitFor();
    const upload = await page.locator('#upload').evaluate((card) => {
      const box = card.getBoundingClientRect();
      return [box.width, box.left + box.width / 2, innerWidth / 2];
    });
    assert.equal(upload[0], 720);
    assert.ok(Math.abs(upload[1] - upload[2]) <= 1, 'the upload card is centred');
  });

  for (const motion of ['no-preference', 'reduce']) {
    test(`the done view ${motion === 'reduce' ? 'appears at once when reduced motion is preferred' : 'rises into place'}`, async (t) => {
      const { page } = await scriptedPage(t, (rest) => {
        if (rest === 'state') return state({ complete: true });
        return rest === 'finish' ? { json: { ok: true } } : undefined;
      });
      await page.emulateMedia({ reducedMotion: motion });
      await page.locator('#done').waitFor();
      const style = await page.locator('#done').evaluate((done) => {
        const s = getComputedStyle(done);
        return [s.animationName, s.animationDuration];
      });
      assert.deepEqual(style, motion === 'reduce' ? ['none', '0s'] : ['rise', '0.35s']);
    });
  }

  test('the page follows the system\'s look: dark, or light when light is preferred', async (t) => {
    const { page } = await scriptedPage(t, (rest) => (rest === 'state' ? state() : undefined));
    await waitForText(page, '#heading', 'Dosya gönder');
    const look = () => page.evaluate(() => {
      const style = (node) => getComputedStyle(node);
      return [style(document.body).backgroundColor, style(document.body).color,
        style(document.getElementById('upload')).backgroundColor, style(document.getElementById('send')).backgroundColor];
    });
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.deepEqual(await look(), ['rgb(10, 18, 34)', 'rgb(241, 245, 250)', 'rgb(20, 34, 56)', 'rgb(80, 226, 195)']);
    await page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(await look(), ['rgb(243, 246, 250)', 'rgb(10, 18, 34)', 'rgb(255, 255, 255)', 'rgb(80, 226, 195)']);
  });

  test('state polls never overlap: a slow reply holds back the next poll', async (t) => {
    let inFlight = 0;
    let most = 0;
    const { log } = await scriptedPage(t, async (rest) => {
      if (rest !== 'state') return undefined;
      inFlight += 1;
      most = Math.max(most, inFlight);
      await sleep(1600);
      inFlight -= 1;
      return state();
    });
    await sleep(4500);
    assert.equal(most, 1);
    const polls = log.filter((e) => e.rest === 'state').length;
    assert.ok(polls >= 2 && polls <= 3, `${polls} polls in 4.5 s`);
  });

  test('a link that stops answering: the page says the share closed and nothing can be sent until it answers again', async (t) => {
    let up = false;
    const { page } = await scriptedPage(t, (rest) => {
      if (rest !== 'state') return undefined;
      return up ? state() : { status: 503, body: 'yok' };
    });
    await waitForText(page, '#notice', closed);
    assert.equal(await text(page, '#heading'), 'Bağlanıyor…');
    assert.equal(await text(page, '#intro'), 'Uygulama kurmanız gerekmez.');
    up = true;
    await waitForText(page, '#notice', 'Dosyalar doğrudan bilgisayara aktarılır');
    assert.equal(await text(page, '#heading'), 'Dosya gönder');
    await page.setInputFiles('#pick', pickFiles([makeFile('belge.txt', 2000, 41)]));
    assert.equal(await page.locator('#send').isEnabled(), true);

    // One failed poll may be a hiccup; from the second one on the link is gone.
    up = false;
    await page.waitForResponse((r) => r.url().endsWith('/state') && r.status() === 503);
    assert.equal(await page.locator('#send').isEnabled(), true);
    await waitForText(page, '#notice', closed);
    assert.equal(await page.locator('#send').isDisabled(), true);
    assert.equal(await page.locator('#pick').isDisabled(), true);
    assert.deepEqual(await accessibilityViolations(page), [], 'axe-core: the link-down view');
    up = true;
    await waitForText(page, '#notice', 'Dosyalar doğrudan bilgisayara aktarılır');
    assert.equal(await page.locator('#send').isEnabled(), true);
    assert.equal(await page.locator('#pick').isEnabled(), true);
  });

  test('a refused "finish" is reported and tried again by the next poll', async (t) => {
    let refusals = 1;
    const { page, log } = await scriptedPage(t, (rest) => {
      if (rest === 'state') return state({ complete: true });
      if (rest !== 'finish') return undefined;
      if (refusals-- > 0) return { status: 409, json: { error: 'Aktarım sürüyor' } };
      return { json: { ok: true } };
    });
    await page.locator('#done').waitFor();
    assert.ok((await page.evaluate(() => window.notices)).includes('Sonuç onayı alınamadı'));
    assert.equal(log.filter((e) => e.rest === 'finish').length, 2);
  });

  test('a tap on a file that downloads asks first: dismissed it starts nothing, accepted a second copy that takes no third place', async (t) => {
    const files = [offered('f1', 'bir.txt', 'a'.repeat(4096)), offered('f2', 'iki.txt', 'bb'), offered('f3', 'üç.txt', 'ccc')]
      .map((f) => ({ ...f, loaded: 0 }));
    const { page } = await scriptedPage(t, (rest) => (rest === 'state' ? state({ sending: true, files }) : undefined));
    const followed = () => page.evaluate(() => window.followed);
    const asked = [];
    let answer = false;
    page.on('dialog', (dialog) => {
      asked.push(dialog.message());
      return answer ? dialog.accept() : dialog.dismiss();
    });
    await page.locator('#files .card').nth(2).waitFor();
    await page.tap('#all');
    await page.tap('#files .card:nth-child(1) a');
    assert.deepEqual(asked, ['Bu dosya zaten iniyor. Yine de yeniden indirilsin mi?']);
    assert.deepEqual(await followed(), [prefix + 'file/f1']);

    // With two under way, a second copy of one of them still starts; the third file waits.
    await page.tap('#all');
    answer = true;
    await page.tap('#files .card:nth-child(1) a');
    assert.equal(asked.length, 2);
    assert.deepEqual(await followed(), [prefix + 'file/f1', prefix + 'file/f2', prefix + 'file/f1']);
    assert.deepEqual(await page.locator('#files .card a').allTextContents(), ['İndiriliyor…', 'İndiriliyor…', 'İndir']);
    assert.equal(await page.locator('#files .card a').nth(2).getAttribute('aria-disabled'), 'true');
  });

  test('each tap starts one download, at most two run at once, and each is confirmed once the state shows it sent', async (t) => {
    const files = [offered('f1', 'bir.txt', 'a'.repeat(4096)), offered('f2', 'iki.txt', 'bb'), offered('f3', 'üç.txt', 'ccc')];
    const receipts = [];
    const { page, log } = await scriptedPage(t, (rest, request) => {
      if (rest === 'state') return state({ sending: true, files, complete: files.every((f) => f.downloaded) });
      if (rest === 'received') {
        const file = files.find((f) => f.id === request.headers()['x-file-id']);
        receipts.push(file.id);
        if (!file.sent) return { status: 409, json: { error: 'Alındı onayı bekleniyor' } };
        file.downloaded = true;
        return { json: { ok: true } };
      }
      return rest === 'finish' ? { json: { ok: true } } : undefined;
    });
    const followed = () => page.evaluate(() => window.followed);
    const lines = () => page.locator('#files .card p').allTextContents();
    const links = () => page.locator('#files .card a').allTextContents();
    const hasClass = (selector, name) => page.locator(selector).evaluate((node, c) => node.classList.contains(c), name);
    await page.locator('#files .card').nth(2).waitFor();
    assert.equal(await text(page, '#all'), 'Toplu indir');
    assert.equal(await hasClass('#all', 'next'), false);

    await page.tap('#all');
    assert.deepEqual(await followed(), [prefix + 'file/f1']);
    assert.equal(await text(page, '#notice'), 'Dosyalar alınıyor…');
    assert.deepEqual(await links(), ['İndiriliyor…', 'İndir', 'İndir']);
    // One runs: the button offers the next at once.
    assert.equal(await text(page, '#all'), 'Sıradaki dosyayı indir · 2 dosya kaldı');
    assert.equal(await hasClass('#all', 'next'), true);
    // The program streams the first file.
    Object.assign(files[0], { loaded: 0 });
    await page.waitForResponse((r) => r.url().endsWith('/state'));
    Object.assign(files[0], { loaded: 2048 });
    await waitFor(async () => (await lines())[0].startsWith('İndiriliyor · %50 · 2 KB / 4 KB'), 'the first file\'s progress');

    await page.tap('#all');
    assert.deepEqual(await followed(), [prefix + 'file/f1', prefix + 'file/f2']);
    // Two run: nothing more starts, neither from the button nor from the third card.
    assert.equal(await page.locator('#all').isDisabled(), true);
    assert.equal(await hasClass('#all', 'next'), false);
    assert.equal(await page.locator('#files .card a').nth(2).getAttribute('aria-disabled'), 'true');
    assert.equal(await hasClass('#files .card:nth-child(3) a', 'wait'), true);
    await page.locator('#files .card a').nth(2).dispatchEvent('click');
    assert.equal((await followed()).length, 2);
    assert.deepEqual(receipts, []);

    // The first went out: its receipt follows, and the button offers the last file.
    Object.assign(files[0], { loaded: 4096, sent: true });
    await waitFor(async () => (await links())[0] === '✓ Aktarıldı', 'the first receipt');
    assert.equal((await lines())[0], 'İndirildi · %100 · 4 KB / 4 KB');
    assert.equal(await text(page, '#all'), 'Sıradaki dosyayı indir · 1 dosya kaldı');
    assert.equal(await hasClass('#all', 'next'), true);
    assert.equal(await text(page, '#notice'), 'Dosyalar alınıyor…');
    await page.tap('#all');
    assert.deepEqual(await followed(), [prefix + 'file/f1', prefix + 'file/f2', prefix + 'file/f3']);
    assert.equal(await page.locator('#all').isDisabled(), true);

    Object.assign(files[1], { sent: true });
    Object.assign(files[2], { sent: true });
    await page.locator('#done').waitFor();
    assert.deepEqual(receipts.sort(), ['f1', 'f2', 'f3']);
    assert.equal(log.filter((e) => e.rest === 'finish').length, 1);
    assert.ok((await page.evaluate(() => window.notices)).includes('Tarayıcınızın indirilenler listesini kontrol edin.'));
  });

  test('a cut upload goes on from what the PC holds without a tap, waiting for the link meanwhile, with the screen kept on', async (t) => {
    // A name as an Apple device may give it: decomposed. It goes to the PC composed.
    const file = makeFile('C\u0327ic\u0327ek bahc\u0327esi.bin', 64 * 1024, 70);
    let release;
    const last = new Promise((resolve) => { release = resolve; });
    let posts = 0;
    const uploads = resumableUploads({ 'Çiçek bahçesi.bin': file.data }, (call) => {
      if (call.kind !== 'post') return null;
      posts += 1;
      if (posts === 1) return { keep: 20000 };
      if (posts === 2) return { keep: 10000 };
      // Bytes of the second request that came in after it was cut: the PC holds more than asked.
      if (posts === 3) return { late: 10000 };
      return last.then(() => null);
    });
    const { page, log } = await scriptedPage(t, (rest, request) => {
      if (rest === 'state') return state({ results: uploads.results, complete: Object.keys(uploads.stored).length === 1 });
      if (rest === 'finish') return { json: { ok: true } };
      return uploads.answer(rest, request);
    });
    await waitForText(page, '#heading', 'Dosya gönder');
    await page.setInputFiles('#pick', pickFiles([file]));
    assert.equal(await text(page, '#selected .row .name'), 'Çiçek bahçesi.bin');
    await page.evaluate(() => {
      const line = document.querySelector('#selected .row p');
      window.lines = [];
      new MutationObserver(() => window.lines.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
    });
    const playing = await watchAwake(page);
    assert.equal(await page.locator('#awake').isVisible(), false);
    await page.click('#send');
    await waitFor(() => posts === 4, 'the fourth request', 15000);
    // While the last part goes, the screen is kept on and the page says to keep it open.
    await waitFor(playing, 'the wake video to play');
    assert.equal(await text(page, '#awake'), 'Ekran açık kalır; aktarım bitene kadar bu sayfayı açık tutun.');
    assert.equal(await page.locator('#awake').isVisible(), true);
    release();
    await page.locator('#done').waitFor();
    await waitFor(async () => !(await playing()), 'the wake video to stop');

    assert.ok(uploads.stored['Çiçek bahçesi.bin'].equals(file.data), 'the stored file differs');
    const posted = uploads.calls.filter((c) => c.kind === 'post');
    // Each request goes on from what the PC holds; nothing goes again from 0.
    assert.deepEqual(posted.map((c) => c.offset), [0, 20000, 30000, 40000]);
    assert.deepEqual(posted.map((c) => c.bytes), posted.map((c) => file.data.length - c.offset));
    for (const call of posted) {
      assert.equal(call.key, posted[0].key);
      assert.equal(call.length, file.data.length);
      assert.equal(call.name, 'Çiçek bahçesi.bin');
    }
    assert.match(posted[0].key, /^[A-Za-z0-9_-]{16,64}$/);
    // After each cut the page asks what the PC holds; a refusal names it, and needs no question.
    assert.deepEqual(uploads.calls.map((c) => c.kind), ['post', 'query', 'post', 'query', 'post', 'post']);
    assert.deepEqual(uploads.calls.filter((c) => c.kind === 'query').map((c) => [c.method, c.key]),
      [['HEAD', posted[0].key], ['HEAD', posted[0].key]]);
    const lines = await page.evaluate(() => window.lines);
    // What the page knows the PC holds: nothing before the first answer (this browser reports no
    // progress of a request that the test answers), what the PC said after it.
    assert.ok(lines.includes('Bağlantı bekleniyor… · %0 · 0 bayt / 64 KB'), JSON.stringify(lines));
    assert.ok(lines.includes('Bağlantı bekleniyor… · %30 · 20 KB / 64 KB'), JSON.stringify(lines));
    assert.ok(!lines.some((line) => /kesildi|tamamlanamadı/i.test(line)), JSON.stringify(lines));
    const notices = await page.evaluate(() => window.notices);
    assert.ok(notices.includes(retrying), JSON.stringify(notices));
    assert.ok(notices.includes('Bağlantı yeniden kuruldu; aktarım kaldığı yerden sürüyor.'), JSON.stringify(notices));
    assert.equal(log.filter((e) => e.rest === 'finish').length, 1);
  });

  test('a refusal right after a cut (the PC has not yet seen it end) is waited out and asked about, without a tap', async (t) => {
    const file = makeFile('rapor.pdf', 32 * 1024, 41);
    let posts = 0;
    const uploads = resumableUploads({ 'rapor.pdf': file.data }, (call) => {
      if (call.kind !== 'post') return null;
      posts += 1;
      if (posts === 1) return { keep: 12000 };
      return posts <= 3 ? 'refuse' : null;
    });
    const { page } = await scriptedPage(t, (rest, request) => {
      if (rest === 'state') return state({ results: uploads.results, complete: Object.keys(uploads.stored).length === 1 });
      if (rest === 'finish') return { json: { ok: true } };
      return uploads.answer(rest, request);
    });
    await waitForText(page, '#heading', 'Dosya gönder');
    await page.setInputFiles('#pick', pickFiles([file]));
    await page.click('#send');
    await page.locator('#done').waitFor({ timeout: 20000 });
    assert.ok(uploads.stored['rapor.pdf'].equals(file.data));
    // Each refusal is followed by a wait and a question; the file goes on from what the PC holds.
    assert.deepEqual(uploads.calls.map((c) => c.kind), ['post', 'query', 'post', 'query', 'post', 'query', 'post']);
    assert.deepEqual(uploads.calls.filter((c) => c.kind === 'post').map((c) => c.offset), [0, 12000, 12000, 12000]);
    const notices = await page.evaluate(() => window.notices);
    assert.ok(notices.includes(retrying), JSON.stringify(notices));
    assert.ok(!notices.some((n) => n.includes('başlatılamadı')), JSON.stringify(notices));
  });

  test('an upload that makes no progress for a few minutes is given up with what to do; back in view it tries at once, and a tap goes on from what the PC holds', async (t) => {
    const file = makeFile('belge.txt', 2000, 40);
    let down = false;
    let posts = 0;
    // The first request is cut after 1000 bytes, the link comes back once, and then it is gone.
    const uploads = resumableUploads({ 'belge.txt': file.data }, (call) => {
      if (call.kind === 'query') return down ? 'abort' : null;
      posts += 1;
      if (posts === 1) return { keep: 1000 };
      if (posts === 2) {
        down = true;
        return 'abort';
      }
      return null;
    });
    const { page, log } = await scriptedPage(t, (rest, request) => {
      if (rest === 'state') return state({ results: uploads.results, complete: Object.keys(uploads.stored).length === 1 });
      if (rest === 'finish') return { json: { ok: true } };
      return uploads.answer(rest, request);
    }, { clock: true });
    const queries = () => uploads.calls.filter((c) => c.kind === 'query').length;
    await waitForText(page, '#heading', 'Dosya gönder');
    await page.setInputFiles('#pick', pickFiles([file]));
    await page.click('#send');
    await waitForText(page, '#notice', retrying);
    // Waits of 1 s (then the PC answers, and the next request is refused), 1, 2 and 4 s; then, with
    // 8 s to go, the page comes back into view and asks at once.
    for (const [wait, count] of [[1000, 1], [1000, 2], [2000, 3], [4000, 4]]) {
      await page.clock.fastForward(wait);
      await waitFor(() => queries() >= count, `query ${count}`);
    }
    await waitFor(() => posts === 2, 'the second request');
    await waitForText(page, '#selected .row p', 'Bağlantı bekleniyor… · %50 · 1.000 bayt / 2 KB');
    const asked = queries();
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await waitFor(() => queries() === asked + 1, 'a query at once', 1500);
    assert.equal(await page.locator('#send').isDisabled(), true);
    await page.clock.fastForward(giveUp);
    await waitForText(page, '#notice', gaveUp);
    assert.equal(await text(page, '#selected .row p'), 'Yarıda kesildi · 1.000 bayt / 2 KB');
    assert.equal(await page.locator('#send').isEnabled(), true);
    assert.equal(await page.locator('#pick').isEnabled(), true);
    assert.equal(await page.locator('#awake').isVisible(), false);
    await page.clock.fastForward(1000);
    await page.waitForResponse((r) => r.url().endsWith('/state'));
    assert.equal(await text(page, '#notice'), gaveUp);
    assert.equal(log.filter((e) => e.rest === 'finish').length, 0);

    down = false;
    await page.click('#send');
    await page.locator('#done').waitFor();
    assert.ok(uploads.stored['belge.txt'].equals(file.data));
    assert.deepEqual(uploads.calls.filter((c) => c.kind === 'post').map((c) => c.offset), [0, 1000, 1000]);
    assert.equal(uploads.calls.at(-2).kind, 'query');
  });

  test('two or more files offer one archive: one tap, every card follows it, each file confirmed once sent', async (t) => {
    const files = [offered('f1', 'bir.txt', 'a'.repeat(4096)), offered('f2', 'iki.txt', 'b'.repeat(2048)),
      offered('f3', 'üç.txt', 'c'.repeat(1024))].map((f) => ({ ...f, loaded: 0 }));
    let offeredFiles = files.slice(0, 1);
    const receipts = [];
    const { page, log } = await scriptedPage(t, (rest, request) => {
      if (rest === 'state') return state({ sending: true, files: offeredFiles, complete: files.every((f) => f.downloaded) });
      if (rest === 'received') {
        const file = files.find((f) => f.id === request.headers()['x-file-id']);
        receipts.push(file.id);
        if (!file.sent) return { status: 409, json: { error: 'Alındı onayı bekleniyor' } };
        file.downloaded = true;
        return { json: { ok: true } };
      }
      return rest === 'finish' ? { json: { ok: true } } : undefined;
    });
    const followed = () => page.evaluate(() => window.followed);
    const links = () => page.locator('#files .card a').allTextContents();
    await page.locator('#files .card').waitFor();
    // One file: no archive.
    assert.equal(await page.locator('#zipBox').isVisible(), false);
    offeredFiles = files;
    await page.locator('#zipBox').waitFor();
    assert.equal(await text(page, '#zip'), 'Tümünü tek ZIP olarak indir');
    assert.equal(await text(page, '#zipNote'), '3 dosya tek dosyada, 7 KB. iPhone’da Dosyalar uygulamasında ZIP’e dokununca açılır.');
    assert.equal(await page.locator('#zip').getAttribute('download'), '');

    const playing = await watchAwake(page);
    await page.tap('#zip');
    assert.deepEqual(await followed(), [prefix + 'files.zip']);
    assert.deepEqual(await links(), ['İndiriliyor…', 'İndiriliyor…', 'İndiriliyor…']);
    assert.equal(await text(page, '#zip'), 'ZIP indiriliyor…');
    assert.equal(await page.locator('#zip').getAttribute('aria-disabled'), 'true');
    assert.equal(await page.locator('#all').isDisabled(), true);
    assert.equal(await text(page, '#notice'), 'Dosyalar alınıyor…');
    await waitFor(playing, 'the wake video to play');
    // Nothing else starts while the archive runs, nor the archive twice.
    await page.locator('#files .card a').nth(1).dispatchEvent('click');
    await page.locator('#zip').dispatchEvent('click');
    assert.equal((await followed()).length, 1);

    // The archive goes out file after file: each card shows its own part.
    Object.assign(files[0], { loaded: 4096, sent: true });
    Object.assign(files[1], { loaded: 1024 });
    await waitFor(async () => (await links())[0] === '✓ Aktarıldı', 'the first receipt');
    await waitFor(async () => (await page.locator('#files .card p').nth(1).textContent()).startsWith('İndiriliyor · %50 · 1 KB / 2 KB'),
      'the second file\'s part');
    assert.equal(await text(page, '#zip'), 'ZIP indiriliyor…');
    Object.assign(files[1], { loaded: 2048, sent: true });
    Object.assign(files[2], { loaded: 1024, sent: true });
    await page.locator('#done').waitFor();
    assert.deepEqual(receipts.sort(), ['f1', 'f2', 'f3']);
    assert.equal(log.filter((e) => e.rest === 'finish').length, 1);
    assert.equal(await playing(), false);
  });

  test('a download that shows nothing new for 8 s waits, goes on when it moves again, and is given up after a few minutes; one that goes on later is confirmed', async (t) => {
    const files = [offered('f1', 'yedek ğ.zip', 'x'.repeat(10240))];
    const receipts = [];
    const { page, log } = await scriptedPage(t, (rest) => {
      if (rest === 'state') return state({ sending: true, files, complete: files[0].downloaded });
      if (rest === 'received') {
        receipts.push(Date.now());
        files[0].downloaded = true;
        return { json: { ok: true } };
      }
      return rest === 'finish' ? { json: { ok: true } } : undefined;
    }, { clock: true });
    const poll = () => page.waitForResponse((r) => r.url().endsWith('/state'));
    const failed = 'yedek ğ.zip dosyası indirilemedi: indirme onaylanmadı ya da yarıda kesildi. Yeniden deneyin.';
    const waits = 'yedek ğ.zip bekliyor: bağlantı kesilmiş olabilir. Tarayıcı indirmeyi sürdürünce kendiliğinden devam eder.';
    await page.locator('#files .card').waitFor();

    // No request ever reaches the program: the state never changes.
    await page.tap('#all');
    await page.clock.fastForward(6000);
    await poll();
    assert.equal(await text(page, '#notice'), 'Dosyalar alınıyor…');
    await page.clock.fastForward(3000);
    // Paused, not failed: the browser may still go on with it, and the card lets it be fetched anew.
    await waitForText(page, '#notice', waits);
    assert.equal(await text(page, '#files .card p'), 'Bağlantı bekleniyor… · %0 · 0 bayt / 10 KB');
    assert.equal(await text(page, '#files .card a'), 'Yeniden indir');
    assert.equal(await page.locator('#files .card a').getAttribute('aria-disabled'), null);
    assert.equal(await page.locator('#awake').isVisible(), true);
    await page.clock.fastForward(giveUp);
    await waitForText(page, '#notice', failed);
    assert.equal(await text(page, '#files .card p'), 'İndirilemedi · %0 · 0 bayt / 10 KB');
    assert.equal(await text(page, '#files .card a'), 'İndir');
    assert.equal(await text(page, '#all'), 'Sıradaki dosyayı indir · 1 dosya kaldı');
    assert.equal(await page.locator('#all').isEnabled(), true);
    assert.equal(await page.locator('#awake').isVisible(), false);
    // The error stays across polls.
    await page.clock.fastForward(1000);
    await poll();
    assert.equal(await text(page, '#notice'), failed);

    // Tried again: bytes go out, then nothing more.
    await page.tap('#all');
    assert.equal(await text(page, '#notice'), 'Dosyalar alınıyor…');
    files[0].loaded = 0;
    await page.clock.fastForward(1000);
    await poll();
    files[0].loaded = 4096;
    await page.clock.fastForward(1000);
    await poll();
    // Speed and time left from what went out over the last seconds; nothing new for five seconds,
    // no speed.
    assert.match(await text(page, '#files .card p'), /^İndiriliyor · %40 · 4 KB \/ 10 KB · [1-4] KB\/sn · yaklaşık [2-6] sn kaldı$/);
    for (let i = 0; i < 6; i++) {
      await page.clock.fastForward(1000);
      await poll();
    }
    assert.equal(await text(page, '#files .card p'), 'İndiriliyor · %40 · 4 KB / 10 KB');
    assert.equal(await text(page, '#notice'), 'Dosyalar alınıyor…');
    await page.clock.fastForward(3000);
    await waitForText(page, '#notice', waits);
    assert.equal(await text(page, '#files .card p'), 'Bağlantı bekleniyor… · %40 · 4 KB / 10 KB');
    // The browser resumes it: running again, and paused once more when it stops.
    files[0].loaded = 6144;
    await page.clock.fastForward(1000);
    await waitForText(page, '#notice', 'Dosyalar alınıyor…');
    assert.match(await text(page, '#files .card p'), /^İndiriliyor · %60 · 6 KB \/ 10 KB/);
    await page.clock.fastForward(31000);
    await waitForText(page, '#notice', waits);
    await page.clock.fastForward(giveUp);
    await waitForText(page, '#notice', failed);
    assert.equal(await text(page, '#files .card p'), 'İndirilemedi · %60 · 6 KB / 10 KB');
    assert.deepEqual(receipts, []);

    // The browser got it all after all: the page confirms it and finishes.
    Object.assign(files[0], { loaded: 10240, sent: true });
    await page.clock.fastForward(1000);
    await waitForText(page, '#files .card a', '✓ Aktarıldı');
    assert.notEqual(await text(page, '#notice'), failed);
    await page.clock.fastForward(1000);
    await page.locator('#done').waitFor();
    assert.equal(receipts.length, 1);
    assert.equal(log.filter((e) => e.rest === 'finish').length, 1);
  });

  test('a control brought into view stops above the notice line that stays at the bottom', async (t) => {
    const files = ['a', 'b', 'c', 'd', 'e'].map((id) => offered(id, id + '.mp4', 'x'.repeat(1000)));
    const { page } = await scriptedPage(t, (rest) => (rest === 'state' ? state({ sending: true, files }) : undefined));
    await waitFor(async () => (await page.locator('#files .card').count()) === files.length, 'the cards');
    const [link, notice] = await page.evaluate(() => {
      const last = document.querySelector('#files .card:last-child a');
      last.scrollIntoView({ block: 'end' });
      return [last.getBoundingClientRect().bottom, document.getElementById('notice').getBoundingClientRect().top];
    });
    assert.ok(link <= notice, `the link ends at ${link}, under the notice from ${notice}`);
  });

  test('a transfer waits for the link within 10 s of its last progress, while the PC is out of reach, and at once when the browser goes offline', async (t) => {
    const waitingLine = /^Bağlantı bekleniyor… · %40 · 4 KB \/ 10 KB$/;
    // A download: the PC answers while bytes go out, then no longer, as a link out of reach that
    // neither answers nor breaks.
    const files = [offered('f1', 'yedek.zip', 'x'.repeat(10240))];
    let reachable = true;
    const { page } = await scriptedPage(t, (rest) => {
      if (rest === 'state') return reachable ? state({ sending: true, files }) : 'hang';
      return rest === 'finish' ? { json: { ok: true } } : undefined;
    }, { clock: true });
    const card = () => text(page, '#files .card p');
    await page.locator('#files .card').waitFor();
    await page.tap('#all');
    files[0].loaded = 4096;
    await page.clock.fastForward(1000);
    await waitFor(async () => /^İndiriliyor · %40 /.test(await card()), 'the download to run');
    reachable = false;
    await page.clock.fastForward(7000);
    assert.match(await card(), /^İndiriliyor · %40 /);
    await page.clock.fastForward(2000);
    await waitFor(async () => waitingLine.test(await card()), 'the download to wait within 10 s');
    // Waiting for the link, not given up: the view stays that of the download.
    assert.match(await text(page, '#notice'), /^yedek\.zip bekliyor: /);
    assert.deepEqual(await accessibilityViolations(page), [], 'axe-core: a download waiting for the link');
    reachable = true;
    files[0].loaded = 6144;
    await page.clock.fastForward(1000);
    await waitFor(async () => /^İndiriliyor · %60 /.test(await card()), 'the download to run again');
    // Offline: at once, without a poll.
    await page.context().setOffline(true);
    await waitFor(async () => /^Bağlantı bekleniyor… · %60 /.test(await card()), 'the download to wait at once', 2000);
    await page.context().setOffline(false);

    // An upload that sends nothing shows as waiting after 10 s, before it counts as cut at 30 s.
    const file = makeFile('video.mp4', 10240, 3);
    const upload = await scriptedPage(t, (rest) => {
      if (rest === 'state') return state();
      return rest === 'upload' ? 'hang' : undefined;
    }, { clock: true });
    const row = () => text(upload.page, '#selected .row p');
    await waitForText(upload.page, '#heading', 'Dosya gönder');
    await upload.page.setInputFiles('#pick', pickFiles([file]));
    await upload.page.click('#send');
    await upload.page.clock.fastForward(8000);
    assert.equal(await row(), 'Sırada · %0 · 0 bayt / 10 KB');
    await upload.page.clock.fastForward(2500);
    await waitForText(upload.page, '#selected .row p', 'Bağlantı bekleniyor… · %0 · 0 bayt / 10 KB');
    assert.equal(await text(upload.page, '#notice'), '');
    assert.deepEqual(await accessibilityViolations(upload.page), [], 'axe-core: an upload waiting for the link');
  });

  test('a paused download or archive fetched again from byte 0 is given the time to cover what went out before it counts as still', async (t) => {
    const big = (id, name) => ({ ...offered(id, name, ''), bytes: 64 * MiB, loaded: 0 });
    const files = [big('f1', 'film.mp4'), big('f2', 'dizi.mp4')];
    const { page } = await scriptedPage(t, (rest) => {
      if (rest === 'state') return state({ sending: true, files });
      return rest === 'finish' ? { json: { ok: true } } : undefined;
    }, { clock: true });
    const poll = () => page.waitForResponse((r) => r.url().endsWith('/state'));
    const step = async (ms) => {
      await page.clock.fastForward(ms);
      await poll();
    };
    const card = () => text(page, '#files .card:first-child p');
    await page.locator('#files .card').first().waitFor();
    await page.tap('#files .card:first-child a');
    // 4 MiB a second, then cut at 16 MiB: paused 8 s later, offered again.
    for (const loaded of [4, 8, 12, 16]) {
      files[0].loaded = loaded * MiB;
      await step(1000);
    }
    await step(7000);
    assert.match(await card(), /^İndiriliyor · %25 /);
    await page.clock.fastForward(2000);
    await waitForText(page, '#files .card:first-child a', 'Yeniden indir');
    // Fetched again, it must cover 16 MiB at 4 MiB/s before the state moves: not still meanwhile.
    await page.tap('#files .card:first-child a');
    assert.deepEqual(await page.evaluate(() => window.followed.length), 2);
    await step(12000);
    assert.match(await card(), /^İndiriliyor · %0 /);
    assert.equal(await text(page, '#files .card:first-child a'), 'İndiriliyor…');
    // A fetch that never starts (as one that the browser fails at once) is offered again soon after.
    await page.clock.fastForward(4000);
    await waitForText(page, '#files .card:first-child a', 'Yeniden indir');
    assert.match(await card(), /^Bağlantı bekleniyor… · %0 /);

    // The archive: paused, it is offered again, and fetched again it too covers what went out.
    files[0].loaded = 0;
    const other = await scriptedPage(t, (rest) => (rest === 'state' ? state({ sending: true, files }) : undefined),
      { clock: true });
    const zipPage = other.page;
    const zipPoll = async (ms) => {
      await zipPage.clock.fastForward(ms);
      await zipPage.waitForResponse((r) => r.url().endsWith('/state'));
    };
    await zipPage.locator('#zipBox').waitFor();
    await zipPage.tap('#zip');
    for (const loaded of [4, 8, 12, 16]) {
      files[1].loaded = loaded * MiB;
      await zipPoll(1000);
    }
    await zipPoll(7000);
    assert.equal(await text(zipPage, '#zip'), 'ZIP indiriliyor…');
    await zipPage.clock.fastForward(2000);
    await waitForText(zipPage, '#zip', 'Yeniden indir');
    assert.equal(await zipPage.locator('#zip').getAttribute('aria-disabled'), null);
    assert.deepEqual(await zipPage.evaluate(() => window.followed.length), 1);
    await zipPage.tap('#zip');
    assert.deepEqual(await zipPage.evaluate(() => window.followed.length), 2);
    await zipPoll(12000);
    assert.equal(await text(zipPage, '#zip'), 'ZIP indiriliyor…');
    await zipPage.clock.fastForward(4000);
    await waitForText(zipPage, '#zip', 'Yeniden indir');
  });

  test('a file that went out before the page was loaded is confirmed without a tap', async (t) => {
    const files = [{ ...offered('f1', 'önceki.txt', 'abc'), sent: true }];
    const { page, log } = await scriptedPage(t, (rest) => {
      if (rest === 'state') return state({ sending: true, files, complete: files[0].downloaded });
      if (rest === 'received') {
        files[0].downloaded = true;
        return { json: { ok: true } };
      }
      return rest === 'finish' ? { json: { ok: true } } : undefined;
    });
    await page.locator('#done').waitFor();
    assert.deepEqual(await page.evaluate(() => window.followed), []);
    assert.equal(log.filter((e) => e.rest === 'received').length, 1);
  });

  test('a receipt refused four times waits 250, 500, 750 and 1000 ms, then the page says so and stops asking', async (t) => {
    const files = [offered('f1', 'rapor.txt', 'abc')];
    const { page, log } = await scriptedPage(t, (rest) => {
      if (rest === 'state') return state({ sending: true, files });
      if (rest === 'received') return { status: 409, json: { error: 'Alındı onayı bekleniyor' } };
      return undefined;
    });
    await page.locator('#files a').waitFor();
    await page.click('#files a');
    files[0].sent = true;
    const message = 'Dosya alındı ancak karşı cihaza onay ulaşmadı. Bağlantıyı kontrol edip yeniden deneyin.';
    await waitForText(page, '#notice', message);
    const shownAt = Date.now();
    const receipts = log.filter((e) => e.rest === 'received');
    assert.equal(receipts.length, 4);
    for (const receipt of receipts) {
      assert.equal(receipt.method, 'POST');
      assert.equal(receipt.headers['x-file-id'], 'f1');
    }
    for (const [n, wait] of [250, 500, 750].entries()) {
      const gap = receipts[n + 1].at - receipts[n].at;
      assert.ok(gap >= wait - 30 && gap < wait + 400, `wait ${n}: ${gap} ms instead of ${wait}`);
    }
    assert.ok(shownAt - receipts[3].at >= 970, `failure shown ${shownAt - receipts[3].at} ms after the last receipt`);
    assert.equal(await text(page, '#files .card p'), 'Onaylanmadı · %100 · 3 bayt / 3 bayt');
    // Until the user tries again.
    await page.waitForResponse((r) => r.url().endsWith('/state'));
    await page.waitForResponse((r) => r.url().endsWith('/state'));
    assert.equal(log.filter((e) => e.rest === 'received').length, 4);
    assert.equal(await text(page, '#notice'), message);
  });

  // These mostly wait, so they run side by side.
  describe('closure watch', { concurrency: true }, () => {
    for (const { name, probes, closedAfter } of [
      { name: 'two unreachable probes in a row, after 3000 ms', probes: ['down', 'refused', 'refused'], closedAfter: 3 },
      { name: 'a reachable probe starts the count again', probes: ['refused', 'up', 'down', 'refused'], closedAfter: 4 },
      { name: 'a probe without a reply is given up after 1800 ms', probes: ['hang', 'up', 'hang', 'refused'], closedAfter: 4 },
    ]) {
      test(name, async (t) => {
        let finishedAt = 0;
        const { page, log } = await scriptedPage(t, (rest) => {
          if (rest === 'finish') {
            finishedAt = Date.now();
            return { json: { ok: true } };
          }
          if (rest !== 'state') return undefined;
          if (!finishedAt) return state({ complete: true });
          const probe = probes[log.filter((e) => e.rest === 'state' && e.at >= finishedAt).length - 1] ?? 'up';
          if (probe === 'up') return state({ complete: true, finished: true });
          if (probe === 'down') return { status: 503, body: 'gone' };
          return probe === 'refused' ? 'abort' : 'hang';
        }, { fetchTimes: true });
        await page.locator('#done').waitFor();
        assert.equal(await page.locator('#work').isVisible(), false);
        assert.equal(await text(page, '#closeTitle'), 'Bağlantı kapanıyor…');
        await waitForText(page, '#closeTitle', 'Bağlantı kapandı', 15000);
        const closedAt = Date.now();
        assert.equal(await text(page, '#closeDetail'), 'Paylaşım bağlantısı sona erdi. Bu sayfayı kapatabilirsiniz.');
        assert.equal(await page.locator('#closeStatus').evaluate((node) => getComputedStyle(node).borderTopColor),
          'rgb(80, 226, 195)');
        assert.ok(closedAt - finishedAt >= 3000);
        // The watch ends at the first probe that is at least the second failure in a row and ends
        // 3000 ms or more after the watch began. On a busy machine the probes take longer, and
        // fewer of them can suffice than on an idle one.
        const times = await page.evaluate(() => window.fetchTimes);
        const began = times.find((entry) => entry.url.endsWith('/finish')).end;
        const made = times.filter((entry) => entry.url.endsWith('/state') && entry.start > began);
        let failures = 0;
        const expected = made.findIndex((entry, i) => {
          failures = probes[i] === 'up' ? 0 : failures + 1;
          return failures >= 2 && entry.end - began >= 3000;
        }) + 1;
        assert.ok(expected >= 2 && expected <= closedAfter, `closed after probe ${expected}`);
        const probesMade = () => log.filter((e) => e.rest === 'state' && e.at >= finishedAt).length;
        assert.equal(made.length, expected);
        assert.equal(probesMade(), expected);
        // The watch has ended: no more probes.
        await sleep(1500);
        assert.equal(probesMade(), expected);
      });
    }

    test('a link that keeps answering reads "Kapanış bekleniyor" after 20 s and is still watched', async (t) => {
      let finished = false;
      const { page, log } = await scriptedPage(t, (rest) => {
        if (rest === 'finish') {
          finished = true;
          return { json: { ok: true } };
        }
        return rest === 'state' ? state({ complete: true, finished }) : undefined;
      }, { clock: true });
      await page.locator('#done').waitFor();
      const probes = () => log.filter((e) => e.rest === 'state').length;
      const first = probes();
      await page.clock.fastForward(15000);
      await waitFor(() => probes() > first, 'a probe');
      assert.equal(await text(page, '#closeTitle'), 'Bağlantı kapanıyor…');
      await page.clock.fastForward(6000);
      await waitForText(page, '#closeTitle', 'Kapanış bekleniyor');
      assert.equal(await text(page, '#closeDetail'), 'Paylaşım bağlantısı hâlâ kontrol ediliyor. Bu sayfayı açık tutun.');
      const later = probes();
      await page.clock.fastForward(2000);
      await waitFor(() => probes() > later, 'another probe');
    });
  });

  // These mostly wait, so they run side by side.
  describe('upload failures', { concurrency: true }, () => {
    // `tries`: a refusal may pass (the PC may still count a cut request), so it is tried again a few
    // times, 15 s in all, before the page shows it; other failures are not.
    for (const { name, upload, result, shown, row, tries = 1 } of [
      { name: 'refused by the program', upload: { status: 409, json: { error: 'Aktarım başlatılamadı' } }, shown: 'Aktarım başlatılamadı',
        row: /^Aktarım tamamlanamadı$/, tries: 5 },
      { name: 'refused without a reason', upload: { status: 500, json: {} }, shown: 'Gönderilemedi', row: /^Aktarım tamamlanamadı$/ },
      { name: 'answered with something that is not JSON', upload: { status: 200, body: '<h1>hata</h1>' }, shown: 'Yanıt alınamadı',
        row: /^Aktarım tamamlanamadı$/ },
      { name: 'rejected after storing', result: 'rejected', shown: 'Dosya reddedildi', row: /^Aktarım tamamlanamadı$/ },
      { name: 'failed after storing', result: 'disk dolu', shown: 'Dosya kaydedilemedi', row: /^Aktarım tamamlanamadı$/ },
    ]) {
      test(`an upload ${name} shows "${shown}"`, async (t) => {
        let results = {};
        let posts = 0;
        const { page, log } = await scriptedPage(t, (rest) => {
          if (rest === 'state') return state({ results });
          if (rest.startsWith('upload/')) return { body: '', headers: { 'Upload-Offset': '0' } };
          if (rest !== 'upload') return undefined;
          posts += 1;
          if (upload) return upload;
          results = { u1: result };
          return { json: { bytes: 2000, id: 'u1' } };
        });
        await waitForText(page, '#heading', 'Dosya gönder');
        await page.setInputFiles('#pick', pickFiles([makeFile('belge.txt', 2000, 40)]));
        await page.click('#send');
        await waitForText(page, '#notice', shown, 30000);
        assert.equal(posts, tries);
        assert.match(await text(page, '#selected .row p'), row);
        assert.equal(await page.locator('#send').isEnabled(), true);
        assert.equal(await page.locator('#pick').isEnabled(), true);
        await page.waitForResponse((r) => r.url().endsWith('/state'));
        assert.equal(await text(page, '#notice'), shown);
        assert.equal(log.filter((e) => e.rest === 'finish').length, 0);
      });
    }
  });

  test('a retry keeps the batch, skips stored files and only waits again for uploaded ones', async (t) => {
    const results = {};
    const uploads = [];
    const { page, log } = await scriptedPage(t, (rest, request) => {
      if (rest === 'state') return state({ results, complete: Object.keys(results).length === 4 });
      if (rest === 'finish') return { json: { ok: true } };
      if (rest !== 'upload') return undefined;
      const headers = request.headers();
      const name = decodeURIComponent(headers['x-file-name']);
      uploads.push({ name, batch: headers['x-batch-id'], count: headers['x-batch-count'] });
      // "c" fails once; "a" is stored, but its result is set by the test.
      if (name === 'c.txt' && uploads.filter((u) => u.name === 'c.txt').length === 1) {
        return { status: 400, json: { error: 'Dosya tam alınamadı' } };
      }
      if (name !== 'a.txt') results[name] = 'accepted';
      return { json: { bytes: 10, id: name } };
    });
    await waitForText(page, '#heading', 'Dosya gönder');
    await page.setInputFiles('#pick', pickFiles(['a.txt', 'b.txt', 'c.txt', 'd.txt'].map((n, i) => makeFile(n, 10, 50 + i))));
    await page.click('#send');
    // "c" failed, so "d" is not started; the batch goes on until "a" has its result.
    await waitFor(() => uploads.length === 3, 'three uploads');
    await sleep(700);
    assert.deepEqual(uploads.map((u) => u.name).sort(), ['a.txt', 'b.txt', 'c.txt']);
    assert.equal(await text(page, '#notice'), 'Dosyalar kaydediliyor…');
    assert.equal(await page.locator('#send').isDisabled(), true);
    results['a.txt'] = 'rejected';
    // The most recent failure is the one shown.
    await waitForText(page, '#notice', 'Dosya reddedildi');
    const rows = await page.locator('#selected .row p').allTextContents();
    assert.deepEqual([rows[0], rows[1], rows[3]],
      ['Aktarım tamamlanamadı', '✓ Aktarıldı · 10 bayt', 'Sırada · %0 · 0 bayt / 10 bayt']);
    assert.equal(await page.locator('#send').isEnabled(), true);

    results['a.txt'] = 'accepted';
    await page.click('#send');
    await page.locator('#done').waitFor();
    assert.deepEqual(uploads.map((u) => u.name).sort(), ['a.txt', 'b.txt', 'c.txt', 'c.txt', 'd.txt']);
    const batch = uploads[0].batch;
    assert.match(batch, /^[0-9a-z]+-[0-9a-z]*$/);
    for (const u of uploads) {
      assert.equal(u.batch, batch);
      assert.equal(u.count, '4');
    }
    assert.equal(log.filter((e) => e.rest === 'finish').length, 1);
    // The state poll may finish the share before the batch has read the last result.
    await waitFor(async () => (await page.locator('#selected .row p').allTextContents())
      .every((row) => row === '✓ Aktarıldı · 10 bayt'), 'the rows of the sent files');
    assert.equal(await page.locator('#send').isDisabled(), true);
    assert.equal(await text(page, '#send'), 'Toplu gönder · 4 dosya');
  });

  test('a new pick gets a new batch identifier and a count of its own', async (t) => {
    const uploads = [];
    const { page } = await scriptedPage(t, (rest, request) => {
      if (rest === 'state') return state();
      if (rest !== 'upload') return undefined;
      uploads.push({ batch: request.headers()['x-batch-id'], count: request.headers()['x-batch-count'] });
      return { status: 400, json: { error: 'Dosya tam alınamadı' } };
    });
    await waitForText(page, '#heading', 'Dosya gönder');
    await page.setInputFiles('#pick', pickFiles([makeFile('tek.txt', 10, 60)]));
    await page.click('#send');
    await waitForText(page, '#notice', 'Dosya tam alınamadı');
    await page.click('#send');
    await waitFor(async () => uploads.length === 2 && (await page.locator('#pick').isEnabled()), 'the retry');
    await page.setInputFiles('#pick', pickFiles([makeFile('tek.txt', 10, 60), makeFile('iki.txt', 10, 61)]));
    assert.equal(await text(page, '#notice'), '');
    await page.click('#send');
    await waitFor(() => uploads.length >= 3, 'the new pick');
    assert.equal(uploads[1].batch, uploads[0].batch);
    assert.notEqual(uploads[2].batch, uploads[0].batch);
    assert.deepEqual(uploads.map((u) => u.count).slice(0, 3), ['1', '1', '2']);
  });
});
