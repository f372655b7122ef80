// The control page in Chromium against the real program, with the stand-in companion and the
// stand-in netsh, and real QR codes: qrencode draws the phone's pairing codes, zbarimg reads the
// codes that the page draws. Its send flow is the scenario that every engine runs (scenarios.js).
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { devices } = require('playwright-core');
const { accessibilityViolations, launchChromium, startProgram, makeFile, writeFiles, readFolder, waitFor, sleep } = require('./harness');
const { qrPng, y4mFromPng, readQr, blankPng } = require('./qr');
const { chromium } = require('./drivers');
const scenarios = require('./scenarios');

const engine = chromium();
before(() => engine.start());
after(() => engine.stop());

const MiB = 1048576;
const text = (page, selector) => page.locator(selector).textContent();
const visible = (page, selector) => page.locator(selector).isVisible();

const folderFor = (t) => engine.folder(t);

function pairing(fields = {}) {
  return { kind: 'movinara', v: 1, ssid: 'DIRECT-Telefon', password: 'parola123',
    url: 'http://192.168.49.1:8080/' + 'a'.repeat(32) + '/', ...fields };
}

// With MOVINARA_SCREENSHOTS set to a folder, each view is saved there to be looked at. Each view
// also passes axe-core's rules in both looks.
async function shot(page, name) {
  assert.deepEqual(await accessibilityViolations(page), [], `axe-core: ${name}`);
  const folder = process.env.MOVINARA_SCREENSHOTS;
  if (folder) await page.screenshot({ path: path.join(folder, `${name}.png`), fullPage: true });
}

// Uncaught errors and anything the content security policy refused fail the test.
function watchErrors(t, page) {
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) errors.push(message.text());
  });
  t.after(() => assert.deepEqual(errors, [], 'errors in the page'));
}

// The control page of a program of its own, in a desktop-sized window; both end with the test.
async function controlPage(t, options, on = engine.browser, { clock = false } = {}) {
  const program = await startProgram(options);
  t.after(() => program.close());
  const context = await on.newContext({ viewport: { width: 1100, height: 900 }, colorScheme: 'dark' });
  t.after(() => context.close());
  const page = await context.newPage();
  watchErrors(t, page);
  if (clock) await page.clock.install();
  await page.goto(program.control);
  await page.locator('#status', { hasText: 'QR ile internetsiz paylaşın' }).waitFor();
  return { program, context, page };
}

// The text of the QR code that the page shows now, read from a screenshot of its image.
async function shownQr(page, t) {
  const file = path.join(folderFor(t), 'qr.png');
  await page.locator('#qr img').screenshot({ path: file });
  return readQr(file);
}

// Requests to the control server's routes, in the order the page made them.
function watchRequests(page, route) {
  const seen = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname.endsWith('/' + route)) seen.push(request);
  });
  return seen;
}

