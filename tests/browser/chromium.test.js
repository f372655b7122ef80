// The transfer page in Chromium on an iPhone-sized screen, against the real program.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { devices } = require('playwright-core');
const { cutDownload, openShare, makeFile, writeFiles, readFolder, waitFor, temporaryFolder, launchChromium, measureLayout,
  assertPhoneLayout } = require('./harness');

let browser;
let scratch;

before(async () => {
  scratch = temporaryFolder('movinara-chromium-');
  browser = await launchChromium(scratch);
});

after(async () => {
  await browser?.close();
  fs.rmSync(scratch, { recursive: true, force: true });
});

// A phone-sized page on a share of its own; both end with the test.
async function phoneOn(t, mode, files, options) {
  const share = await openShare(mode, files);
  t.after(() => share.close());
  return { share, page: await phonePage(t, options) };
}

// A phone-sized page that ends with the test. With `clock`, the page's performance.now() can be
// moved ahead by window.skipAhead(ms); without `acceptDownloads`, the browser refuses to save
// downloads, as a user who declines them.
async function phonePage(t, { clock = false, acceptDownloads = true } = {}) {
  const { defaultBrowserType, ...iphone } = devices['iPhone 13'];
  const context = await browser.newContext({ ...iphone, acceptDownloads });
  t.after(() => context.close());
  if (clock) await context.addInitScript(skippingClock);
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  // Uncaught errors and anything the content security policy refused. (Failed loads are expected:
  // the browser asks for /favicon.ico outside the share's path, and the closure watch meets a
  // refused connection.)
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) pageErrors.push(message.text());
  });
  t.after(() => assert.deepEqual(pageErrors, [], 'errors in the page'));
  return page;
}

const text = (page, selector) => page.locator(selector).textContent();
const cutUpload = 'Bağlantı kesildi. Toplu gönder’e yeniden dokunun; aktarım kaldığı dosyadan sürer.';
const closed = 'Bilgisayar paylaşımı kapattı ya da bağlantı koptu. Yeni aktarım için bilgisayarda yeniden paylaşım başlatın.';

// A clock for the page that a test can move ahead, so that limits of many seconds pass at once.
function skippingClock() {
  const now = performance.now.bind(performance);
  let ahead = 0;
  performance.now = () => now() + ahead;
  window.skipAhead = (ms) => {
    ahead += ms;
  };
}

