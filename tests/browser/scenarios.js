// The flows that every engine runs, written once against the engines of drivers.js, each against
// the real program: the transfer page at a phone's size (`transfer`) and the control page's send
// flow with a phone-sized page beside it (`control`). run(table, engine) makes a test of each.
//
// Downloads count by what the user gets: the files that the browser's download manager saved, by
// their names and bytes, and the receipts that reached the program. The phone's page goes through
// a relay (shareRelay) wherever a scenario reads its requests, paces or breaks them.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { cutDownload, startProgram, openShare, makeFile, writeFiles, readFolder, waitFor, measureLayout,
  assertPhoneLayout, randomPoints, cutAt, readZip, accessibilityViolations } = require('./harness');
const { readQr } = require('./qr');

const MiB = 1048576;
const gaveUp = 'Bağlantı birkaç dakikadır kurulamıyor. Telefonun bilgisayarın Wi-Fi ağında olduğunu denetleyip ' +
  'Toplu gönder’e yeniden dokunun; aktarım kaldığı yerden sürer.';
const retrying = 'Bağlantı kesildi; kaldığı yerden yeniden deneniyor…';
const giveUp = 3 * 60 * 1000;
const awakeLine = 'Ekran açık kalır; aktarım bitene kadar bu sayfayı açık tutun.';
const closed = 'Bilgisayar paylaşımı kapattı ya da bağlantı koptu. Yeni aktarım için bilgisayarda yeniden paylaşım başlatın.';

async function waitText(page, selector, expected, timeout = 15000) {
  let last;
  await waitFor(async () => (last = await page.text(selector)) === expected, `${selector} to read "${expected}"`, timeout)
    .catch((error) => {
      throw new Error(`${error.message}; it reads "${last}"`);
    });
}

const waitShown = (page, selector, timeout = 15000) => waitFor(() => page.visible(selector), `${selector} to show`, timeout);

async function waitTexts(page, selector, expected, timeout = 15000) {
  let last;
  await waitFor(async () => JSON.stringify(last = await page.texts(selector)) === JSON.stringify(expected),
    `${selector} to read ${JSON.stringify(expected)}`, timeout).catch((error) => {
    throw new Error(`${error.message}; they read ${JSON.stringify(last)}`);
  });
}

// A share of its own that ends with the test.
async function shareFor(t, mode, files) {
  const share = await openShare(mode, files);
  t.after(() => share.close());
  return share;
}

// The relay's requests of a method whose path ends in `route`.
const requestsTo = (relay, method, route) => relay.requests.filter((r) => r.method === method && r.path.endsWith('/' + route));
const receipts = (relay) => requestsTo(relay, 'POST', 'received');
const fetches = (relay) => relay.requests.filter((r) => r.method === 'GET' && r.path.includes('/file/'));

