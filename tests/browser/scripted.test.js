// The transfer page's own rules in Chromium, against a scripted share: the test answers every
// request of the page itself, so that refusals, network failures and timing can be set up exactly.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { devices } = require('playwright-core');
const { pagePath } = require('./page');
const { launchChromium, makeFile, writeFiles, waitFor, sleep, temporaryFolder } = require('./harness');

const origin = 'http://192.168.137.1:50123';
const prefix = '/5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d/';
const policy = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' blob: data:; media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'";
const logo = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=',
  'base64');
const MiB = 1048576;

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
  return { id, name, bytes: data.length, loaded: data.length, speed: 0, status: 'Kaydedildi', downloaded: false };
}

// Opens the page on a phone-sized screen. `answer(rest, request)` gives the reply to every request
// but the page and its logo: { status, json } or { status, body }, 'abort' for a refused
// connection, 'hang' for no reply at all, or nothing for the plain 404. Every request is logged
// with the moment it arrived.
async function scriptedPage(t, answer, { clock = false, fetchTimes = false } = {}) {
  const { defaultBrowserType, ...iphone } = devices['iPhone 13'];
  const context = await browser.newContext({ ...iphone, acceptDownloads: true });
  t.after(() => context.close());
  const log = [];
  await context.route(origin + '/**', async (route) => {
    const request = route.request();
    const rest = new URL(request.url()).pathname.slice(prefix.length);
    log.push({ rest, method: request.method(), headers: request.headers(), at: Date.now() });
    if (rest === '') {
      return route.fulfill({ status: 200, body: fs.readFileSync(pagePath),
        headers: { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': policy } });
    }
    if (rest === 'logo.png') return route.fulfill({ status: 200, contentType: 'image/png', body: logo });
    const action = await answer(rest, request);
    if (action === 'abort') return route.abort('connectionrefused');
    if (action === 'hang') return undefined;
    if (!action) return route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: '404 page not found\n' });
    if ('json' in action) {
      return route.fulfill({ status: action.status ?? 200, contentType: 'application/json; charset=utf-8',
        body: JSON.stringify(action.json) + '\n' });
    }
    return route.fulfill({ status: action.status ?? 200, body: action.body });
  });
  // Every text that the notice line shows, in order, from the first one on.
  await context.addInitScript(() => {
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

describe('Chromium, scripted share', () => {
  test('the download view follows the state: bulk button, large-transfer warning, cards rebuilt on change', async (t) => {
    let current = state({ sending: true });
    const { page } = await scriptedPage(t, (rest) => (rest === 'state' ? current : undefined));
    await waitForText(page, '#heading', 'Dosyalar hazır');
    assert.equal(await page.locator('#bulk').isVisible(), false);
    assert.equal(await page.locator('#upload').isVisible(), false);

    const polls = async (n) => {
      for (let i = 0; i < n; i++) await page.waitForResponse((r) => r.url().endsWith('/state'));
    };
    const big = { id: 'b', name: 'büyük.mov', bytes: 100 * MiB - 1, loaded: 0, speed: 0, status: 'Kaydedildi', downloaded: false };
    current = state({ sending: true, files: [big] });
    await page.locator('#files .card').waitFor();
    assert.equal(await page.locator('#bulk').isVisible(), true);
    assert.equal(await page.locator('#warning').isVisible(), false);
    // Same list: the card stays the same element.
    await page.locator('#files .card').evaluate((card) => { card.dataset.kept = 'yes'; });
    await polls(2);
    assert.equal(await page.locator('#files .card').getAttribute('data-kept'), 'yes');

    current = state({ sending: true, files: [{ ...big, bytes: 100 * MiB, loaded: 50 * MiB, speed: 5 * MiB, status: 'İndiriliyor' }] });
    await waitForText(page, '#files .card p', 'İndiriliyor · %50 · 50.0 MB / 100.0 MB · 5.0 MB/sn · yaklaşık 10 sn kaldı');
    assert.equal(await page.locator('#files .card').getAttribute('data-kept'), null);
    assert.equal(await page.locator('#warning').isVisible(), true);
    assert.equal(await page.locator('#files progress').evaluate((bar) => [bar.max, bar.value].join()),
      `${100 * MiB},${50 * MiB}`);
    assert.equal(await page.locator('#files a').getAttribute('href'), prefix + 'file/b');
    assert.equal(await page.locator('#files a').getAttribute('download'), 'büyük.mov');

    // A record without sizes counts them as 0.
    current = state({ sending: true, files: [{ id: 'z', name: 'boş', status: 'Kaydedildi', downloaded: true }] });
    await waitForText(page, '#files .card p', 'Kaydedildi · %0 · 0 KB / 0 KB');
    assert.equal(await page.locator('#files progress').evaluate((bar) => bar.max), 1);
    assert.equal(await text(page, '#files a'), '✓ Aktarıldı');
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

  test('a saved file\'s blob address is released 120 s after the save', async (t) => {
    const files = [offered('f1', 'kayıt.txt', 'abc')];
    const { page, downloads } = await scriptedPage(t, (rest) => {
      if (rest === 'state') return state({ sending: true, files });
      if (rest === 'file/f1') return { body: Buffer.from('abc') };
      if (rest === 'received') return { json: { ok: true } };
      return undefined;
    }, { clock: true });
    await page.evaluate(() => {
      window.released = [];
      const release = URL.revokeObjectURL;
      URL.revokeObjectURL = (address) => {
        window.released.push(address);
        release(address);
      };
    });
    await page.locator('#files a').waitFor();
    await page.click('#files a');
    await waitFor(() => downloads.length === 1, 'the save');
    assert.match(downloads[0].url(), /^blob:/);
    await page.clock.fastForward(118000);
    assert.deepEqual(await page.evaluate(() => window.released), []);
    await page.clock.fastForward(3000);
    await waitFor(async () => (await page.evaluate(() => window.released)).length === 1, 'the release');
    assert.deepEqual(await page.evaluate(() => window.released), [downloads[0].url()]);
  });

  test('connecting: a failing state poll asks for a new share, a working one shows the program\'s message', async (t) => {
    let up = false;
    const { page } = await scriptedPage(t, (rest) => {
      if (rest !== 'state') return undefined;
      return up ? state() : { status: 503, body: 'yok' };
    });
    await waitForText(page, '#notice', 'Bağlantı kesildi. Karşı cihazdan yeniden paylaşım başlatın.');
    assert.equal(await text(page, '#heading'), 'Bağlanıyor…');
    assert.equal(await text(page, '#intro'), 'Uygulama kurmanız gerekmez.');
    up = true;
    await waitForText(page, '#notice', 'Dosyalar doğrudan bilgisayara aktarılır');
    assert.equal(await text(page, '#heading'), 'Dosya gönder');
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

  for (const { name, failure, shown } of [
    { name: 'refused', failure: { status: 503, body: 'yok' }, shown: 'Bağlantı kurulamadı' },
    { name: 'cut off by the network', failure: 'abort', shown: 'Dosya alındı; sonuç onayı bağlantı nedeniyle tamamlanamadı.' },
  ]) {
    test(`the state fetch after the last save ${name}: "${shown}"`, async (t) => {
      const files = [offered('f1', 'son.txt', 'abc')];
      let broken = false;
      const { page, downloads } = await scriptedPage(t, (rest) => {
        if (rest === 'state') return broken ? failure : state({ sending: true, files });
        if (rest === 'file/f1') return { body: Buffer.from('abc') };
        if (rest === 'received') {
          broken = true;
          return { json: { ok: true } };
        }
        return undefined;
      });
      await page.locator('#all').waitFor();
      await page.click('#all');
      await waitFor(async () => (await page.evaluate(() => window.notices)).includes(shown), `"${shown}"`);
      const notices = await page.evaluate(() => window.notices);
      assert.deepEqual(notices.slice(notices.indexOf('Dosyalar alınıyor…'), notices.indexOf(shown) + 1),
        ['Dosyalar alınıyor…', 'Tarayıcınızın indirilenler listesini kontrol edin.', shown]);
      assert.equal(downloads.length, 1);
    });
  }

  for (const { name, failure, shown } of [
    { name: 'refused', failure: { status: 500, json: { error: 'Dosya açılamadı' } }, shown: 'Dosya alınamadı' },
    { name: 'cut off by the network', failure: 'abort', shown: 'Dosya alınırken bağlantı kesildi. Yeniden deneyin.' },
  ]) {
    test(`a download ${name}: its pair partner is still confirmed and saved, later pairs wait for a retry`, async (t) => {
      const contents = { f1: 'bir', f2: 'iki', f3: 'üç' };
      const files = [offered('f1', 'birinci.txt', 'bir'), offered('f2', 'ikinci.txt', 'iki'), offered('f3', 'üçüncü.txt', 'üç')];
      let failing = true;
      const { page, log, downloads } = await scriptedPage(t, (rest, request) => {
        if (rest === 'state') return state({ sending: true, files, complete: files.every((f) => f.downloaded) });
        if (rest.startsWith('file/')) {
          const id = rest.slice(5);
          if (id === 'f1' && failing) return failure;
          return { body: Buffer.from(contents[id]) };
        }
        if (rest === 'received') {
          files.find((f) => f.id === request.headers()['x-file-id']).downloaded = true;
          return { json: { ok: true } };
        }
        if (rest === 'finish') return { json: { ok: true } };
        return undefined;
      });
      await page.locator('#all').waitFor();
      await page.click('#all');
      await waitForText(page, '#notice', shown);
      assert.equal(downloads.length, 1);
      assert.equal(downloads[0].suggestedFilename(), 'ikinci.txt');
      assert.equal(await savedText(downloads[0]), 'iki');
      const requested = () => log.filter((e) => e.rest.startsWith('file/') || e.rest === 'received')
        .map((e) => e.rest === 'received' ? 'received ' + e.headers['x-file-id'] : e.rest);
      assert.deepEqual(requested().sort(), ['file/f1', 'file/f2', 'received f2']);
      assert.equal(await page.locator('#all').isEnabled(), true);

      // The confirmed file's link is disabled and does nothing; the error outlives the polls.
      await waitForText(page, '#files .card:nth-child(2) a', '✓ Aktarıldı');
      await page.locator('#files .card:nth-child(2) a').dispatchEvent('click');
      await page.waitForResponse((r) => r.url().endsWith('/state'));
      assert.equal(requested().length, 3);
      assert.equal(await text(page, '#notice'), shown);

      // A retry takes the files not yet downloaded, and the share is finished.
      failing = false;
      await page.click('#all');
      await page.locator('#done').waitFor();
      assert.deepEqual(requested().slice(3).sort(), ['file/f1', 'file/f3', 'received f1', 'received f3']);
      assert.deepEqual(downloads.map((d) => d.suggestedFilename()).sort(), ['birinci.txt', 'ikinci.txt', 'üçüncü.txt']);
      assert.equal(log.filter((e) => e.rest === 'finish').length, 1);
    });
  }

  test('a receipt refused four times waits 250, 500, 750 and 1000 ms, and the file is not saved', async (t) => {
    const files = [offered('f1', 'rapor.txt', 'abc')];
    const { page, log, downloads } = await scriptedPage(t, (rest) => {
      if (rest === 'state') return state({ sending: true, files });
      if (rest === 'file/f1') return { body: Buffer.from('abc') };
      if (rest === 'received') return { status: 409, json: { error: 'Alındı onayı bekleniyor' } };
      return undefined;
    });
    await page.locator('#files a').waitFor();
    await page.click('#files a');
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
    assert.equal(downloads.length, 0);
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
    for (const { name, upload, result, shown, row } of [
      { name: 'refused by the program', upload: { status: 409, json: { error: 'Aktarım başlatılamadı' } }, shown: 'Aktarım başlatılamadı' },
      { name: 'refused without a reason', upload: { status: 500, json: {} }, shown: 'Gönderilemedi' },
      { name: 'answered with something that is not JSON', upload: { status: 200, body: '<h1>hata</h1>' }, shown: 'Yanıt alınamadı' },
      { name: 'cut off by the network', upload: 'abort', shown: 'Bağlantı kesildi. Yeniden deneyin.' },
      { name: 'rejected after storing', result: 'rejected', shown: 'Dosya reddedildi', row: 'Aktarım tamamlanamadı' },
      { name: 'failed after storing', result: 'disk dolu', shown: 'Dosya kaydedilemedi', row: 'Aktarım tamamlanamadı' },
    ]) {
      test(`an upload ${name} shows "${shown}"`, async (t) => {
        let results = {};
        const { page, log } = await scriptedPage(t, (rest) => {
          if (rest === 'state') return state({ results });
          if (rest !== 'upload') return undefined;
          if (upload) return upload;
          results = { u1: result };
          return { json: { bytes: 2000, id: 'u1' } };
        });
        await waitForText(page, '#heading', 'Dosya gönder');
        await page.setInputFiles('#pick', pickFiles([makeFile('belge.txt', 2000, 40)]));
        await page.click('#send');
        await waitForText(page, '#notice', shown);
        if (row) assert.equal(await text(page, '#selected .row p'), row);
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
      ['Aktarım tamamlanamadı', '✓ Aktarıldı · 0 KB', 'Sırada · %0 · 0 KB / 0 KB']);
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
      .every((row) => row === '✓ Aktarıldı · 0 KB'), 'the rows of the sent files');
    assert.equal(await page.locator('#send').isDisabled(), true);
    assert.equal(await text(page, '#send'), 'Toplu gönder · 4 dosya');
  });

  test('a new pick gets a new batch identifier and a count of its own', async (t) => {
    const uploads = [];
    const { page } = await scriptedPage(t, (rest, request) => {
      if (rest === 'state') return state();
      if (rest !== 'upload') return undefined;
      uploads.push({ batch: request.headers()['x-batch-id'], count: request.headers()['x-batch-count'] });
      return 'abort';
    });
    await waitForText(page, '#heading', 'Dosya gönder');
    await page.setInputFiles('#pick', pickFiles([makeFile('tek.txt', 10, 60)]));
    await page.click('#send');
    await waitForText(page, '#notice', 'Bağlantı kesildi. Yeniden deneyin.');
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