describe('Chromium, iPhone-sized', () => {
  test('receive: a batch of three files lands byte for byte in the receive folder', async (t) => {
    const { share, page } = await phoneOn(t, 'receive');
    const files = [
      makeFile('rapor 2026.pdf', 300 * 1024, 1),
      makeFile('Çiçekler ve ağaçlar — İstanbul.txt', 1536 * 1024 + 7, 2),
      makeFile('foto (1).jpg', 70 * 1024, 3),
    ];
    const uploads = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/upload')) uploads.push(request.headers());
    });

    await page.goto(share.url);
    await page.locator('#heading', { hasText: 'Dosya gönder' }).waitFor();
    assert.equal(await text(page, '#intro'), 'Dosyalarınızı seçip gönderin. Karşı cihaza otomatik kaydedilir.');
    assert.equal(await text(page, '#notice'), 'Dosyalar doğrudan bilgisayara aktarılır');
    assert.equal(await page.locator('#bulk').isVisible(), false);
    assert.equal(await page.locator('#send').isDisabled(), true);
    assert.equal(await page.locator('img').evaluate((img) => img.complete && img.naturalWidth), 128);

    await page.setInputFiles('#pick', writeFiles(temporaryFolderFor(t), files));
    assert.equal(await text(page, '#send'), 'Toplu gönder · 3 dosya');
    assert.deepEqual(await page.locator('#selected .row p').allTextContents(), [
      'Sırada · %0 · 0 KB / 0,3 MB',
      'Sırada · %0 · 0 KB / 1,5 MB',
      'Sırada · %0 · 0 KB / 70 KB',
    ]);
    assert.equal(await page.locator('#selected progress').nth(1).getAttribute('aria-label'),
      'Çiçekler ve ağaçlar — İstanbul.txt aktarım ilerlemesi');
    assertPhoneLayout(await page.evaluate(measureLayout));

    await page.click('#send');
    await page.locator('#done').waitFor({ timeout: 20000 });
    assert.equal(await page.locator('#work').isVisible(), false);
    // The state poll may finish the share before the batch has read the last result; the rows
    // still reach their final text.
    const rows = ['✓ Aktarıldı · 0,3 MB', '✓ Aktarıldı · 1,5 MB', '✓ Aktarıldı · 70 KB'];
    await waitFor(async () => JSON.stringify(await page.locator('#selected .row p').allTextContents()) ===
      JSON.stringify(rows), 'the rows of the sent files');

    const received = readFolder(share.receiveFolder);
    assert.deepEqual(Object.keys(received).sort(), files.map((f) => f.name).sort());
    for (const file of files) assert.ok(received[file.name].equals(file.data), `${file.name} differs`);

    assert.equal(uploads.length, 3);
    const batch = uploads[0]['x-batch-id'];
    assert.match(batch, /^[0-9a-z]+-[0-9a-z]*$/);
    for (const headers of uploads) {
      assert.equal(headers['x-batch-id'], batch);
      assert.equal(headers['x-batch-count'], '3');
      assert.equal(headers['content-type'], 'application/octet-stream');
    }
    assert.deepEqual(uploads.map((h) => decodeURIComponent(h['x-file-name'])).sort(), files.map((f) => f.name).sort());

    // The program stops the share a few seconds after "finish". Closing the listener leaves the
    // page's kept-alive connection answering; on a phone the temporary network ends with the share.
    // Here the program's end stands in for that.
    assert.equal(await text(page, '#closeTitle'), 'Bağlantı kapanıyor…');
    await waitFor(async () => (await share.status()).status === 'Tamamlandı · geçici bağlantı kapandı',
      'the share to stop');
    await share.end();
    await page.locator('#closeTitle', { hasText: 'Bağlantı kapandı' }).waitFor({ timeout: 10000 });
    assert.equal(await text(page, '#closeDetail'), 'Paylaşım bağlantısı sona erdi. Bu sayfayı kapatabilirsiniz.');
    assert.equal(await page.locator('#closeStatus').evaluate((node) => getComputedStyle(node).borderTopColor),
      'rgb(80, 226, 195)');
  });

  test('send: each tap saves one file through the download manager, and the page confirms it once it went out', async (t) => {
    const files = [makeFile('Ödev notları ğüşı.txt', 200 * 1024, 4), makeFile('klip "1".bin', 1200 * 1024, 5)];
    const { share, page } = await phoneOn(t, 'send', files);
    const receipts = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/received')) receipts.push(request.headers()['x-file-id']);
    });
    await page.goto(share.url);
    await page.locator('#heading', { hasText: 'Dosyalar hazır' }).waitFor();
    assert.equal(await text(page, '#intro'),
      'Toplu indir ile tüm dosyaları alın; isterseniz tek tek de indirebilirsiniz.');
    assert.equal(await page.locator('#upload').isVisible(), false);
    assert.equal(await page.locator('#bulk').isVisible(), true);
    // The program keeps the second name as it can store it.
    const names = ['Ödev notları ğüşı.txt', 'klip _1_.bin'];
    assert.deepEqual(await page.locator('#files .card strong').allTextContents(), names);
    // Nothing has reached this phone yet.
    await waitFor(async () => (await page.locator('#files .card p').allTextContents()).join('|') ===
      'Hazır · %0 · 0 KB / 0,2 MB|Hazır · %0 · 0 KB / 1,2 MB', 'the file lines');
    assert.equal(await text(page, '#notice'), 'Dosyalar doğrudan bu cihaza indirilir.');
    assert.deepEqual(await page.locator('#files .card a').allTextContents(), ['İndir', 'İndir']);
    assert.equal(await text(page, '#all'), 'Toplu indir');
    assertPhoneLayout(await page.evaluate(measureLayout));

    const folder = temporaryFolderFor(t);
    const saved = {};
    for (const [i, file] of files.entries()) {
      const [download] = await Promise.all([page.waitForEvent('download'), page.tap('#all')]);
      // The link itself, not bytes that the page holds, and the name that the program gives it.
      assert.match(download.url(), new RegExp(`/file/[0-9a-f]{16}$`));
      assert.equal(download.suggestedFilename(), names[i]);
      const target = path.join(folder, `saved-${i}`);
      await download.saveAs(target);
      saved[names[i]] = fs.readFileSync(target);
      assert.ok(saved[names[i]].equals(file.data), `${names[i]} differs`);
      if (i === 0) {
        // Once the first went out and was confirmed, the button offers the next one.
        await page.locator('#all', { hasText: 'Sıradaki dosyayı indir · 1 dosya kaldı' }).waitFor();
        assert.equal(await page.locator('#all').evaluate((button) => button.classList.contains('next')), true);
        await page.locator('#files .card a', { hasText: '✓ Aktarıldı' }).waitFor();
        assert.equal(await text(page, '#files .card p >> nth=0'), 'İndirildi · %100 · 0,2 MB / 0,2 MB');
        assert.equal(await text(page, '#notice'), 'Dosya alındı. Sıradaki dosya için vurgulanan düğmeye dokunun.');
        assert.equal(receipts.length, 1);
      }
    }
    await page.locator('#done').waitFor({ timeout: 20000 });
    const status = await share.status();
    assert.deepEqual(status.files.map((f) => [f.downloaded, f.sent]), [[true, true], [true, true]]);
    assert.deepEqual(receipts.sort(), status.files.map((f) => f.id).sort());
    assert.equal(status.finished, true);
    assert.equal(new URL(page.url()).pathname, new URL(share.url).pathname);
  });

  test('send: a declined download gives no receipt; the page says so, and the file can be fetched again', async (t) => {
    // Larger than what the socket buffers take in before the browser gives up.
    const files = [makeFile('Yedek ğ.zip', 24 * 1048576, 6)];
    const { share, page } = await phoneOn(t, 'send', files, { clock: true, acceptDownloads: false });
    let receipts = 0;
    page.on('request', (request) => {
      if (request.url().endsWith('/received')) receipts += 1;
    });
    await page.goto(share.url);
    await page.locator('#all').waitFor();
    const [declined] = await Promise.all([page.waitForEvent('download'), page.tap('#all')]);
    assert.ok(await declined.failure());
    assert.equal(await text(page, '#files .card a'), 'İndiriliyor…');
    assert.equal(await text(page, '#notice'), 'Dosyalar alınıyor…');
    // The program has seen the download end short, and the page shows what went out.
    const { loaded, bytes: size } = await cutDownload(share);
    const line = (await import('../../web/transfer.js')).metrics(loaded, size, 0, 'İndiriliyor').split(' / ')[0];
    await waitFor(async () => (await text(page, '#files .card p')).startsWith(line + ' / '), 'the bytes that went out');
    await page.evaluate(() => window.skipAhead(31000));
    const shown = 'Yedek ğ.zip dosyası indirilemedi: indirme onaylanmadı ya da yarıda kesildi. Yeniden deneyin.';
    await page.locator('#notice', { hasText: shown }).waitFor();
    assert.match(await text(page, '#files .card p'), /^İndirilemedi · %\d+ · .* \/ 24,0 MB$/);
    assert.equal(await text(page, '#files .card a'), 'İndir');
    assert.equal(await page.locator('#all').isEnabled(), true);
    assert.equal(receipts, 0);
    assert.deepEqual((await share.status()).files.map((f) => [f.sent, f.downloaded]), [[false, false]]);

    // Another page that saves downloads gets the file and confirms it.
    const phone = await phonePage(t);
    await phone.goto(share.url);
    await phone.locator('#all').waitFor();
    const [download] = await Promise.all([phone.waitForEvent('download'), phone.tap('#all')]);
    const target = path.join(temporaryFolderFor(t), 'saved');
    await download.saveAs(target);
    assert.ok(fs.readFileSync(target).equals(files[0].data));
    await phone.locator('#done').waitFor({ timeout: 20000 });
    assert.deepEqual((await share.status()).files.map((f) => [f.sent, f.downloaded]), [[true, true]]);
  });

  for (const { retry, shown } of [
    { retry: 'the same pick', shown: null },
    { retry: 'a new pick of the missing file', shown: 'Aktarım başlatılamadı' },
  ]) {
    test(`a batch cut off halfway, sent again as ${retry}`, async (t) => {
      const { share, page } = await phoneOn(t, 'receive');
      const files = [makeFile('ilk.txt', 40 * 1024, 8), makeFile('ikinci parça.txt', 60 * 1024, 9)];
      const paths = writeFiles(temporaryFolderFor(t), files);
      // The network drops the second file's first upload before it reaches the program.
      let dropped = false;
      await page.route('**/upload', (route) => {
        const name = decodeURIComponent(route.request().headers()['x-file-name']);
        if (name === 'ikinci parça.txt' && !dropped) {
          dropped = true;
          return route.abort('connectionreset');
        }
        return route.continue();
      });
      await page.goto(share.url);
      await page.locator('#heading', { hasText: 'Dosya gönder' }).waitFor();
      await page.setInputFiles('#pick', paths);
      await page.click('#send');
      // The share is still open: sending again goes on from the file that was cut.
      await page.locator('#notice', { hasText: cutUpload }).waitFor();
      assert.match((await page.locator('#selected .row p').allTextContents())[1], /^Yarıda kesildi · \d+ KB \/ 60 KB$/);
      await page.waitForResponse((r) => r.url().endsWith('/state'));
      assert.equal(await text(page, '#notice'), cutUpload);
      assert.deepEqual(Object.keys(readFolder(share.receiveFolder)), ['ilk.txt']);

      if (shown) await page.setInputFiles('#pick', paths.slice(1));
      await page.click('#send');
      if (shown) {
        // The program holds the share to the first batch.
        await page.locator('#notice', { hasText: shown }).waitFor();
        assert.deepEqual(Object.keys(readFolder(share.receiveFolder)), ['ilk.txt']);
        return;
      }
      await page.locator('#done').waitFor();
      const received = readFolder(share.receiveFolder);
      assert.deepEqual(Object.keys(received).sort(), files.map((f) => f.name).sort());
      for (const file of files) assert.ok(received[file.name].equals(file.data), `${file.name} differs`);
    });
  }

  test('the PC stops the share: the page says so and nothing can be sent', async (t) => {
    const { share, page } = await phoneOn(t, 'receive');
    await page.goto(share.url);
    await page.locator('#heading', { hasText: 'Dosya gönder' }).waitFor();
    await page.setInputFiles('#pick', writeFiles(temporaryFolderFor(t), [makeFile('geç kalan.txt', 5000, 30)]));
    assert.equal(await page.locator('#send').isEnabled(), true);
    await share.post('stop', '');
    await page.locator('#notice', { hasText: closed }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator('#send').isDisabled(), true);
    assert.equal(await page.locator('#pick').isDisabled(), true);
  });

  test('a pick with an empty file, and a pick of 21 files, upload nothing', async (t) => {
    const { share, page } = await phoneOn(t, 'receive');
    let uploads = 0;
    page.on('request', (request) => {
      if (request.url().endsWith('/upload')) uploads += 1;
    });
    const folder = temporaryFolderFor(t);
    await page.goto(share.url);
    await page.locator('#heading', { hasText: 'Dosya gönder' }).waitFor();

    await page.setInputFiles('#pick', writeFiles(folder, [makeFile('dolu.txt', 10, 6), makeFile('boş dosya.txt', 0, 7)]));
    assert.equal(await page.locator('#selectionError').isVisible(), true);
    assert.equal(await text(page, '#selectionError'),
      'boş dosya.txt dosyası boş, gönderilemez. İçeriği olan dosyalar seçin.');
    assert.equal(await page.locator('#send').isDisabled(), true);

    const many = Array.from({ length: 21 }, (_, i) => makeFile(`parça ${i + 1}.txt`, 1000 + i, 10 + i));
    await page.setInputFiles('#pick', writeFiles(folder, many));
    assert.equal(await page.locator('#selectionError').isVisible(), false);
    assert.equal(await text(page, '#send'), 'Toplu gönder · 21 dosya');
    await page.click('#send');
    await page.locator('#notice', { hasText: 'En fazla 20 dosya seçin' }).waitFor();
    // The error outlives the next state polls, and the pick can be sent again.
    await page.waitForResponse((r) => r.url().endsWith('/state'));
    await page.waitForResponse((r) => r.url().endsWith('/state'));
    assert.equal(await text(page, '#notice'), 'En fazla 20 dosya seçin');
    assert.equal(await page.locator('#send').isEnabled(), true);
    assert.equal(uploads, 0);
    assert.deepEqual(readFolder(share.receiveFolder), {});
  });
});

function temporaryFolderFor(t) {
  const folder = fs.mkdtempSync(path.join(scratch, 'files-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}
