// The pages in Firefox (Gecko, Debian's firefox-esr) through WebDriver BiDi with puppeteer-core,
// against the real program: the transfer page at a phone's size, and the control page's send flow
// with its QR codes read back by zbarimg. Downloads are judged by what the user gets: the files in
// the browser's download folder and the receipts in the program's state.
'use strict';
const { describe, test, before, beforeEach, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { cutDownload, launchFirefox, startProgram, openShare, shareRelay, makeFile, writeFiles, readFolder, waitFor,
  temporaryFolder, measureLayout, assertPhoneLayout } = require('./harness');
const { readQr } = require('./qr');

let browser;
let scratch;
let downloads;

before(async () => {
  scratch = temporaryFolder('movinara-firefox-');
  downloads = path.join(scratch, 'downloads');
  fs.mkdirSync(downloads);
  browser = await launchFirefox(scratch, downloads);
});

after(async () => {
  await browser?.close();
  fs.rmSync(scratch, { recursive: true, force: true });
});

const MiB = 1048576;
const text = (page, selector) => page.$eval(selector, (node) => node.textContent);
const shown = (page, selector) => page.$eval(selector, (node) => node.getClientRects().length > 0);
const enabled = (page, selector) => page.$eval(selector, (node) => !node.disabled);
const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));

async function waitForText(page, selector, expected, timeout = 15000) {
  await waitFor(async () => (await text(page, selector)) === expected, `${selector} to read "${expected}"`, timeout);
}

function folderFor(t) {
  const folder = fs.mkdtempSync(path.join(scratch, 'files-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// Each test starts with an empty download folder.
beforeEach(() => {
  for (const name of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, name), { recursive: true, force: true });
});

// A page in a browser context of its own; it ends with the test. Uncaught errors of the page fail
// the test.
async function pageOf(t, width, height) {
  const context = await browser.createBrowserContext();
  t.after(() => context.close());
  const page = await context.newPage();
  // Puppeteer sends a screen orientation with the viewport, which Firefox ESR 140 does not know; it
  // sets the viewport all the same.
  await page.setViewport({ width, height }).catch((error) => {
    if (!/setScreenOrientationOverride/.test(error.message)) throw error;
  });
  await waitFor(async () => (await page.evaluate(() => innerWidth)) === width, 'the viewport');
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content.Security.Policy/i.test(message.text())) errors.push(message.text());
  });
  t.after(() => assert.deepEqual(errors, [], 'errors in the page'));
  return page;
}

// The transfer page of a share of its own at a phone's size, reached directly or through a relay
// that cuts or paces the requests that `relayed` names ({ cut, pace }: see shareRelay). The page's performance.now() can be
// moved ahead by window.skipAhead(ms), so that limits of many seconds pass at once.
async function phoneOn(t, mode, files = [], relayed = null) {
  const share = await openShare(mode, files);
  t.after(() => share.close());
  let url = share.url;
  if (relayed) {
    const relay = await shareRelay(share.url, relayed);
    t.after(() => relay.close());
    url = relay.url;
  }
  const page = await pageOf(t, 390, 844);
  await page.evaluateOnNewDocument(() => {
    const now = performance.now.bind(performance);
    let ahead = 0;
    performance.now = () => now() + ahead;
    window.skipAhead = (ms) => {
      ahead += ms;
    };
  });
  await page.goto(url);
  return { share, page };
}

// Taps "Toplu indir" once for each of `count` files: each tap starts one download, and the button
// offers the next one while fewer than two run.
async function downloadEach(page, count) {
  for (let i = 0; i < count; i++) {
    await waitFor(async () => (await enabled(page, '#all')) &&
      (i === 0 || (await text(page, '#all')).startsWith('Sıradaki dosyayı indir')), 'the download button', 30000);
    await page.click('#all');
  }
}