// Waits until a state poll that the page starts from now on has had its reply.
async function nextStatePoll(relay) {
  const seen = requestsTo(relay, 'GET', 'state').length;
  await waitFor(() => requestsTo(relay, 'GET', 'state')[seen]?.ended, 'the next state poll');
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

// The files of a folder under their final names, and the hidden partial uploads that the program
// keeps beside them.
const finalNames = (folder) => Object.keys(readFolder(folder)).filter((name) => !name.startsWith('.'));
const partials = (folder) => Object.keys(readFolder(folder)).filter((name) => name.startsWith('.movinara-'));

// Watches, from before the tap that starts a transfer, the page's means of keeping the screen on:
// the videos that it plays and the screen wake locks that it takes (where the page counts as a
// secure context, as on loopback). awake(page) tells whether one of them holds now.
function watchAwake(page) {
  return page.evaluate(() => {
    window.keepers = { videos: [], locks: [] };
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function (...args) {
      window.keepers.videos.push(this);
      return play.apply(this, args);
    };
    if (navigator.wakeLock) {
      const request = navigator.wakeLock.request.bind(navigator.wakeLock);
      navigator.wakeLock.request = (type) => request(type).then((lock) => {
        window.keepers.locks.push(lock);
        return lock;
      });
    }
  });
}
const awake = (page) => page.evaluate(() =>
  window.keepers.videos.some((video) => !video.paused) || window.keepers.locks.some((lock) => !lock.released));

// With MOVINARA_SCREENSHOTS set to a folder, each view is saved there to be looked at (Chromium's
// under the view's name, the other engines' with theirs before it).
async function shot(engine, page, name) {
  // Each view passes axe-core's rules in both looks (checked in Chromium).
  if (engine.name === 'chromium') assert.deepEqual(await accessibilityViolations(page.raw), [], `axe-core: ${name}`);
  const folder = process.env.MOVINARA_SCREENSHOTS;
  const file = engine.name === 'chromium' ? name : `${engine.name}-${name}`;
  if (folder) await page.screenshot(path.join(folder, `${file}.png`));
}

// The code that a page shows in its QR image, from a screenshot of it.
async function shownQr(engine, t, page) {
  const file = path.join(engine.folder(t), 'qr.png');
  await page.screenshot(file, '#qr img');
  return readQr(file);
}

const transfer = [
  {
    name: 'a 21st file is refused by name as soon as it is picked, and the refusal is in view at phone width',
    async run(t, engine) {
      const share = await shareFor(t, 'receive');
      const page = await engine.phone(t, share.url);
      await waitText(page, '#heading', 'Dosya gönder');
      const many = Array.from({ length: 21 }, (_, i) => makeFile(`parça ${i + 1}.txt`, 100 + i, 90 + i));
      await page.pick('#pick', writeFiles(engine.folder(t), many));
      await waitText(page, '#selectionError', 'parça 21.txt seçilemedi: en fazla 20 dosya seçin.');
      assert.equal(await page.evaluate(() => {
        const box = document.getElementById('selectionError').getBoundingClientRect();
        return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
      }), true);
      assert.deepEqual(Object.keys(readFolder(share.receiveFolder)), []);
    },
  },

  {
    name: 'receive: a batch of three files lands byte for byte in the receive folder, with its progress shown',
    async run(t, engine) {
      const share = await shareFor(t, 'receive');
      // The large file goes at a phone's pace, so that its progress has time to be drawn, however
      // fast the machine.
      const page = await engine.phone(t, share.url, { relay: { pace: (request) =>
        (Number(request.headers['content-length']) > 10 * MiB ? 16 * MiB : null) } });
      const files = [
        makeFile('büyük kayıt.mov', 16 * MiB, 61),
        makeFile('Çiçekler ve ağaçlar — İstanbul.txt', 1536 * 1024 + 7, 2),
        makeFile('foto (1).jpg', 70 * 1024, 3),
      ];
      await waitText(page, '#heading', 'Dosya gönder');
      assert.equal(await page.text('#intro'), 'Dosyalarınızı seçip gönderin. Karşı cihaza otomatik kaydedilir.');
      assert.equal(await page.text('#notice'), 'Dosyalar doğrudan bilgisayara aktarılır');
      assert.equal(await page.visible('#bulk'), false);
      assert.equal(await page.enabled('#send'), false);
      await waitFor(() => page.evaluate(() => document.querySelector('img').complete), 'the logo');
      assert.equal(await page.evaluate(() => document.querySelector('img').naturalWidth), 128);

      await page.pick('#pick', writeFiles(engine.folder(t), files));
      await waitText(page, '#send', 'Toplu gönder · 3 dosya');
      assert.equal(await page.enabled('#send'), true);
      assert.deepEqual(await page.texts('#selected .row p'),
        ['Sırada · %0 · 0 bayt / 16,0 MB', 'Sırada · %0 · 0 bayt / 1,5 MB', 'Sırada · %0 · 0 bayt / 70 KB']);
      await shot(engine, page, 'transfer-picked');
      assert.equal(await page.evaluate(() => document.querySelectorAll('#selected progress')[1].getAttribute('aria-label')),
        'Çiçekler ve ağaçlar — İstanbul.txt aktarım ilerlemesi');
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
      await waitShown(page, '#done', 60000);
      assert.equal(await page.visible('#work'), false);
      await shot(engine, page, 'transfer-sent');
      // The state poll may finish the share before the batch has read the last result; the rows
      // still reach their final text.
      await waitTexts(page, '#selected .row p', ['✓ Aktarıldı · 16,0 MB', '✓ Aktarıldı · 1,5 MB', '✓ Aktarıldı · 70 KB']);
      const received = readFolder(share.receiveFolder);
      assert.deepEqual(Object.keys(received).sort(), files.map((f) => f.name).sort());
      for (const file of files) assert.ok(received[file.name].equals(file.data), `${file.name} differs`);

      const progress = (await page.evaluate(() => window.drawn)).filter(([, line]) => line.startsWith('Gönderiliyor'));
      assert.ok(progress.length > 0, 'no progress was shown');
      for (const [value, line] of progress) {
        assert.match(line, /^Gönderiliyor · %\d+ · [\d.,]+ (bayt|[KM]B) \/ 16,0 MB( · [\d.,]+ (bayt|[KM]B)\/sn)?/);
        assert.ok(value > 0 && value <= files[0].data.length, `bar at ${value}`);
      }
      const values = progress.map(([value]) => value);
      assert.ok(values[0] < files[0].data.length, 'no progress was shown before the file had gone');
      assert.deepEqual(values, [...values].sort((a, b) => a - b), 'the bar went back');

      // One batch: each upload names it, its size and its file.
      const uploads = requestsTo(page.relay, 'POST', 'upload').map((r) => r.headers);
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
      // page's kept-alive connection answering; on a phone the temporary network ends with the
      // share. Here the program's end stands in for that.
      assert.equal(await page.text('#closeTitle'), 'Bağlantı kapanıyor…');
      await waitFor(async () => (await share.status()).status === 'Tamamlandı · geçici bağlantı kapandı',
        'the share to stop');
      await share.end();
      await waitText(page, '#closeTitle', 'Bağlantı kapandı', 10000);
      assert.equal(await page.text('#closeDetail'), 'Paylaşım bağlantısı sona erdi. Bu sayfayı kapatabilirsiniz.');
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('closeStatus')).borderTopColor),
        'rgb(80, 226, 195)');
    },
  },

  {
    name: 'send: each tap saves one file through the download manager, and the page confirms it once it went out',
    async run(t, engine) {
      const files = [makeFile('Ödev notları ğüşı.txt', 200 * 1024, 4), makeFile('klip "1".bin', 1200 * 1024 + 3, 5)];
      const share = await shareFor(t, 'send', files);
      const page = await engine.phone(t, share.url, { relay: {} });
      await waitText(page, '#heading', 'Dosyalar hazır');
      assert.equal(await page.text('#intro'),
        'Toplu indir ile tüm dosyaları alın; isterseniz tek tek de indirebilirsiniz.');
      assert.equal(await page.visible('#upload'), false);
      assert.equal(await page.visible('#bulk'), true);
      // The program keeps the second name as it can store it.
      const names = ['Ödev notları ğüşı.txt', 'klip _1_.bin'];
      await waitTexts(page, '#files .card strong', names);
      // Nothing has reached this phone yet.
      await waitTexts(page, '#files .card p', ['Hazır · %0 · 0 bayt / 0,2 MB', 'Hazır · %0 · 0 bayt / 1,2 MB']);
      assert.equal(await page.text('#notice'), 'Dosyalar doğrudan bu cihaza indirilir.');
      assert.deepEqual(await page.texts('#files .card a'), ['İndir', 'İndir']);
      assert.equal(await page.text('#all'), 'Toplu indir');
      await shot(engine, page, 'transfer-offered');
      assertPhoneLayout(await page.evaluate(measureLayout));

      for (const [i, file] of files.entries()) {
        await page.tap('#all');
        // Saved under the name that the program gives it.
        await waitFor(() => engine.saved()[names[i]]?.equals(file.data), `${names[i]} saved whole`, 20000);
        if (i === 0) {
          // Once the first went out and was confirmed, the button offers the next one.
          await waitText(page, '#all', 'Sıradaki dosyayı indir · 1 dosya kaldı');
          assert.equal(await page.attribute('#all', 'class'), 'next');
          await waitFor(async () => (await page.texts('#files .card a')).includes('✓ Aktarıldı'), 'the file confirmed');
          assert.equal((await page.texts('#files .card p'))[0], 'İndirildi · %100 · 0,2 MB / 0,2 MB');
          assert.equal(await page.text('#notice'), 'Dosya alındı. Sıradaki dosya için vurgulanan düğmeye dokunun.');
          assert.equal(receipts(page.relay).length, 1);
        }
      }
      await waitShown(page, '#done', 20000);
      // The done view says where the phone keeps what it downloaded.
      assert.match(await page.text('#where'), /^İndirdiğiniz dosyalar /);
      await shot(engine, page, 'transfer-done');
      // Nothing else is in the folder: no partial or duplicate download.
      assert.deepEqual(Object.keys(engine.saved()).sort(), [...names].sort());
      const status = await share.status();
      assert.deepEqual(status.files.map((f) => [f.downloaded, f.sent]), [[true, true], [true, true]]);
      assert.equal(status.finished, true);
      const ids = status.files.map((f) => f.id).sort();
      assert.deepEqual(receipts(page.relay).map((r) => r.headers['x-file-id']).sort(), ids);
      // Each file was fetched once, through its link, by the browser itself.
      for (const request of fetches(page.relay)) assert.match(request.path, /\/file\/[0-9a-f]{16}$/);
      assert.deepEqual(fetches(page.relay).map((r) => r.path.split('/').pop()).sort(), ids);
      assert.equal(await page.evaluate(() => location.pathname), new URL(share.url).pathname);
    },
  },

  {
    name: 'send: a download declined or cut short gives no receipt; the page says so, and the file can be fetched again',
    async run(t, engine) {
      // Larger than what the socket buffers take in before the browser gives up.
      const file = makeFile('Yedek ğ.zip', 24 * MiB, 6);
      const share = await shareFor(t, 'send', [file]);
      // Chromium's download manager declines the download, as a user who says no. In the other
      // engines the network breaks down 1 MiB into each download while `cutting` holds.
      const decline = engine.declinesDownloads;
      let cutting = !decline;
      const page = await engine.phone(t, share.url, { clock: true, decline,
        relay: { cut: (request) => (cutting && request.url.includes('/file/') ? MiB : null) } });
      await waitText(page, '#heading', 'Dosyalar hazır');
      await waitFor(async () => (await page.texts('#files .card')).length === 1, 'the file card');
      await page.tap('#all');
      if (decline) assert.ok(await waitFor(() => page.declined[0], 'the declined download'), 'the download did not fail');
      await waitText(page, '#files .card a', 'İndiriliyor…');
      assert.equal(await page.text('#notice'), 'Dosyalar alınıyor…');
      // The program has seen the download end short, and the page shows what went out.
      const { loaded, bytes } = await cutDownload(share);
      const line = (await import('../../web/transfer.js')).metrics(loaded, bytes, 0, 'İndiriliyor').split(' / ')[0];
      await waitFor(async () => (await page.text('#files .card p')).startsWith(line + ' / '), 'the bytes that went out');
      // After 8 s without anything new the file waits, as the browser may resume it, and may be
      // fetched again at once; a few minutes later the page gives it up.
      await page.evaluate(() => window.skipAhead(9000));
      await waitText(page, '#notice',
        'Yedek ğ.zip bekliyor: bağlantı kesilmiş olabilir. Tarayıcı indirmeyi sürdürünce kendiliğinden devam eder.');
      assert.match(await page.text('#files .card p'), /^Bağlantı bekleniyor… · %\d+ · [\d.,]+ (bayt|[KM]B) \/ 24,0 MB$/);
      assert.equal(await page.text('#files .card a'), 'Yeniden indir');
      assert.equal(await page.attribute('#files .card a', 'aria-disabled'), null);
      await page.evaluate((ms) => window.skipAhead(ms), giveUp);
      await waitText(page, '#notice',
        'Yedek ğ.zip dosyası indirilemedi: indirme onaylanmadı ya da yarıda kesildi. Yeniden deneyin.');
      assert.match(await page.text('#files .card p'), /^İndirilemedi · %\d+ · [\d.,]+ (bayt|[KM]B) \/ 24,0 MB$/);
      await expectSaysFailed(() => page.text('#files .card p'));
      assert.equal(await page.text('#files .card a'), 'İndir');
      assert.equal(await page.enabled('#all'), true);
      assert.deepEqual(receipts(page.relay), []);
      assert.deepEqual((await share.status()).files.map((f) => [f.sent, f.downloaded]), [[false, false]]);
      assert.ok(!Object.values(engine.saved()).some((data) => data.equals(file.data)), 'the cut file was saved whole');

      // Fetched again (in Chromium from a page that saves downloads), it is saved and confirmed. A
      // download manager may keep what it had of the cut download under the file's name and save
      // the new one under a numbered name; the whole file must be there once.
      cutting = false;
      const again = decline ? await engine.phone(t, page.relay.url) : page;
      await waitFor(() => again.enabled('#all'), 'the download button');
      await again.tap('#all');
      await waitShown(again, '#done', 30000);
      await waitFor(() => Object.values(engine.saved()).filter((data) => data.equals(file.data)).length === 1,
        'the file saved whole', 30000);
      assert.deepEqual((await share.status()).files.map((f) => [f.sent, f.downloaded]), [[true, true]]);
      assert.equal(receipts(page.relay).length, 1);
      assert.ok(fetches(page.relay).length >= 2, 'the file was not fetched again');
    },
  },

  {
    name: 'receive: an upload cut at random points goes on by itself from what the PC holds, with the screen kept on meanwhile; nothing goes again from zero, nothing is left behind',
    async run(t, engine) {
      // A name as an Apple device gives it, decomposed; it is stored composed.
      const file = makeFile('C\u0327ekim g\u0306ece.mov', 6 * MiB, 71);
      const stored = 'Çekim ğece.mov';
      const share = await shareFor(t, 'receive');
      const points = randomPoints(file.data.length, 3);
      const page = await engine.phone(t, share.url, { relay: { closeEach: true,
        cut: (request) => (request.method === 'POST' && request.url.endsWith('/upload') ? cutAt(points, request) : null),
      } });
      await waitText(page, '#heading', 'Dosya gönder');
      await page.pick('#pick', writeFiles(engine.folder(t), [file]));
      await waitText(page, '#send', 'Toplu gönder · 1 dosya');
      await watchAwake(page);
      assert.equal(await page.visible('#awake'), false);
      await page.click('#send');
      // Between a cut and the next request the page waits, the file waits for the link, the screen kept on.
      await waitText(page, '#notice', retrying, 30000);
      // The wake lock or the video starts a moment after the tap.
      await waitFor(() => awake(page), 'the screen to be kept on', 5000);
      assert.equal(await page.text('#awake'), awakeLine);
      assert.equal(await page.visible('#awake'), true);
      await waitShown(page, '#done', 60000);
      await waitFor(async () => !(await awake(page)), 'the screen let go');

      const posts = requestsTo(page.relay, 'POST', 'upload');
      const offsets = posts.map((r) => Number(r.headers['upload-offset']));
      assert.equal(posts.length, points.length + 1, `offsets ${offsets} for cuts at ${points}`);
      assert.deepEqual(offsets, [0, ...points]);
      const keys = new Set(posts.map((r) => r.headers['upload-key']));
      assert.equal(keys.size, 1);
      assert.match([...keys][0], /^[A-Za-z0-9_-]{16,64}$/);
      for (const request of posts) {
        assert.equal(request.headers['upload-length'], String(file.data.length));
        assert.equal(decodeURIComponent(request.headers['x-file-name']), stored);
      }
      // What crossed the link: each byte once.
      const crossed = posts.reduce((sum, r) => sum + r.passed, 0);
      assert.ok(crossed <= file.data.length * 1.01, `${crossed} bytes sent for ${file.data.length}`);
      assert.equal(requestsTo(page.relay, 'HEAD', 'upload/' + [...keys][0]).length, points.length);
      const received = readFolder(share.receiveFolder);
      assert.ok(received[stored]?.equals(file.data), 'the received file differs');

      // Once the share has ended, nothing of the upload is left but the file.
      await waitFor(async () => (await share.status()).closed, 'the share to end', 20000);
      assert.deepEqual(Object.keys(readFolder(share.receiveFolder)), [stored]);
    },
  },

  {
    name: 'send: all files as one ZIP in one tap: the archive saved whole, every file confirmed, the screen kept on meanwhile',
    async run(t, engine) {
      const files = [makeFile('Ödev notları ğüşı.txt', 300 * 1024, 81), makeFile('foto 1.jpg', 2 * MiB + 5, 82),
        makeFile('ses kaydı.m4a', MiB, 83)];
      const share = await shareFor(t, 'send', files);
      // The archive at a phone's pace, so that its progress can be watched.
      const page = await engine.phone(t, share.url, { relay: {
        pace: (request) => (request.url.endsWith('/files.zip') ? 2 * MiB : null) } });
      await waitText(page, '#heading', 'Dosyalar hazır');
      await waitShown(page, '#zip');
      assert.equal(await page.text('#zip'), 'Tümünü tek ZIP olarak indir');
      assert.equal(await page.text('#zipNote'), '3 dosya tek dosyada, 3,3 MB. iPhone’da Dosyalar uygulamasında ZIP’e dokununca açılır.');
      assertPhoneLayout(await page.evaluate(measureLayout));
      await shot(engine, page, 'transfer-zip');
      await watchAwake(page);
      await page.tap('#zip');
      await waitText(page, '#zip', 'ZIP indiriliyor…');
      // The wake lock or the video starts a moment after the tap.
      await waitFor(() => awake(page), 'the screen to be kept on', 5000);
      assert.equal(await page.visible('#awake'), true);
      await waitShown(page, '#done', 30000);
      // A wake lock's release ends a moment later.
      await waitFor(async () => !(await awake(page)), 'the screen let go');

      let saved = {};
      await waitFor(() => Object.keys(saved = engine.saved()).length === 1, 'the archive saved', 20000);
      const [name] = Object.keys(saved);
      assert.match(name, /^Movinara-\d{4}-\d{2}-\d{2}\.zip$/);
      const entries = readZip(saved[name]);
      assert.deepEqual(Object.keys(entries), files.map((f) => f.name));
      for (const file of files) assert.ok(entries[file.name].equals(file.data), `${file.name} differs`);
      // One request for everything, and a receipt for each file.
      const gets = page.relay.requests.filter((r) => r.method === 'GET' && /\/(file\/|files\.zip)/.test(r.path));
      assert.ok(gets.every((r) => r.path.endsWith('/files.zip')), 'a file was fetched on its own');
      const status = await share.status();
      assert.deepEqual(status.files.map((f) => [f.sent, f.downloaded]), [[true, true], [true, true], [true, true]]);
      assert.deepEqual(receipts(page.relay).map((r) => r.headers['x-file-id']).sort(), status.files.map((f) => f.id).sort());
    },
  },

  // The network breaks down 1 MiB into the second file, and then every request about that file is
  // refused, until the page has given up (a few minutes that the page's clock skips). The share is
  // still open: sending the same pick again goes on from what the PC holds, while a new pick is
  // refused, as the program holds the share to the first batch.
  ...[
    { retry: 'the same pick completes the batch', samePick: true },
    { retry: 'a new pick of the missing file is refused; once the PC stops the share, the page says so and nothing can be sent',
      samePick: false },
  ].map(({ retry, samePick }) => ({
    name: `a batch whose link stays down is given up in the page's own words and in the row; sending again ${retry}`,
    async run(t, engine) {
      const files = [makeFile('ilk.bin', 200 * 1024, 64), makeFile('ikinci parça.bin', 8 * MiB, 65)];
      const share = await shareFor(t, 'receive');
      let broken = true;
      let cuts = 0;
      const second = (request) => decodeURIComponent(request.headers['x-file-name'] || '') === 'ikinci parça.bin';
      const page = await engine.phone(t, share.url, { clock: true, relay: { closeEach: true,
        cut: (request) => (broken && second(request) && cuts++ === 0 ? MiB : null),
        refuse: (request) => broken && ((second(request) && cuts > 0) || request.url.includes('/upload/')),
      } });
      const paths = writeFiles(engine.folder(t), files);
      await waitText(page, '#heading', 'Dosya gönder');
      await page.pick('#pick', paths);
      await waitText(page, '#send', 'Toplu gönder · 2 dosya');
      await page.click('#send');
      await waitText(page, '#notice', retrying, 60000);
      assert.match((await page.texts('#selected .row p'))[1], /^Bağlantı bekleniyor… · %\d+ · [\d.,]+ (bayt|[KM]B) \/ 8,0 MB$/);
      await page.evaluate((ms) => window.skipAhead(ms), giveUp + 1000);
      await waitText(page, '#notice', gaveUp, 30000);
      // The batch has ended once the pick can be sent again.
      await waitFor(() => page.enabled('#send'), 'the batch to end', 30000);
      broken = false;
      assertPageText(await page.text('#notice'));
      assert.match((await page.texts('#selected .row p'))[1], /^Yarıda kesildi · [\d.,]+ (bayt|[KM]B) \/ 8,0 MB$/);
      await expectSaysFailed(async () => (await page.texts('#selected .row p'))[1]);
      // The notice outlives the next state poll. The first file is in; of the cut one the PC keeps
      // what arrived, hidden, under no final name.
      await nextStatePoll(page.relay);
      assert.equal(await page.text('#notice'), gaveUp);
      assert.deepEqual(finalNames(share.receiveFolder), ['ilk.bin']);

      if (samePick) {
        const before = requestsTo(page.relay, 'POST', 'upload').length;
        await page.click('#send');
        await waitShown(page, '#done', 30000);
        const received = readFolder(share.receiveFolder);
        for (const file of files) assert.ok(received[file.name].equals(file.data), `${file.name} differs`);
        // It went on from what the PC held.
        const again = requestsTo(page.relay, 'POST', 'upload').slice(before);
        assert.ok(again.length >= 1 && again.every((r) => Number(r.headers['upload-offset']) > 0),
          again.map((r) => r.headers['upload-offset']).join());
        await waitFor(async () => (await share.status()).closed, 'the share to end', 20000);
        assert.deepEqual(Object.keys(readFolder(share.receiveFolder)).sort(), files.map((f) => f.name).sort());
        return;
      }
      await page.pick('#pick', paths.slice(1));
      await page.click('#send');
      let notice = '';
      // After the few waits that a refusal gets (1, 2, 4 and 8 s): it might have been passing.
      await waitFor(async () => (notice = await page.text('#notice')).includes('Aktarım başlatılamadı'), 'the refusal', 40000)
        .catch((error) => {
          throw new Error(`${error.message}; the notice reads "${notice}"`);
        });
      assert.deepEqual(finalNames(share.receiveFolder), ['ilk.bin']);
      assert.equal(await page.enabled('#send'), true);
      await share.post('stop', '');
      await waitText(page, '#notice', closed, 10000);
      assert.equal(await page.enabled('#send'), false);
      assert.equal(await page.enabled('#pick'), false);
      // The share has ended: its partial went with it.
      assert.deepEqual(partials(share.receiveFolder), []);
      assert.deepEqual(Object.keys(readFolder(share.receiveFolder)), ['ilk.bin']);
    },
  })),
];