describe('control page in Chromium', () => {
  test('loads with its texts and look, in two columns or one', async (t) => {
    const { context, page } = await controlPage(t);
    assert.equal(await page.title(), 'Movinara Dora');
    assert.equal(await page.locator('html').getAttribute('lang'), 'tr');
    assert.equal(await text(page, 'header p'), 'Dosyalarınız cihazlarınız arasında kalır.');
    assert.equal(await page.locator('header img').evaluate((img) => img.complete && img.naturalWidth > 0), true);
    assert.equal(await text(page, '#error'), '');
    for (const hidden of ['#macNotice', '#confirm', '#sharing', '#preparing', '#cameraView', '#qrfile']) {
      assert.equal(await visible(page, hidden), false, hidden);
    }
    for (const button of ['#camera', '#receive', '#send', '#stop']) {
      assert.equal(await page.locator(button).isEnabled(), true, button);
    }
    assert.equal(await page.locator('#qrfile').getAttribute('accept'), 'image/*');
    assert.equal(await page.locator('#files').getAttribute('aria-label'), 'Bilgisayardan gönderilecek dosyalar');
    const look = await page.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      const [android, iphone] = document.querySelectorAll('#choices > section');
      return {
        background: style('body').backgroundColor,
        status: style('#status').color,
        card: style('#choices section').backgroundColor,
        main: style('#receive').backgroundColor,
        secondary: style('#send').backgroundColor,
        sideBySide: android.getBoundingClientRect().top === iphone.getBoundingClientRect().top,
        width: document.querySelector('main').getBoundingClientRect().width,
      };
    });
    assert.deepEqual(look, { background: 'rgb(10, 20, 36)', status: 'rgb(92, 229, 203)', card: 'rgb(21, 36, 59)',
      main: 'rgb(72, 223, 195)', secondary: 'rgb(37, 61, 89)', sideBySide: true, width: 860 });
    await shot(page, 'choosing');

    await page.setViewportSize({ width: 600, height: 900 });
    const narrow = await page.evaluate(() => {
      const [android, iphone] = document.querySelectorAll('#choices > section');
      return { stacked: iphone.getBoundingClientRect().top > android.getBoundingClientRect().bottom,
        scrollWidth: document.documentElement.scrollWidth };
    });
    assert.deepEqual(narrow, { stacked: true, scrollWidth: 600 });
    assert.ok((await page.locator('#files').boundingBox()).height >= 44, 'the file chooser is at least 44 px tall');
    await shot(page, 'choosing-narrow');
    // A light look where the system asks for one.
    await page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(await page.evaluate(() => [getComputedStyle(document.body).backgroundColor,
      getComputedStyle(document.querySelector('#choices section')).backgroundColor]),
    ['rgb(243, 246, 250)', 'rgb(255, 255, 255)']);
    await shot(page, 'choosing-light');
    await page.emulateMedia({ colorScheme: 'dark' });

    // Without a camera the scan fails with its message.
    await page.click('#camera');
    await page.locator('#error', { hasText: 'Kamera açılamadı. Tarayıcı kamera iznini verin veya QR görseli seçin.' })
      .waitFor();
    assert.equal(await visible(page, '#cameraView'), false);
    assert.deepEqual(await context.cookies(), []);
    assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0);
  });

  test('contrast: primary buttons at least 4.5:1, the progress fill at least 3:1 to its track and the page, on both pages in both looks', async (t) => {
    const { page } = await controlPage(t);
    const measure = () => page.evaluate(() => {
      const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
      const light = ([r, g, b]) => {
        const f = (c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      const ratio = (a, b) => {
        const [x, y] = [light(rgb(a)), light(rgb(b))].sort((p, q) => q - p);
        return (x + 0.05) / (y + 0.05);
      };
      // A custom property's colour, as the browser resolves it.
      const colour = (name) => {
        const probe = document.createElement('i');
        probe.style.color = `var(${name})`;
        document.body.append(probe);
        const value = getComputedStyle(probe).color;
        probe.remove();
        return value;
      };
      const button = document.createElement('button');
      document.body.append(button);
      const style = getComputedStyle(button);
      const result = { button: ratio(style.color, style.backgroundColor), track: ratio(colour('--fill'), colour('--track')),
        page: ratio(colour('--fill'), colour('--bg')), card: ratio(colour('--fill'), colour('--card')) };
      button.remove();
      return result;
    });
    for (const scheme of ['dark', 'light']) {
      for (const look of ['control', 'transfer']) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.evaluate((name) => { document.documentElement.className = name; }, look);
        const m = await measure();
        const what = `${look}, ${scheme}: ${JSON.stringify(m)}`;
        assert.ok(m.button >= 4.5, what);
        for (const against of ['track', 'page', 'card']) assert.ok(m[against] >= 3, what);
      }
    }
  });

  test('at phone width the join confirmation comes into view and takes focus', async (t) => {
    const { page } = await controlPage(t);
    await page.setViewportSize({ width: 390, height: 844 });
    await page.setInputFiles('#qrfile', qrPng(JSON.stringify(pairing()), path.join(folderFor(t), 'kod.png')));
    await page.locator('#confirm').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirmHeading');
    assert.equal(await page.locator('#confirm').evaluate((element) => {
      const box = element.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    }), true);
  });

  test('reads pairing codes from image files', async (t) => {
    const { page } = await controlPage(t);
    const folder = folderFor(t);
    // Each choice starts from an empty error line, so that a repeated message is seen anew.
    const choose = async (file) => {
      await page.evaluate(() => { document.getElementById('error').textContent = ''; });
      await page.setInputFiles('#qrfile', file);
    };
    const errorShows = (message) => page.locator('#error', { hasText: message }).waitFor();

    await choose(qrPng(JSON.stringify(pairing()), path.join(folder, 'ilk.png')));
    await page.locator('#confirm').waitFor();
    assert.equal(await text(page, '#network'), 'DIRECT-Telefon');
    assert.equal(await text(page, '#error'), '');
    await shot(page, 'confirming');

    // Refused codes leave the kept record and its network alone.
    const refusals = [
      ['merhaba dünya', 'Movinara uygulamasındaki “Bilgisayar ile bağlan” QR’ını kullanın.'],
      [JSON.stringify(pairing({ v: '1' })), 'Bu bir Movinara bilgisayar QR’ı değil.'],
      [JSON.stringify(pairing({ ssid: '' })), 'Bu bir Movinara bilgisayar QR’ı değil.'],
      [JSON.stringify({ kind: 'movinara', v: 1, ssid: 'x' }), 'Bu bir Movinara bilgisayar QR’ı değil.'],
    ];
    for (const [i, [content, message]] of refusals.entries()) {
      await choose(qrPng(content, path.join(folder, `red-${i}.png`)));
      await errorShows(message);
      assert.equal(await text(page, '#network'), 'DIRECT-Telefon');
    }
    await choose(blankPng(path.join(folder, 'boş.png')));
    await errorShows('QR okunamadı. Tam QR görselini seçin.');

    // A file that is no image: the page's own text, not the browser's.
    const notImage = path.join(folder, 'metin.png');
    fs.writeFileSync(notImage, 'bu bir görsel değil');
    await choose(notImage);
    await errorShows('Görsel açılamadı. QR kodunun görselini seçin.');

    // 15 MiB is the largest image read; a second valid code replaces the first.
    const padded = path.join(folder, 'tam.png');
    qrPng(JSON.stringify(pairing({ ssid: 'İkinci ağ;"x"' })), padded);
    fs.truncateSync(padded, 15 * MiB);
    await choose(padded);
    await page.locator('#network', { hasText: 'İkinci ağ;"x"' }).waitFor();
    assert.equal(await text(page, '#error'), '');
    fs.truncateSync(padded, 15 * MiB + 1);
    await choose(padded);
    await errorShows('QR görseli en fazla 15 MB olabilir.');
    assert.equal(await text(page, '#network'), 'İkinci ağ;"x"');
  });

  test('reads the pairing code with the camera and stops it', async (t) => {
    const folder = folderFor(t);
    const video = y4mFromPng(qrPng(JSON.stringify(pairing({ ssid: 'Kamera ağı' })), path.join(folder, 'qr.png')),
      path.join(folder, 'qr.y4m'));
    const cameraBrowser = await launchChromium(folderFor(t), ['--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream', `--use-file-for-fake-video-capture=${video}`]);
    t.after(() => cameraBrowser.close());
    const { page } = await controlPage(t, {}, cameraBrowser);
    await page.evaluate(() => {
      const ask = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = (constraints) => {
        window.askedCamera = constraints;
        return ask(constraints);
      };
    });
    await page.click('#camera');
    await page.locator('#confirm').waitFor({ timeout: 15000 });
    assert.equal(await text(page, '#network'), 'Kamera ağı');
    assert.equal(await visible(page, '#cameraView'), false);
    const camera = await page.locator('#cameraView').evaluate((video) => ({
      ended: video.srcObject.getTracks().every((each) => each.readyState === 'ended'), asked: window.askedCamera }));
    assert.deepEqual(camera, { ended: true, asked: { video: { width: { ideal: 1280 } }, audio: false } });
  });

  test('joining: the program\'s refusals and a failed connection', async (t) => {
    const { program, page } = await controlPage(t, { netsh: { STEP: 'add', EXIT: '1' } });
    const folder = folderFor(t);
    const joins = watchRequests(page, 'join');
    const cases = [
      [pairing({ ssid: 'Ağ 1', url: 'http://8.8.8.8:8080/' + 'a'.repeat(32) + '/' }),
        'Bu QR geçerli bir Movinara yerel bağlantısı değil'],
      [pairing({ ssid: 'Ağ 2', url: 'http://192.168.49.1:8080/kisa/' }), 'Oturum adresi geçersiz'],
      [pairing({ ssid: 'Ağ 3', extra: 'anahtar' }), 'Geçersiz istek'],
    ];
    for (const [i, [record, message]] of cases.entries()) {
      await page.setInputFiles('#qrfile', qrPng(JSON.stringify(record), path.join(folder, `${i}.png`)));
      await page.locator('#network', { hasText: record.ssid }).waitFor();
      await page.click('#connect');
      await page.locator('#error', { hasText: message }).waitFor();
      assert.equal(await page.locator('#connect').isEnabled(), true);
      assert.equal(await visible(page, '#confirm'), true);
      // The kept record goes out unchanged, every key included.
      assert.deepEqual(joins[i].postDataJSON(), record);
      assert.equal(joins[i].headers()['content-type'], 'application/json');
    }

    await page.setInputFiles('#qrfile', qrPng(JSON.stringify(pairing()), path.join(folder, 'geçerli.png')));
    await page.locator('#network', { hasText: 'DIRECT-Telefon' }).waitFor();
    assert.equal(await text(page, '#error'), '');
    await page.click('#connect');
    await page.locator('#sharing').waitFor();
    assert.equal(await text(page, '#step'), 'Telefon ağına bağlanılıyor');
    assert.equal(await visible(page, '#choices'), false);
    assert.equal(await visible(page, '#confirm'), false);
    await page.locator('#instruction', { hasText: 'Wi-Fi bağlantısı kurulamadı. Kablosuz ağ iznini kontrol edin.' })
      .waitFor();
    // The failure shows as one, once, with the way back to the choices.
    await page.locator('#step', { hasText: 'Paylaşım açılamadı' }).waitFor();
    assert.equal(await visible(page, '#status'), false);
    assert.equal(await text(page, '#instruction'), 'Wi-Fi bağlantısı kurulamadı. Kablosuz ağ iznini kontrol edin.');
    assert.equal((await program.status()).closed, false);
    await shot(page, 'join-failed');
    await page.click('#retry');
    await page.locator('#choices').waitFor();
  });

  test('joining: a phone that does not answer is named while the program waits for it', async (t) => {
    const { page } = await controlPage(t);
    await page.setInputFiles('#qrfile', qrPng(JSON.stringify(pairing()), path.join(folderFor(t), 'p.png')));
    await page.click('#connect');
    await page.locator('#step', { hasText: 'Telefon ağına bağlanılıyor' }).waitFor();
    await page.locator('#instruction', { hasText: 'Telefon henüz yanıt vermiyor.' }).waitFor({ timeout: 20000 });
    assert.equal(await text(page, '#step'), 'Telefon ağına bağlanılıyor');
    await shot(page, 'joining-unanswered');
  });

  test('a reload during a share shows it again, and after it ended the closed view', async (t) => {
    const { program, page } = await controlPage(t);
    await page.click('#receive');
    await page.locator('#qr img').waitFor();
    const status = await program.status();
    await page.reload();
    await page.locator('#qr img').waitFor();
    assert.equal(await text(page, '#step'), '1 · iPhone’u geçici ağa bağla');
    assert.equal(await shownQr(page, t), `WIFI:T:WPA;S:${status.ssid};P:${status.password};;`);
    await page.click('#next');
    assert.equal(await shownQr(page, t), status.url);
    // The choices do not come back while the share is open.
    assert.equal(await visible(page, '#choices'), false);

    // Once the phone has finished, a reload shows the closed view with its way to a new transfer.
    const phone = await engine.browser.newContext();
    t.after(() => phone.close());
    const phonePage = await phone.newPage();
    await phonePage.goto(status.url);
    await phonePage.setInputFiles('#pick', writeFiles(folderFor(t), [makeFile('bir.txt', 10, 90)]));
    await phonePage.click('#send');
    await page.locator('#step', { hasText: 'Tamamlandı' }).waitFor({ timeout: 20000 });
    await page.reload();
    await page.locator('#step', { hasText: 'Tamamlandı' }).waitFor();
    assert.equal(await visible(page, '#again'), true);
    assert.equal(await visible(page, '#choices'), false);
  });

  test('files dropped onto the page are listed before sending, and sending becomes the main action', async (t) => {
    const { page } = await controlPage(t);
    assert.equal(await page.locator('#send').getAttribute('class'), 'secondary');
    const dropped = await page.evaluateHandle(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(['merhaba'], 'bırakılan.txt', { type: 'text/plain' }));
      transfer.items.add(new File([new Uint8Array(200 * 1024)], 'resim.png', { type: 'image/png' }));
      return transfer;
    });
    await page.dispatchEvent('#dropzone', 'dragover', { dataTransfer: dropped });
    await page.dispatchEvent('#dropzone', 'drop', { dataTransfer: dropped });
    assert.deepEqual(await page.locator('#chosen li').allTextContents(), ['bırakılan.txt · 7 bayt', 'resim.png · 0,2 MB']);
    assert.equal(await page.locator('#send').getAttribute('class'), '');
    assert.equal(await page.locator('#receive').getAttribute('class'), 'secondary');
    await shot(page, 'chosen');
    // The second file waits a moment for its copy: the preparing view shows meanwhile.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/prepare', async (route) => {
      if (decodeURIComponent(route.request().headers()['x-file-name']) === 'resim.png') await held;
      await route.continue();
    });
    await page.click('#send');
    await page.locator('#preparingText', { hasText: 'Dosya 2 / 2 hazırlanıyor: resim.png' }).waitFor();
    await shot(page, 'preparing');
    release();
    await page.locator('#qr img').waitFor();
    assert.deepEqual(await page.locator('#list p').allTextContents(),
      ['bırakılan.txt · 7 bayt · Sırada', 'resim.png · 0,2 MB · Sırada']);
  });

  test('send progress on the PC: what the phone has fetched, how many files, speed and time left', async (t) => {
    const { page } = await controlPage(t);
    // The program's status replies as a running download gives them: "loaded" grows, "sent" once it ended.
    let loaded = 0;
    await page.route('**/status', (route) => {
      loaded = Math.min(loaded + 4 * MiB, 40 * MiB);
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({
        closed: false, finished: false, folder: '', mode: 'send', password: '0123456789abcdef', phase: 'open',
        ssid: 'Movinara-abcdef', status: 'Hazır · telefonla QR kodunu okutun',
        url: 'http://127.0.0.1:9/' + 'a'.repeat(48) + '/', windows: true,
        files: [
          { id: '1', name: 'video.mp4', bytes: 40 * MiB, loaded, downloaded: false, status: 'Kaydedildi', sent: false, speed: 0 },
          { id: '2', name: 'not.txt', bytes: 2048, loaded: 2048, downloaded: true, status: 'Kaydedildi', sent: true, speed: 0 },
          { id: '3', name: 'liste.txt', bytes: 500, loaded: 500, downloaded: false, status: 'Kaydedildi', sent: false, speed: 0 },
        ] }) });
    });
    await page.locator('#summary', { hasText: 'MB/sn' }).waitFor({ timeout: 10000 });
    const lines = await page.locator('#list p').allTextContents();
    assert.match(lines[0], /^video\.mp4 · 40,0 MB · İndiriliyor · %\d+ · \d+,\d MB$/);
    assert.deepEqual(lines.slice(1), ['not.txt · 2 KB · Telefona gönderildi', 'liste.txt · 500 bayt · Sırada']);
    assert.match(await text(page, '#summary'),
      /^Telefon 1 \/ 3 dosyayı aldı · \d+,\d MB\/sn · yaklaşık (\d+ dk )?\d+ sn kaldı$/);
    await shot(page, 'send-progress');
  });

  test('send progress on the PC: a download that stops moving waits for the link within 10 s, and runs again once it moves', async (t) => {
    const { page } = await controlPage(t);
    let loaded = 10 * MiB;
    await page.route('**/status', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({
      closed: false, finished: false, folder: '', mode: 'send', password: '0123456789abcdef', phase: 'open',
      ssid: 'Movinara-abcdef', status: 'Hazır · telefonla QR kodunu okutun', url: 'http://127.0.0.1:9/' + 'a'.repeat(48) + '/',
      windows: true,
      files: [{ id: '1', name: 'video.mp4', bytes: 40 * MiB, loaded, downloaded: false, status: 'Kaydedildi', sent: false, speed: 0 }],
    }) }));
    await page.clock.install();
    await page.reload();
    const line = () => text(page, '#list p');
    await page.locator('#list p', { hasText: 'İndiriliyor' }).waitFor();
    assert.equal(await line(), 'video.mp4 · 40,0 MB · İndiriliyor · %25 · 10,0 MB');
    await page.clock.fastForward(6000);
    assert.equal(await line(), 'video.mp4 · 40,0 MB · İndiriliyor · %25 · 10,0 MB');
    await page.clock.fastForward(3500);
    await page.locator('#list p', { hasText: 'Bağlantı bekleniyor…' }).waitFor();
    assert.equal(await line(), 'video.mp4 · 40,0 MB · Bağlantı bekleniyor… · %25 · 10,0 MB');
    loaded = 12 * MiB;
    await page.clock.fastForward(1100);
    await page.locator('#list p', { hasText: 'İndiriliyor · %30' }).waitFor();
  });

  test('"Paylaşımı bitir" ends the open share, and "Yeni aktarım" then opens another', async (t) => {
    const { page } = await controlPage(t);
    const ends = watchRequests(page, 'end');
    assert.equal(await visible(page, '#end'), false);
    await page.click('#receive');
    await page.locator('#qr img').waitFor();
    await page.click('#end');
    await page.locator('#step', { hasText: 'Bağlantı kapandı' }).waitFor();
    assert.equal(await text(page, '#instruction'), 'Paylaşımı bitirdiniz');
    assert.equal(await text(page, '#status'), 'Paylaşımı bitirdiniz');
    assert.deepEqual(ends.map((r) => r.postData()), ['{}']);
    assert.equal(await visible(page, '#end'), false);
    assert.equal(await visible(page, '#qr'), false);
    await page.click('#again');
    await page.locator('#choices').waitFor();
    assert.equal(await text(page, '#error'), '');
    await page.click('#receive');
    await page.locator('#qr img').waitFor();
    assert.equal(await visible(page, '#end'), true);
  });

  test('stopping the program during a share asks first', async (t) => {
    const { program, page } = await controlPage(t);
    await page.click('#receive');
    await page.locator('#qr img').waitFor();
    const asked = [];
    page.once('dialog', (dialog) => {
      asked.push(dialog.message());
      dialog.dismiss();
    });
    await page.click('#stop');
    assert.deepEqual(asked, ['Aktarım sürüyor. Yardımcıyı kapatmak aktarımı keser. Yine de kapatılsın mı?']);
    await sleep(1500);
    assert.equal(program.running(), true);
    assert.equal(await page.locator('#stop').isEnabled(), true);
    page.once('dialog', (dialog) => dialog.accept());
    await page.click('#stop');
    await page.locator('#status', { hasText: 'Yardımcı kapandı' }).waitFor();
    await waitFor(() => !program.running(), 'the program to end', 5000);
  });

  scenarios.run(scenarios.control, engine);

  test('receive: started here, completed from the phone; chosen files are not sent', async (t) => {
    const { program, page } = await controlPage(t);
    const prepares = watchRequests(page, 'prepare');
    const hosts = watchRequests(page, 'host');
    const folder = folderFor(t);
    await page.setInputFiles('#files', writeFiles(folder, [makeFile('gönderilmez.txt', 10, 30)]));
    await page.click('#receive');
    await page.locator('#qr img').waitFor();
    assert.deepEqual(prepares, []);
    assert.deepEqual(hosts.map((r) => r.postDataJSON()), [{ mode: 'receive', ip: '' }]);
    const status = await program.status();

    const { defaultBrowserType, ...iphone } = devices['iPhone 13'];
    const phone = await engine.browser.newContext({ ...iphone });
    t.after(() => phone.close());
    const phonePage = await phone.newPage();
    await phonePage.goto(status.url);
    const files = [makeFile('tatil fotoğrafı.jpg', 2 * MiB, 31), makeFile('not.txt', 1000, 32)];
    await phonePage.setInputFiles('#pick', writeFiles(folderFor(t), files));
    await phonePage.click('#send');
    await phonePage.locator('#done').waitFor({ timeout: 20000 });

    await page.locator('#step', { hasText: 'Tamamlandı' }).waitFor({ timeout: 10000 });
    const received = readFolder(program.receiveFolder);
    assert.deepEqual(Object.keys(received).sort(), files.map((f) => f.name).sort());
    for (const file of files) assert.ok(received[file.name].equals(file.data), `${file.name} differs`);
    assert.deepEqual((await page.locator('#list p').allTextContents()).sort(),
      ['not.txt · 1.000 bayt · Kaydedildi', 'tatil fotoğrafı.jpg · 2,0 MB · Kaydedildi']);
    assert.equal(await text(page, '#summary'), 'Alınan dosya: 2');
    // The received folder, one click away: the page asks the program's route, and shows its refusal.
    // (The route itself, with a stand-in opener, is tested natively.)
    const opens = [];
    let answer = { status: 200, body: '{"ok":true}' };
    await page.route('**/open-folder', (route) => {
      opens.push(route.request().postData());
      route.fulfill({ contentType: 'application/json', ...answer });
    });
    assert.equal(await text(page, '#openFolder'), 'Klasörü aç');
    await page.click('#openFolder');
    await waitFor(() => opens.length === 1, 'the open-folder request');
    assert.deepEqual(opens, ['{}']);
    assert.equal(await text(page, '#error'), '');
    answer = { status: 500, body: '{"error":"Klasör açılamadı"}' };
    await page.click('#openFolder');
    await page.locator('#error', { hasText: 'Klasör açılamadı' }).waitFor();
  });

  test('receive progress on the PC: the upload in flight with its bar and the total, the QR codes one tap away, the tab\'s title', async (t) => {
    const { program, page } = await controlPage(t);
    await page.click('#receive');
    await page.locator('#qr img').waitFor();
    const { url } = await program.status();
    // The file goes at a slow phone's pace, so that the PC sees it in flight.
    const phone = await engine.phone(t, url, { relay: { pace: (request) =>
      (Number(request.headers['content-length']) > MiB ? MiB : null) } });
    await phone.pick('#pick', writeFiles(folderFor(t), [makeFile('büyük video.mp4', 6 * MiB, 41)]));
    await phone.tap('#send');
    await page.locator('#list p', { hasText: 'Alınıyor' }).waitFor({ timeout: 10000 });
    assert.match(await text(page, '#list p'), /^büyük video\.mp4 · 6,0 MB · Alınıyor · %\d+ · [\d.,]+ (bayt|KB|MB)$/);
    assert.equal(await text(page, '#step'), 'Aktarım sürüyor');
    // No line asks for the QR code any more.
    assert.equal(await visible(page, '#status'), false);
    assert.equal(await visible(page, '#qr'), false);
    assert.equal(await visible(page, '#credentials'), false);
    assert.equal(await text(page, '#qrToggle'), 'QR kodlarını göster');
    assert.match(await text(page, '#totalText'), /^Toplam · %\d+ · [\d.,]+ (bayt|KB|MB) \/ 6,0 MB$/);
    await page.waitForFunction(() => /^%\d+ · Movinara Dora$/.test(document.title));
    await page.locator('#list .pace', { hasText: 'MB/sn' }).waitFor({ timeout: 5000 });
    await shot(page, 'receive-progress');
    await page.click('#qrToggle');
    await page.locator('#qr img').waitFor();
    assert.equal(await text(page, '#qrToggle'), 'QR kodlarını gizle');
    assert.equal(await visible(page, '#status'), true);
    assert.equal(await visible(page, '#list'), true);
    await page.click('#qrToggle');
    assert.equal(await visible(page, '#qr'), false);
    await page.locator('#step', { hasText: 'Tamamlandı' }).waitFor({ timeout: 20000 });
    assert.equal(await page.title(), '✓ Tamamlandı');
    assert.deepEqual(await page.locator('#list p').allTextContents(), ['büyük video.mp4 · 6,0 MB · Kaydedildi']);
    await page.click('#again');
    await page.locator('#choices').waitFor();
    assert.equal(await page.title(), 'Movinara Dora');
  });

  test('done is announced: leave asked for once, on the first share; one notification when a transfer ends, none without leave', async (t) => {
    // Each notification and each request for leave, as the page makes them.
    const spy = () => {
      window.notes = [];
      window.asked = 0;
      const Real = window.Notification;
      window.Notification = class extends Real {
        constructor(title, options) {
          super(title, options);
          window.notes.push([title, options.body]);
        }
      };
      window.Notification.requestPermission = () => {
        window.asked += 1;
        return Real.requestPermission();
      };
    };
    const receiveOne = async (page, program, name) => {
      await page.click('#receive');
      await page.locator('#qr img').waitFor();
      const phone = await engine.phone(t, (await program.status()).url);
      await phone.pick('#pick', writeFiles(folderFor(t), [makeFile(name, 3000, 42)]));
      await phone.tap('#send');
      await page.locator('#step', { hasText: 'Tamamlandı' }).waitFor({ timeout: 20000 });
    };
    {
      const { program, page } = await controlPage(t);
      await page.addInitScript(spy);
      await page.reload();
      await receiveOne(page, program, 'ilk.txt');
      assert.equal(await page.evaluate(() => window.asked), 1);
      await page.click('#again');
      await page.locator('#choices').waitFor();
      await page.click('#receive');
      await page.locator('#qr img').waitFor();
      // Not asked again, and nothing shown without leave.
      assert.equal(await page.evaluate(() => window.asked), 1);
      assert.deepEqual(await page.evaluate(() => window.notes), []);
    }
    {
      const { program, context, page } = await controlPage(t);
      await context.grantPermissions(['notifications']);
      await page.addInitScript(spy);
      await page.reload();
      await receiveOne(page, program, 'sonraki.txt');
      await sleep(2500);
      assert.deepEqual(await page.evaluate(() => window.notes), [['✓ Tamamlandı', 'Alınan dosya: 1']]);
      assert.equal(await page.evaluate(() => window.asked), 0);
    }
  });

  test('firewall: the notice of a hotspot share, its button, a refused prompt, then allowed', async (t) => {
    {
      // The program's own answer here: no firewall to ask, so no notice.
      const { page } = await controlPage(t);
      const checks = [];
      page.on('response', async (response) => {
        if (new URL(response.url()).pathname.endsWith('/firewall')) checks.push(await response.json());
      });
      await page.click('#receive');
      await page.locator('#qr img').waitFor();
      await waitFor(() => checks.length === 1);
      assert.deepEqual(checks, [{ firewall: 'none' }]);
      assert.equal(await visible(page, '#firewall'), false);
    }
    // The firewall's answers steered from here: blocked, a refused prompt, then an accepted one.
    const { page } = await controlPage(t);
    let state = 'blocked';
    const asked = [];
    const replies = [
      { status: 409, body: { error: 'İzin verilmedi; güvenlik duvarında hiçbir şey değişmedi.' } },
      { status: 200, body: { ok: true } },
    ];
    await page.route((url) => url.pathname.endsWith('/firewall'), async (route) => {
      const request = route.request();
      if (request.method() === 'GET') {
        await route.fulfill({ json: { firewall: state } });
        return;
      }
      asked.push(request.headers().origin);
      const reply = replies.shift();
      if (reply.status === 200) state = 'allowed';
      await route.fulfill({ status: reply.status, json: reply.body });
    });
    await page.click('#receive');
    await page.locator('#firewall').waitFor();
    assert.match(await text(page, '#firewallText'), /^Windows Güvenlik Duvarı telefonu engelleyecek/);
    assert.equal(await text(page, '#allowFirewall'), 'Güvenlik duvarına izin ver');
    assert.equal(await visible(page, '#qr'), true);
    await shot(page, 'firewall');

    await page.click('#allowFirewall');
    await page.locator('#firewallText', { hasText: 'İzin verilmedi' }).waitFor();
    assert.equal(await text(page, '#firewallText'),
      'İzin verilmedi; güvenlik duvarında hiçbir şey değişmedi. Telefon aktarım sayfasını açamaz; yeniden deneyebilirsiniz.');
    assert.equal(await visible(page, '#firewall'), true);
    assert.equal(await page.locator('#allowFirewall').isEnabled(), true);

    await page.click('#allowFirewall');
    await page.locator('#firewall').waitFor({ state: 'hidden' });
    assert.equal(asked.length, 2);
    assert.ok(asked.every((origin) => origin === new URL(page.url()).origin), 'each POST carries the page\'s origin');
    // The share's view goes on: the next stage is still there.
    await page.click('#next');
    assert.equal(await text(page, '#step'), '2 · Safari’de aç');
    assert.equal(await visible(page, '#firewall'), false);
  });

  test('firewall: a helper that ran but left the phone blocked, and an unknown answer, say so or nothing',
    async (t) => {
      for (const [answer, after] of [['blocked', true], ['unknown', false]]) {
        const { page } = await controlPage(t);
        let posted = false;
        await page.route((url) => url.pathname.endsWith('/firewall'), async (route) => {
          if (route.request().method() === 'POST') {
            posted = true;
            await route.fulfill({ json: { ok: true } });
          } else {
            await route.fulfill({ json: { firewall: posted ? answer : 'blocked' } });
          }
        });
        await page.click('#receive');
        await page.locator('#firewall').waitFor();
        await page.click('#allowFirewall');
        if (after) {
          await page.locator('#firewallText', { hasText: 'hâlâ engelliyor' }).waitFor();
          assert.equal(await visible(page, '#firewall'), true);
        } else {
          await page.locator('#firewall').waitFor({ state: 'hidden' });
        }
      }
    });

  test('firewall: the notice checks again while it shows, names each block, and says where the prompt is',
    async (t) => {
      // The page's clock moves only when the test says, a second at a time, until the condition holds.
      const advanceUntil = async (page, condition) => {
        for (let i = 0; i < 30 && !(await condition()); i++) await page.clock.fastForward(1000);
        assert.ok(await condition(), 'the page never got there');
      };
      const firewallPage = async () => {
        const { page } = await controlPage(t, undefined, engine.browser, { clock: true });
        const firewall = { state: 'blocked', checks: 0, posts: 0, answer: null };
        await page.route((url) => url.pathname.endsWith('/firewall'), async (route) => {
          if (route.request().method() === 'GET') {
            firewall.checks++;
            await route.fulfill({ json: { firewall: firewall.state } });
            return;
          }
          firewall.posts++;
          await new Promise((resolve) => { firewall.answer = resolve; });
          await route.fulfill({ json: { ok: true } });
        });
        await page.click('#receive');
        await advanceUntil(page, () => visible(page, '#firewall'));
        return { page, firewall };
      };
      {
        // Windows' own prompt answered while the notice shows: it goes without a click.
        const { page, firewall } = await firewallPage();
        assert.match(await text(page, '#firewallText'), /^Windows Güvenlik Duvarı telefonu engelleyecek/);
        const first = firewall.checks;
        await page.clock.fastForward(3000);
        await waitFor(() => firewall.checks === first + 1);
        assert.equal(await visible(page, '#firewall'), true);
        firewall.state = 'allowed';
        await advanceUntil(page, async () => !(await visible(page, '#firewall')));
        const last = firewall.checks;
        await page.clock.fastForward(15000);
        assert.equal(firewall.checks, last, 'no check once the notice is gone');
        assert.equal(firewall.posts, 0);
      }
      const { page, firewall } = await firewallPage();
      firewall.state = 'blockall';
      await advanceUntil(page, async () => /ortak ağlarda gelen bütün bağlantıları/.test(await text(page, '#firewallText')));
      assert.equal(await text(page, '#firewallText'),
        'Windows Güvenlik Duvarı ortak ağlarda gelen bütün bağlantıları engelliyor: telefon geçici ağa katılır ama ' +
        'aktarım sayfası açılmaz. Windows Güvenliği’nde “Güvenlik duvarı ve ağ koruması”, “Ortak ağ” bölümünde ' +
        '“Gelen tüm bağlantıları engeller” kutusunun işaretini kaldırın.');
      assert.equal(await visible(page, '#allowFirewall'), false, 'the helper cannot change that setting');
      firewall.state = 'policy';
      await advanceUntil(page, async () => /grup ilkesi/.test(await text(page, '#firewallText')));
      assert.equal(await text(page, '#firewallText'),
        'Bu bilgisayarın güvenlik duvarını kuruluşunuzun grup ilkesi yönetiyor ve Movinara Dora’yı engelliyor: ' +
        'telefon geçici ağa katılır ama aktarım sayfası açılmaz. BT yöneticinizden, Movinara Dora’ya ortak ağlarda ' +
        'gelen bağlantılar için izin vermesini isteyin.');
      assert.equal(await visible(page, '#allowFirewall'), false);
      firewall.state = 'blocked';
      await advanceUntil(page, () => visible(page, '#allowFirewall'));
      assert.match(await text(page, '#firewallText'), /^Windows Güvenlik Duvarı telefonu engelleyecek/);

      // While Windows asks, the page says where its prompt may be and reads nothing.
      await page.click('#allowFirewall');
      await waitFor(() => firewall.answer !== null);
      assert.equal(await text(page, '#firewallText'),
        'Windows’un sorusu bekleniyor. Öne gelmediyse görev çubuğunda yanıp sönen simgeye tıklayın ve “Evet” deyin.');
      const asked = firewall.checks;
      await page.clock.fastForward(10000);
      assert.equal(firewall.checks, asked);
      firewall.state = 'allowed';
      firewall.answer();
      await page.locator('#firewall').waitFor({ state: 'hidden' });
      assert.equal(firewall.posts, 1);
    });

  test('errors: a request that fails reads in Turkish, once, in the error\'s look and in view, and goes with the next attempt', async (t) => {
    const { page } = await controlPage(t);
    await page.setViewportSize({ width: 390, height: 700 });
    await page.route('**/host', (route) => route.abort('connectionrefused'));
    await page.click('#receive');
    await page.locator('#error', { hasText: 'Yardımcıya ulaşılamadı; program kapanmış olabilir.' }).waitFor();
    assert.equal(await page.locator('#error').evaluate((p) => getComputedStyle(p).color), 'rgb(255, 188, 169)');
    assert.equal(await page.getByText('Yardımcıya ulaşılamadı', { exact: false }).count(), 1);
    // Kept in view however far the page is scrolled.
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    assert.ok(await page.evaluate(() => window.scrollY) > 0, 'the page does not scroll');
    assert.equal(await page.locator('#error').evaluate((element) => {
      const box = element.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    }), true);
    // A reply without a reason of the program's own.
    await page.unroute('**/host');
    await page.route('**/host', (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>Bad Gateway</h1>' }));
    await page.click('#receive');
    await page.locator('#error', { hasText: 'İstek yerine getirilemedi (502).' }).waitFor();
    await page.unroute('**/host');
    await page.click('#receive');
    await page.locator('#qr img').waitFor();
    assert.equal(await text(page, '#error'), '');
  });

  test('send refuses a bad choice of files before any request', async (t) => {
    const { page } = await controlPage(t);
    const folder = folderFor(t);
    const requests = [...['prepare', 'host'].map((route) => watchRequests(page, route))];
    const huge = path.join(folder, 'büyük.bin');
    fs.writeFileSync(huge, '');
    fs.truncateSync(huge, 1073741825);
    const choices = [
      ['no file', []],
      ['21 files', writeFiles(folder, Array.from({ length: 21 }, (_, i) => makeFile(`p${i}.txt`, 5, 40 + i)))],
      ['an empty file', writeFiles(folder, [makeFile('dolu.txt', 5, 70), makeFile('boş.txt', 0, 71)])],
      ['a file over 1 GiB', [huge]],
    ];
    for (const [what, files] of choices) {
      await page.evaluate(() => { document.getElementById('error').textContent = ''; });
      await page.setInputFiles('#files', files);
      await page.click('#send');
      assert.equal(await text(page, '#error'), '1–20 dolu dosya seçin. Dosya başına sınır 1 GB.', what);
      assert.equal(await page.locator('#send').isEnabled(), true, what);
    }
    assert.deepEqual(requests.flat(), []);
  });

  test('send refuses a file that changed on disk after it was chosen, before or while it is copied', async (t) => {
    const { program, page } = await controlPage(t);
    const folder = folderFor(t);
    // Within a second of its choice, Chromium alone would send it, under its new length.
    const grow = (file) => fs.appendFileSync(file, 'bir satır daha');
    // A program that saves the document anew: the same size, another time.
    const rewrite = (file) => {
      const data = fs.readFileSync(file);
      data[0] ^= 1;
      fs.writeFileSync(file, data);
      const later = new Date(Date.now() + 5000);
      fs.utimesSync(file, later, later);
    };
    const changed = (name) => name + ' dosyası seçildikten sonra değişti. Onu değiştiren programı kapatın, dosyayı ' +
      'yeniden seçip yeniden deneyin.';
    const refused = (route) => route.fulfill({ status: 400, contentType: 'application/json',
      body: '{"error":"Dosya tam alınamadı"}' });
    // [case, its file, changed before the send, changed while the program's copy is under way, how
    //  the copy's request ends (by default it reaches the program), the message, the copy's requests]
    const cases = [
      ['grown after it was chosen', 'rapor.docx', grow, null, null, changed('rapor.docx'), 0],
      ['saved anew while it is copied', 'tablo.xlsx', null, rewrite, null, changed('tablo.xlsx'), 1],
      ['unchanged, the link breaks', 'not.txt', null, null, (route) => route.abort('connectionreset'),
        'Yerel bağlantı kesildi', 1],
      ['unchanged, the program refuses it', 'liste.csv', null, null, refused, 'Dosya hazırlanamadı', 1],
    ];
    for (const [what, name, before, during, answer, message, requests] of cases) {
      const [file] = writeFiles(folder, [makeFile(name, 256 * 1024, name.length)]);
      await page.evaluate(() => { document.getElementById('error').textContent = ''; });
      await page.setInputFiles('#files', file);
      const seen = watchRequests(page, 'prepare');
      await page.route('**/prepare', async (route) => {
        if (during) during(file);
        await (answer ? answer(route) : route.continue());
      });
      if (before) before(file);
      await page.click('#send');
      // The error, or the share that should not have opened.
      await page.locator('#error:not(:empty), #qr img').first().waitFor();
      await page.unroute('**/prepare');
      assert.equal(await text(page, '#error'), message, what);
      assert.equal(seen.length, requests, what);
      assert.equal(await page.locator('#send').isEnabled(), true, what);
      assert.deepEqual((await program.status()).files, [], what);
      // Neither a copy nor a temporary file in the staging folder, which the program's temporary
      // folder (its home here) holds.
      assert.deepEqual(fs.readdirSync(program.home, { recursive: true }).filter((name) => name.includes(path.sep)), [],
        what);
    }
  });

  test('a share that fails shows its status; one that closes shows the closed view', async (t) => {
    {
      const { page } = await controlPage(t, { reply: '{"ok":false,"error":"Kablosuz bağdaştırıcı kapalı"}' });
      await page.click('#receive');
      await page.locator('#instruction', { hasText: 'Kablosuz bağdaştırıcı kapalı' }).waitFor();
      // Said once, in the card, not again in the status line's look.
      assert.equal(await visible(page, '#status'), false);
      // The reason in the warning look, a heading that no longer says it is being prepared, and a way back.
      await page.locator('#step', { hasText: 'Paylaşım açılamadı' }).waitFor();
      assert.equal(await text(page, '#instruction'), 'Wi-Fi geçici ağ başlatılamadı. Kablosuz bağdaştırıcı kapalı');
      assert.equal(await page.locator('#instruction').evaluate((p) => getComputedStyle(p).color), 'rgb(255, 188, 169)');
      assert.equal(await visible(page, '#choices'), false);
      await shot(page, 'failed');
      // Polls that follow keep the view.
      await sleep(1500);
      assert.equal(await text(page, '#step'), 'Paylaşım açılamadı');
      await page.click('#retry');
      await page.locator('#choices').waitFor();
      assert.equal(await visible(page, '#sharing'), false);
      assert.equal(await page.locator('#receive').isEnabled(), true);
    }
    {
      // A network address that is not this machine's: the share cannot listen there and stops.
      const { page } = await controlPage(t, { reply: '{"ok":true,"ip":"10.255.255.254"}' });
      await page.click('#receive');
      await page.locator('#step', { hasText: 'Bağlantı kapandı' }).waitFor();
      assert.equal(await text(page, '#instruction'), 'Yerel aktarım sunucusu açılamadı');
      assert.equal(await visible(page, '#qr'), false);
      assert.equal(await visible(page, '#again'), true);
      await shot(page, 'closed');
    }
  });

  test('joined: the phone\'s page opens once in a new tab, until the link ends', async (t) => {
    // Needs a network namespace of its own (root, or a user namespace), where the phone's private
    // address can live on the loopback interface.
    if (spawnSync('unshare', ['--net', 'true']).status !== 0) {
      t.skip('no network namespace here');
      return;
    }
    const run = spawnSync('unshare', ['--net', process.execPath, path.join(__dirname, 'joined.js')], {
      env: { ...process.env, MOVINARA_JOINED_NAMESPACE: '1' }, encoding: 'utf8', timeout: 120000 });
    assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
  });

  test('the stop button ends the program about a second later', async (t) => {
    const { program, page } = await controlPage(t);
    const stopped = watchRequests(page, 'stop');
    // The view at the moment the reply is shown; a status poll that still arrives then shows the
    // closed view.
    await page.evaluate(() => {
      const status = document.getElementById('status');
      window.stoppedView = new Promise((resolve) => new MutationObserver((changes, observer) => {
        if (status.textContent !== 'Yardımcı kapandı') return;
        observer.disconnect();
        resolve({ stop: document.getElementById('stop').disabled,
          shown: ['choices', 'confirm', 'sharing'].filter((id) => !document.getElementById(id).hidden) });
      }).observe(status, { childList: true, characterData: true, subtree: true }));
    });
    await page.click('#stop');
    assert.deepEqual(await page.evaluate(() => window.stoppedView), { stop: true, shown: [] });
    // The last view has nothing left to press.
    assert.equal(await text(page, '#final'), 'Movinara Dora kapandı. Bu sekmeyi kapatabilirsiniz.');
    assert.equal(await page.locator('button:visible, a:visible, label:visible, input:visible').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'final');
    assert.equal(await visible(page, 'footer'), false);
    const answered = Date.now();
    assert.deepEqual(stopped.map((r) => r.postData()), ['{}']);
    await waitFor(() => !program.running(), 'the program to end', 5000);
    const took = Date.now() - answered;
    assert.ok(took < 3000, `ended ${took} ms after the reply`);
    await sleep(1500);
    await shot(page, 'stopped');
  });
});