// Waits until the download folder holds every file intact. Firefox writes a download under a
// temporary name and gives it its own only when it is complete.
async function savedIntact(files, what = 'the downloaded files') {
  return waitFor(() => {
    const table = readFolder(downloads);
    return files.every((file) => table[file.name] && table[file.name].equals(file.data)) && table;
  }, what, 30000);
}

// A text that the page itself has for a failure, rather than one that the browser made up: the
// page's script holds it.
function assertPageText(shownText) {
  assert.ok(shownText, 'nothing is shown');
  const script = fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'transfer.js'), 'utf8');
  assert.ok(script.includes(shownText), `"${shownText}" is not one of the page's texts`);
}

// Expects a file's card or row (its text, from `read`) to tell within a few seconds that the
// transfer failed, and no longer to show it as complete; the page may redraw it on its next poll.
async function expectSaysFailed(read) {
  const failed = (line) => !/%100/.test(line) && /tamamlanamadı|alınamadı|ndirilemedi|kesildi|başarısız|yarıda/i.test(line);
  let line = '';
  await waitFor(async () => failed(line = await read()), 'the row to say that it failed', 3000).catch(() => {});
  assert.ok(failed(line), `the row reads "${line}"`);
}

describe('Firefox, phone-sized', () => {
  test('receive: a batch lands byte for byte in the receive folder, with its progress shown', async (t) => {
    // The large file goes at a phone's pace, so that its progress has time to be drawn, however
    // fast the machine.
    const { share, page } = await phoneOn(t, 'receive', [], { pace: (request) =>
      (Number(request.headers['content-length']) > 40 * MiB ? 24 * MiB : null) });
    const files = [
      makeFile('büyük kayıt.mov', 48 * MiB, 61),
      makeFile('Çiçekler — İstanbul.txt', 300 * 1024 + 5, 62),
      makeFile('not.txt', 1000, 63),
    ];
    await waitForText(page, '#heading', 'Dosya gönder');
    await (await page.$('#pick')).uploadFile(...writeFiles(folderFor(t), files));
    await waitForText(page, '#send', 'Toplu gönder · 3 dosya');
    assert.deepEqual(await texts(page, '#selected .row p'),
      ['Sırada · %0 · 0 KB / 48,0 MB', 'Sırada · %0 · 0 KB / 0,3 MB', 'Sırada · %0 · 0 KB / 1 KB']);
    assertPhoneLayout(await page.evaluate(measureLayout));

    // Every line and bar value of the large file's row while it goes.
    await page.evaluate(() => {
      const row = document.querySelector('#selected .row');
      const [bar, line] = [row.querySelector('progress'), row.querySelector('p')];
      window.drawn = [];
      new MutationObserver(() => window.drawn.push([bar.value, line.textContent]))
        .observe(row, { childList: true, characterData: true, subtree: true, attributes: true });
    });
    await page.click('#send');
    await waitFor(() => shown(page, '#done'), 'the done view', 60000);
    const rows = ['✓ Aktarıldı · 48,0 MB', '✓ Aktarıldı · 0,3 MB', '✓ Aktarıldı · 1 KB'];
    await waitFor(async () => JSON.stringify(await texts(page, '#selected .row p')) === JSON.stringify(rows),
      'the rows of the sent files');
    const received = readFolder(share.receiveFolder);
    assert.deepEqual(Object.keys(received).sort(), files.map((f) => f.name).sort());
    for (const file of files) assert.ok(received[file.name].equals(file.data), `${file.name} differs`);

    const progress = (await page.evaluate(() => window.drawn)).filter(([, line]) => line.startsWith('Gönderiliyor'));
    assert.ok(progress.length > 0, 'no progress was shown');
    for (const [value, line] of progress) {
      assert.match(line, /^Gönderiliyor · %\d+ · [\d,]+ [KM]B \/ 48,0 MB( · [\d,]+ [KM]B\/sn)?/);
      assert.ok(value > 0 && value <= files[0].data.length, `bar at ${value}`);
    }
    const values = progress.map(([value]) => value);
    assert.ok(values[0] < files[0].data.length, 'no progress was shown before the file had gone');
    assert.deepEqual(values, [...values].sort((a, b) => a - b), 'the bar went back');
  });

  test('a cut upload fails in the page\'s own words; sent again, the batch completes', async (t) => {
    const files = [makeFile('ilk.bin', 200 * 1024, 64), makeFile('ikinci parça.bin', 8 * MiB, 65)];
    // The network breaks down 1 MiB into each upload of the second file until the page has given
    // up (Firefox itself sends a POST cut before its reply again a few times).
    let broken = true;
    let cuts = 0;
    const { share, page } = await phoneOn(t, 'receive', [], { cut: (request) => {
      const name = decodeURIComponent(request.headers['x-file-name'] || '');
      if (name !== 'ikinci parça.bin' || !broken) return null;
      cuts += 1;
      return MiB;
    } });
    await waitForText(page, '#heading', 'Dosya gönder');
    await (await page.$('#pick')).uploadFile(...writeFiles(folderFor(t), files));
    await page.click('#send');
    // The batch has ended once the pick can be sent again.
    await waitFor(async () => cuts > 0 && (await enabled(page, '#send')), 'the batch to end', 60000);
    broken = false;
    assertPageText(await text(page, '#notice'));
    await expectSaysFailed(async () => (await texts(page, '#selected .row p'))[1]);
    // The first file is in, the cut one left nothing behind, not even a temporary file.
    assert.deepEqual(Object.keys(readFolder(share.receiveFolder)), ['ilk.bin']);

    await page.click('#send');
    await waitFor(() => shown(page, '#done'), 'the done view', 30000);
    const received = readFolder(share.receiveFolder);
    assert.deepEqual(Object.keys(received).sort(), files.map((f) => f.name).sort());
    for (const file of files) assert.ok(received[file.name].equals(file.data), `${file.name} differs`);
  });

  test('send: every file is saved byte for byte in the download folder and confirmed', async (t) => {
    const files = [
      makeFile('Ödev notları.txt', 200 * 1024, 66),
      makeFile('klip ğüşıöç.bin', 5 * MiB + 3, 67),
      makeFile('sunum.pdf', 700 * 1024, 68),
    ];
    const { share, page } = await phoneOn(t, 'send', files);
    await waitForText(page, '#heading', 'Dosyalar hazır');
    await waitFor(async () => (await texts(page, '#files .card strong')).length === 3, 'three file cards');
    assert.deepEqual(await texts(page, '#files .card strong'), files.map((f) => f.name));
    assert.equal(await shown(page, '#bulk'), true);
    assert.equal(await shown(page, '#upload'), false);
    assertPhoneLayout(await page.evaluate(measureLayout));

    await downloadEach(page, files.length);
    await savedIntact(files);
    await waitFor(() => shown(page, '#done'), 'the done view', 30000);
    // Nothing else is left in the folder: no partial or duplicate download.
    assert.deepEqual(Object.keys(readFolder(downloads)).sort(), files.map((f) => f.name).sort());
    const status = await share.status();
    assert.deepEqual(status.files.map((f) => f.downloaded), [true, true, true]);
    assert.equal(status.finished, true);
  });

  test('a cut download gives no receipt and is shown as failed; fetched again, it is saved and confirmed',
    async (t) => {
      const file = makeFile('uzun video.mp4', 16 * MiB, 69);
      // The network breaks down 1 MiB into the file's first download.
      let cuts = 0;
      const { share, page } = await phoneOn(t, 'send', [file], { cut: (request) =>
        (request.url.includes('/file/') && cuts++ === 0 ? MiB : null) });
      await waitForText(page, '#heading', 'Dosyalar hazır');
      await waitFor(async () => (await texts(page, '#files .card')).length === 1, 'the file card');
      await page.click('#all');
      // The program has seen the download end short, and the page shows what went out; after 30 s
      // without anything new, the page gives the download up.
      const { loaded, bytes } = await cutDownload(share);
      const line = (await import('../../web/transfer.js')).metrics(loaded, bytes, 0, 'İndiriliyor').split(' / ')[0];
      await waitFor(async () => (await texts(page, '#files .card p'))[0].startsWith(line + ' / '),
        'the bytes that went out');
      await page.evaluate(() => window.skipAhead(31000));
      await waitFor(async () => (await enabled(page, '#all')) && (await text(page, '#notice')) !== 'Dosyalar alınıyor…',
        'the download to be given up');
      assert.equal((await share.status()).files[0].downloaded, false, 'a cut download was confirmed');
      assert.ok(!Object.values(readFolder(downloads)).some((data) => data.equals(file.data)),
        'the cut file was saved whole');
      assert.equal(await text(page, '#notice'),
        'uzun video.mp4 dosyası indirilemedi: indirme onaylanmadı ya da yarıda kesildi. Yeniden deneyin.');
      await expectSaysFailed(async () => (await texts(page, '#files .card p'))[0]);

      await page.click('#all');
      await waitFor(() => shown(page, '#done'), 'the done view', 30000);
      // A download manager may keep what it had of the cut download under the file's name and save
      // the new one under a numbered name; the whole file must be there once.
      await waitFor(() => Object.values(readFolder(downloads)).filter((data) => data.equals(file.data)).length === 1,
        'the file saved whole', 30000);
      assert.equal((await share.status()).files[0].downloaded, true);
      assert.ok(cuts >= 2, 'the file was not fetched again');
    });
});

