// The transfer page in Chromium on an iPhone-sized screen, against the real program.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { devices } = require('playwright-core');
const { openShare, makeFile, writeFiles, readFolder, waitFor, temporaryFolder, launchChromium, measureLayout,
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
async function phoneOn(t, mode, files) {
  const share = await openShare(mode, files);
  t.after(() => share.close());
  const { defaultBrowserType, ...iphone } = devices['iPhone 13'];
  const context = await browser.newContext({ ...iphone, acceptDownloads: true });
  t.after(() => context.close());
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
  return { share, page };
}

const text = (page, selector) => page.locator(selector).textContent();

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
      'Sırada · %0 · 0 KB / 300 KB',
      'Sırada · %0 · 0 KB / 1.5 MB',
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
    const rows = ['✓ Aktarıldı · 300 KB', '✓ Aktarıldı · 1.5 MB', '✓ Aktarıldı · 70 KB'];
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

  test('send: two prepared files are downloaded, confirmed and saved one second apart', async (t) => {
    const files = [makeFile('Ödev notları.txt', 200 * 1024, 4), makeFile('klip.bin', 1200 * 1024, 5)];
    const { share, page } = await phoneOn(t, 'send', files);
    await page.goto(share.url);
    await page.locator('#heading', { hasText: 'Dosyalar hazır' }).waitFor();
    assert.equal(await text(page, '#intro'),
      'Toplu indir ile tüm dosyaları alın; isterseniz tek tek de indirebilirsiniz.');
    assert.equal(await page.locator('#upload').isVisible(), false);
    assert.equal(await page.locator('#bulk').isVisible(), true);
    assert.deepEqual(await page.locator('#files .card strong').allTextContents(), files.map((f) => f.name));
    assert.deepEqual(await page.locator('#files .card p').allTextContents(),
      ['Kaydedildi · %100 · 200 KB / 200 KB', 'Kaydedildi · %100 · 1.2 MB / 1.2 MB']);
    assert.deepEqual(await page.locator('#files .card a').allTextContents(), ['İndir', 'İndir']);
    assertPhoneLayout(await page.evaluate(measureLayout));

    const downloads = [];
    page.on('download', (download) => downloads.push({ download }));
    // When the page saves each file, by its own clock: download events reach the test late, and
    // not always by the same delay.
    await page.evaluate(() => {
      window.saves = [];
      const click = HTMLAnchorElement.prototype.click;
      HTMLAnchorElement.prototype.click = function () {
        if (this.download) window.saves.push(performance.now());
        return click.call(this);
      };
    });
    await page.click('#all');
    await page.locator('#done').waitFor({ timeout: 20000 });
    await waitFor(() => downloads.length === 2, 'two downloads');
    // Saves are spaced a second apart.
    const saves = await page.evaluate(() => window.saves);
    assert.equal(saves.length, 2);
    assert.ok(saves[1] - saves[0] >= 995, `saves ${saves[1] - saves[0]} ms apart`);
    const saved = {};
    const folder = temporaryFolderFor(t);
    for (const [i, { download }] of downloads.entries()) {
      const target = path.join(folder, `saved-${i}`);
      await download.saveAs(target);
      saved[download.suggestedFilename()] = fs.readFileSync(target);
    }
    assert.deepEqual(Object.keys(saved).sort(), files.map((f) => f.name).sort());
    for (const file of files) assert.ok(saved[file.name].equals(file.data), `${file.name} differs`);

    const status = await share.status();
    assert.deepEqual(status.files.map((f) => f.downloaded), [true, true]);
    assert.equal(status.finished, true);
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
      await page.locator('#notice', { hasText: 'Bağlantı kesildi. Yeniden deneyin.' }).waitFor();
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
