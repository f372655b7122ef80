// The transfer page in Chromium on an iPhone-sized screen, against the real program: the scenarios
// that every engine runs (scenarios.js), and the refusals of a pick, which only Chromium runs.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openShare, makeFile, writeFiles, readFolder } = require('./harness');
const { chromium } = require('./drivers');
const scenarios = require('./scenarios');

const engine = chromium();
before(() => engine.start());
after(() => engine.stop());

const text = (page, selector) => page.locator(selector).textContent();

describe('Chromium, iPhone-sized', () => {
  scenarios.run(scenarios.transfer, engine);

  test('a pick with an empty file, and a pick of 21 files, upload nothing', async (t) => {
    const share = await openShare('receive');
    t.after(() => share.close());
    const page = (await engine.phone(t, share.url)).raw;
    let uploads = 0;
    page.on('request', (request) => {
      if (request.url().endsWith('/upload')) uploads += 1;
    });
    const folder = engine.folder(t);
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