describe('Firefox, control page', () => {
  test('send: prepared files, both QR codes read back, and a phone-sized Firefox downloads them', async (t) => {
    const program = await startProgram();
    t.after(() => program.close());
    const page = await pageOf(t, 1100, 900);
    await page.goto(program.control);
    await waitForText(page, '#status', 'QR ile internetsiz paylaşın');
    const files = [makeFile('Sunum 2026.pdf', 300 * 1024, 71), makeFile('şarkı listesi.txt', 1536 * 1024, 72)];
    await (await page.$('#files')).uploadFile(...writeFiles(folderFor(t), files));
    await page.click('#send');
    await waitFor(() => page.$('#qr img'), 'the QR code', 30000);
    assert.equal(await shown(page, '#choices'), false);
    assert.deepEqual(await texts(page, '#list p'),
      ['Sunum 2026.pdf · 0,3 MB · Sırada', 'şarkı listesi.txt · 1,5 MB · Sırada']);

    // The code that the page shows, from a screenshot of its image.
    const shownQr = async () => {
      const file = path.join(folderFor(t), 'qr.png');
      await (await page.$('#qr img')).screenshot({ path: file });
      return readQr(file);
    };
    const status = await program.status();
    assert.equal(await text(page, '#step'), '1 · iPhone’u geçici ağa bağla');
    assert.equal(await shownQr(), `WIFI:T:WPA;S:${status.ssid};P:${status.password};;`);
    await page.click('#next');
    await waitForText(page, '#step', '2 · Safari’de aç');
    assert.equal(await shown(page, '#next'), false);
    assert.equal(await shownQr(), status.url);

    const phone = await pageOf(t, 390, 844);
    await phone.goto(status.url);
    await waitForText(phone, '#heading', 'Dosyalar hazır');
    await downloadEach(phone, files.length);
    await savedIntact(files);
    await waitForText(page, '#step', 'Tamamlandı', 30000);
    assert.equal(await text(page, '#instruction'), 'Tamamlandı · geçici bağlantı kapandı');
    for (const hidden of ['#qr', '#next', '#open', '#choices']) assert.equal(await shown(page, hidden), false, hidden);
  });
});