const control = [
  {
    name: 'send: prepared files, the Wi-Fi code, the link code, and the phone downloads both',
    async run(t, engine) {
      const program = await startProgram();
      t.after(() => program.close());
      // Through a relay, which shows the page's requests to the program.
      const page = await engine.desktop(t, program.control, { relay: {} });
      await waitText(page, '#status', 'QR ile internetsiz paylaşın');
      const files = [makeFile('Sunum 2026.pdf', 300 * 1024, 21), makeFile('şarkı listesi.txt', 1536 * 1024, 22)];
      await page.pick('#files', writeFiles(engine.folder(t), files));
      await page.click('#send');
      await waitShown(page, '#qr img', 30000);
      assert.equal(await page.visible('#choices'), false);

      // One file at a time, each named in its header.
      const prepares = requestsTo(page.relay, 'POST', 'prepare');
      assert.deepEqual(prepares.map((r) => decodeURIComponent(r.headers['x-file-name'])), files.map((f) => f.name));
      assert.ok(prepares[1].started >= prepares[0].ended, 'the second file started before the first ended');
      // Offered, not yet fetched by the phone.
      assert.deepEqual(await page.texts('#list p'),
        ['Sunum 2026.pdf · 0,3 MB · Sırada', 'şarkı listesi.txt · 1,5 MB · Sırada']);

      const status = await program.status();
      assert.deepEqual(status.files.map((f) => f.name), files.map((f) => f.name));
      assert.equal(await page.text('#step'), '1 · iPhone’u geçici ağa bağla');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'step');
      assert.equal(await page.text('#instruction'), 'iPhone Kamerasıyla okutun ve ağa katılmayı onaylayın.');
      const wifi = `WIFI:T:WPA;S:${status.ssid};P:${status.password};;`;
      assert.equal(await shownQr(engine, t, page), wifi);
      assert.equal(await page.attribute('#qr img', 'alt'), 'Geçici Wi-Fi ağına katılma QR kodu');
      // The network name and password also as text, for a phone that cannot scan.
      assert.deepEqual([await page.text('#ssidText'), await page.text('#passwordText')], [status.ssid, status.password]);
      assert.equal(await page.visible('#credentials'), true);
      const image = await page.evaluate(() => {
        const img = document.querySelector('#qr img');
        return { width: img.getBoundingClientRect().width, box: getComputedStyle(img.parentElement).backgroundColor };
      });
      assert.ok(image.width <= 320, `QR shown ${image.width} px wide`);
      assert.equal(image.box, 'rgb(255, 255, 255)');
      await shot(engine, page, 'stage-0');

      await page.resize(600, 900);
      await shot(engine, page, 'stage-0-narrow');
      await page.resize(1280, 900);

      await page.click('#next');
      assert.equal(await page.text('#step'), '2 · Safari’de aç');
      assert.equal(await page.text('#instruction'), 'Bu QR’ı iPhone Kamerasıyla okutun.');
      assert.equal(await page.visible('#next'), false);
      assert.equal(await page.visible('#credentials'), false);
      assert.equal(await shownQr(engine, t, page), status.url);
      assert.equal(await page.attribute('#qr img', 'alt'), 'Aktarım sayfasının bağlantısı için QR kodu');
      // "Bağlandım" has a way back to the Wi-Fi code.
      await page.click('#back');
      assert.equal(await page.text('#step'), '1 · iPhone’u geçici ağa bağla');
      assert.equal(await shownQr(engine, t, page), wifi);
      await page.click('#next');
      assert.equal(await shownQr(engine, t, page), status.url);
      await shot(engine, page, 'stage-1');

      // One file for each tap; while one runs, the button already offers the next.
      const phone = await engine.phone(t, status.url);
      await waitText(phone, '#heading', 'Dosyalar hazır');
      await phone.tap('#all');
      await waitText(phone, '#all', 'Sıradaki dosyayı indir · 1 dosya kaldı');
      await phone.tap('#all');
      await waitShown(phone, '#done', 20000);
      for (const file of files) {
        await waitFor(() => engine.saved()[file.name]?.equals(file.data), `${file.name} saved intact`, 30000);
      }

      await waitText(page, '#step', 'Tamamlandı', 30000);
      assert.equal(await page.text('#instruction'), 'Tamamlandı · geçici bağlantı kapandı');
      for (const hidden of ['#qr', '#next', '#back', '#credentials', '#open', '#choices', '#retry']) {
        assert.equal(await page.visible(hidden), false, hidden);
      }
      assert.deepEqual(await page.texts('#list p'),
        ['Sunum 2026.pdf · 0,3 MB · Telefona gönderildi', 'şarkı listesi.txt · 1,5 MB · Telefona gönderildi']);
      assert.equal(await page.text('#summary'), 'Telefon 2 / 2 dosyayı aldı');
      await shot(engine, page, 'closed-finished');
      await page.resize(600, 900);
      await shot(engine, page, 'closed-finished-narrow');

      // Another transfer in the same run: "Yeni aktarım" returns to the choices, and a share opens.
      await page.click('#again');
      await waitShown(page, '#choices');
      assert.deepEqual(requestsTo(page.relay, 'POST', 'reset').map((r) => r.body), ['{}']);
      await waitText(page, '#status', 'QR ile internetsiz paylaşın');
      assert.equal(await page.visible('#sharing'), false);
      assert.deepEqual(await page.texts('#chosen li'), []);
      const after = await program.status();
      assert.deepEqual([after.closed, after.files, after.url], [false, [], '']);
      await page.click('#receive');
      await waitShown(page, '#qr img');
      const second = await program.status();
      assert.notEqual(second.ssid, status.ssid);
      assert.equal(await shownQr(engine, t, page), `WIFI:T:WPA;S:${second.ssid};P:${second.password};;`);
      assert.equal(await page.text('#summary'), 'Telefondan dosya bekleniyor');
    },
  },
];

// A test for each scenario of the table, in the engine; each starts with an empty download folder.
function run(table, engine) {
  for (const scenario of table) {
    test(scenario.name, async (t) => {
      engine.clearDownloads();
      await scenario.run(t, engine);
    });
  }
}

module.exports = { transfer, control, run };
