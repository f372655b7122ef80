// The transfer page in WebKitGTK (the engine family of Safari) through WebKitWebDriver under Xvfb,
// at a phone's width, against the real program.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { By, until } = require('selenium-webdriver');
const { PNG } = require('pngjs');
const { cutDownload, startProgram, startWebKit, openShare, makeFile, writeFiles, readFolder, waitFor, temporaryFolder,
  phoneFrameRelay } = require('./harness');
const { readQr } = require('./qr');

let scratch;
let downloads;
let webkit;
let driver;

before(async () => {
  scratch = temporaryFolder('movinara-webkit-');
  downloads = path.join(scratch, 'downloads');
  fs.mkdirSync(downloads);
  webkit = await startWebKit(scratch, downloads);
  driver = webkit.driver;
});

after(async () => {
  await webkit?.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

// Opens the share in a 390-px-wide frame and switches into it.
// `cut` names the requests that the relay cuts short (see shareRelay).
async function phoneOn(t, mode, files, cut = undefined) {
  const share = await openShare(mode, files);
  t.after(() => share.close());
  const relay = await phoneFrameRelay(share.url, { cut });
  t.after(() => relay.close());
  await driver.switchTo().defaultContent();
  await driver.get(relay.url);
  await driver.switchTo().frame(0);
  share.relay = relay;
  return share;
}

// The files that the browser has saved completely, by name.
function savedFiles(files) {
  return waitFor(() => {
    const table = readFolder(downloads);
    return files.every((f) => table[f.name] && table[f.name].length === f.data.length) && table;
  }, 'the saved files', 20000);
}

const byId = (id) => driver.findElement(By.id(id));
const textOf = (id) => driver.executeScript('return document.getElementById(arguments[0]).textContent', id);

async function waitForText(id, expected, timeout = 15000) {
  await waitFor(async () => (await textOf(id)) === expected, `#${id} to read "${expected}"`, timeout);
}

async function assertPhoneLayout() {
  const layout = await driver.executeScript(() => {
    const visible = (node) => node.getClientRects().length > 0;
    const controls = [...document.querySelectorAll('button, .button')].filter(visible);
    return {
      width: innerWidth,
      scrollWidth: document.documentElement.scrollWidth,
      lowest: Math.min(...controls.map((node) => node.getBoundingClientRect().height)),
    };
  });
  assert.equal(layout.width, 390);
  assert.ok(layout.scrollWidth <= 390, `page is ${layout.scrollWidth} px wide`);
  assert.ok(layout.lowest >= 54, `a button is ${layout.lowest} px high`);
}

describe('WebKit, 390 px wide', () => {
  test('receive: a batch of three files lands byte for byte in the receive folder', async (t) => {
    const share = await phoneOn(t, 'receive');
    const files = [
      makeFile('Çizelge ğüşıöç.csv', 90 * 1024, 21),
      makeFile('ses kaydı.m4a', 2 * 1048576 + 3, 22),
      makeFile('not.txt', 5000, 23),
    ];
    const folder = fs.mkdtempSync(path.join(scratch, 'files-'));
    await waitForText('heading', 'Dosya gönder');
    await byId('pick').sendKeys(writeFiles(folder, files).join('\n'));
    await waitForText('send', 'Toplu gönder · 3 dosya');
    assert.equal(await byId('send').isEnabled(), true);
    await assertPhoneLayout();

    await byId('send').click();
    await driver.wait(until.elementIsVisible(byId('done')), 20000);
    // The state poll may finish the share before the batch has read the last result; the rows
    // still reach their final text.
    const rows = ['✓ Aktarıldı · 90 KB', '✓ Aktarıldı · 2,0 MB', '✓ Aktarıldı · 5 KB'];
    await waitFor(async () => JSON.stringify(await driver.executeScript(
      () => [...document.querySelectorAll('#selected .row p')].map((p) => p.textContent))) === JSON.stringify(rows),
    'the rows of the sent files');
    const received = readFolder(share.receiveFolder);
    assert.deepEqual(Object.keys(received).sort(), files.map((f) => f.name).sort());
    for (const file of files) assert.ok(received[file.name].equals(file.data), `${file.name} differs`);

    // As on a phone whose temporary network ends with the share: the program's end closes the link.
    assert.equal(await textOf('closeTitle'), 'Bağlantı kapanıyor…');
    await waitFor(async () => (await share.status()).status === 'Tamamlandı · geçici bağlantı kapandı',
      'the share to stop');
    await share.end();
    await waitForText('closeTitle', 'Bağlantı kapandı', 10000);
  });

  test('a large upload: the warning, progress drawn at most every 200 ms, and the bytes intact', async (t) => {
    const share = await phoneOn(t, 'receive');
    const large = { name: 'büyük video.mp4', data: crypto.randomBytes(120 * 1048576) };
    const folder = fs.mkdtempSync(path.join(scratch, 'files-'));
    await waitForText('heading', 'Dosya gönder');
    await byId('pick').sendKeys(writeFiles(folder, [large]).join('\n'));
    await waitForText('send', 'Toplu gönder · 1 dosya');
    assert.equal(await byId('warning').isDisplayed(), true);
    // Count how often the row's progress line is drawn while the file is sent.
    await driver.executeScript(() => {
      const line = document.querySelector('#selected .row p');
      window.drawn = [];
      new MutationObserver(() => window.drawn.push([performance.now(), line.textContent]))
        .observe(line, { childList: true, characterData: true, subtree: true });
    });
    const started = Date.now();
    await byId('send').click();
    await driver.wait(until.elementIsVisible(byId('done')), 60000);
    const seconds = (Date.now() - started) / 1000;
    const drawn = await driver.executeScript(() => window.drawn);
    const progress = drawn.filter(([, line]) => line.startsWith('Gönderiliyor'));
    assert.ok(progress.length >= 1, 'no progress was drawn');
    assert.ok(progress.length <= seconds * 5 + 2, `${progress.length} redraws in ${seconds} s`);
    // The last report is drawn as soon as the reply arrives, however recent the draw before it.
    for (let i = 1; i < progress.length - 1; i++) assert.ok(progress[i][0] - progress[i - 1][0] >= 190);
    const received = readFolder(share.receiveFolder);
    assert.deepEqual(Object.keys(received), [large.name]);
    assert.ok(received[large.name].equals(large.data), 'the received file differs');
  });

  test('send: each tap saves one file through the download manager, and the page confirms it once it went out', async (t) => {
    const files = [makeFile('Sunum taslağı ğüşı.pdf', 400 * 1024, 24), makeFile('veri.bin', 1500 * 1024, 25)];
    const share = await phoneOn(t, 'send', files);
    await waitForText('heading', 'Dosyalar hazır');
    assert.equal(await byId('bulk').isDisplayed(), true);
    assert.equal(await byId('upload').isDisplayed(), false);
    await waitFor(async () => (await driver.findElements(By.css('#files .card'))).length === 2, 'two file cards');
    await waitFor(async () => JSON.stringify(await driver.executeScript(
      () => [...document.querySelectorAll('#files .card p')].map((p) => p.textContent))) ===
      JSON.stringify(['Hazır · %0 · 0 KB / 0,4 MB', 'Hazır · %0 · 0 KB / 1,5 MB']), 'the file lines');
    assert.equal(await textOf('notice'), 'Dosyalar doğrudan bu cihaza indirilir.');
    await assertPhoneLayout();

    await byId('all').click();
    // The first file is saved under its own name, confirmed, and the button offers the next one.
    await savedFiles(files.slice(0, 1));
    await waitForText('all', 'Sıradaki dosyayı indir · 1 dosya kaldı');
    assert.equal(await byId('all').getAttribute('class'), 'next');
    await byId('all').click();
    await driver.wait(until.elementIsVisible(byId('done')), 20000);
    const saved = await savedFiles(files);
    for (const file of files) assert.ok(saved[file.name].equals(file.data), `${file.name} differs`);
    const status = await share.status();
    assert.deepEqual(status.files.map((f) => [f.sent, f.downloaded]), [[true, true], [true, true]]);
    assert.equal(status.finished, true);
    // Each file was fetched once by the browser itself and confirmed once.
    const requests = share.relay.requests;
    assert.deepEqual(requests.filter((r) => r.includes('/file/')).map((r) => r.split('/').pop()).sort(),
      status.files.map((f) => f.id).sort());
    assert.equal(requests.filter((r) => r.endsWith('/received')).length, 2);
  });

  test('send: a download cut short gives no receipt; the page says so, and a retry saves the file', async (t) => {
    // Larger than the socket buffers between the program and the relay.
    const file = makeFile('Kesik dosya ğ.bin', 24 * 1048576, 26);
    // The network breaks down 1 MiB into each download while `cutting` holds.
    let cutting = true;
    const share = await phoneOn(t, 'send', [file], (request) => (cutting && request.url.includes('/file/') ? 1048576 : null));
    await waitForText('heading', 'Dosyalar hazır');
    await waitFor(async () => (await driver.findElements(By.css('#files .card'))).length === 1, 'the file card');
    // A clock that the test can move ahead: the page gives a download 30 s to show progress.
    await driver.executeScript(() => {
      const now = performance.now.bind(performance);
      let ahead = 0;
      performance.now = () => now() + ahead;
      window.skipAhead = (ms) => {
        ahead += ms;
      };
    });
    await byId('all').click();
    const { loaded, bytes: size } = await cutDownload(share);
    // The page shows what went out before it stops waiting.
    const line = (await import('../../web/transfer.js')).metrics(loaded, size, 0, 'İndiriliyor').split(' / ')[0];
    await waitFor(async () => (await driver.executeScript(
      () => document.querySelector('#files .card p').textContent)).startsWith(line + ' / '), 'the bytes that went out');
    await driver.executeScript(() => window.skipAhead(31000));
    await waitForText('notice', 'Kesik dosya ğ.bin dosyası indirilemedi: indirme onaylanmadı ya da yarıda kesildi. Yeniden deneyin.');
    assert.match(await driver.executeScript(() => document.querySelector('#files .card p').textContent),
      /^İndirilemedi · %\d+ · [\d,]+ [KM]B \/ 24,0 MB$/);
    assert.equal(await driver.executeScript(() => document.querySelector('#files .card a').textContent), 'İndir');
    assert.equal(share.relay.requests.filter((r) => r.endsWith('/received')).length, 0);
    assert.deepEqual((await share.status()).files.map((f) => [f.sent, f.downloaded]), [[false, false]]);

    cutting = false;
    await byId('all').click();
    await driver.wait(until.elementIsVisible(byId('done')), 30000);
    const saved = await waitFor(() => Object.values(readFolder(downloads)).find((data) => data.length === file.data.length),
      'the saved file');
    assert.ok(saved.equals(file.data));
    assert.equal(share.relay.requests.filter((r) => r.endsWith('/received')).length, 1);
  });

  test('a cut upload: sending again goes on and the row says it failed; once the PC stops the share, the page says so', async (t) => {
    const files = [makeFile('ilk.bin', 20 * 1024, 27), makeFile('kopan parça.bin', 8 * 1048576, 28)];
    // The network breaks down 1 MiB into each upload of the second file until the page has given up.
    let broken = true;
    const share = await phoneOn(t, 'receive', [], (request) =>
      (broken && decodeURIComponent(request.headers['x-file-name'] || '') === 'kopan parça.bin' ? 1048576 : null));
    await waitForText('heading', 'Dosya gönder');
    const folder = fs.mkdtempSync(path.join(scratch, 'files-'));
    await byId('pick').sendKeys(writeFiles(folder, files).join('\n'));
    await waitForText('send', 'Toplu gönder · 2 dosya');
    await byId('send').click();
    await waitForText('notice', 'Bağlantı kesildi. Toplu gönder’e yeniden dokunun; aktarım kaldığı dosyadan sürer.', 30000);
    const rows = () => driver.executeScript(() => [...document.querySelectorAll('#selected .row p')].map((p) => p.textContent));
    broken = false;
    assert.match((await rows())[1], /^Yarıda kesildi · [\d,]+ [KM]B \/ 8,0 MB$/);
    assert.equal(await byId('send').isEnabled(), true);
    assert.deepEqual(Object.keys(readFolder(share.receiveFolder)), ['ilk.bin']);

    await share.post('stop', '');
    await waitForText('notice',
      'Bilgisayar paylaşımı kapattı ya da bağlantı koptu. Yeni aktarım için bilgisayarda yeniden paylaşım başlatın.');
    assert.equal(await byId('send').isEnabled(), false);
    assert.equal(await byId('pick').isEnabled(), false);
  });
});

// The code that the control page shows now: the viewport's screenshot, cropped to the image.
async function shownQr() {
  const rect = await driver.executeAsyncScript((done) => {
    const image = document.querySelector('#qr img');
    image.scrollIntoView({ block: 'center' });
    image.decode().then(() => requestAnimationFrame(() => requestAnimationFrame(() => {
      const { x, y, width, height } = image.getBoundingClientRect();
      done({ x: Math.round(x), y: Math.round(y), width: Math.round(width), height: Math.round(height),
        scale: devicePixelRatio });
    })));
  });
  const shot = PNG.sync.read(Buffer.from(await driver.takeScreenshot(), 'base64'));
  const scale = rect.scale;
  const crop = new PNG({ width: rect.width * scale, height: rect.height * scale });
  PNG.bitblt(shot, crop, rect.x * scale, rect.y * scale, crop.width, crop.height, 0, 0);
  const file = path.join(scratch, `qr-${Date.now()}.png`);
  fs.writeFileSync(file, PNG.sync.write(crop));
  return readQr(file);
}

describe('WebKit, control page', () => {
  test('the hotspot send flow reaches its second stage with readable codes', async (t) => {
    const program = await startProgram();
    t.after(() => program.close());
    await driver.switchTo().defaultContent();
    await driver.manage().window().setRect({ width: 1100, height: 1000 });
    await driver.get(program.control);
    await waitForText('status', 'QR ile internetsiz paylaşın');
    const files = [makeFile('belge.pdf', 50 * 1024, 51), makeFile('resim ğ.png', 70 * 1024, 52)];
    const folder = fs.mkdtempSync(path.join(scratch, 'files-'));
    await byId('files').sendKeys(writeFiles(folder, files).join('\n'));
    await byId('send').click();
    await waitForText('step', '1 · iPhone’u geçici ağa bağla');
    const status = await program.status();
    assert.deepEqual(status.files.map((f) => f.name), files.map((f) => f.name));
    assert.equal(await shownQr(), `WIFI:T:WPA;S:${status.ssid};P:${status.password};;`);

    await byId('next').click();
    await waitForText('step', '2 · Safari’de aç');
    assert.equal(await shownQr(), status.url);
    assert.equal(await byId('next').isDisplayed(), false);
  });
});
