// The pages in WebKitGTK (the engine family of Safari) through WebKitWebDriver under Xvfb, against
// the real program: the scenarios that every engine runs (scenarios.js), the transfer page in a
// 390-pixel-wide frame and the control page's send flow, and a large upload, which only WebKit
// runs (its upload progress comes very often).
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { openShare, writeFiles, readFolder, waitFor } = require('./harness');
const { webkit } = require('./drivers');
const scenarios = require('./scenarios');

const engine = webkit();
before(() => engine.start());
after(() => engine.stop());

describe('WebKit, 390 px wide', () => {
  scenarios.run(scenarios.transfer, engine);

  test('a large upload: the warning, progress drawn at most every 200 ms, and the bytes intact', async (t) => {
    const share = await openShare('receive');
    t.after(() => share.close());
    const page = await engine.phone(t, share.url);
    const large = { name: 'büyük video.mp4', data: crypto.randomBytes(120 * 1048576) };
    await waitFor(async () => (await page.text('#heading')) === 'Dosya gönder', 'the upload view', 15000);
    await page.pick('#pick', writeFiles(engine.folder(t), [large]));
    await waitFor(async () => (await page.text('#send')) === 'Toplu gönder · 1 dosya', 'the picked file', 15000);
    assert.equal(await page.visible('#warning'), true);
    // Count how often the row's progress line is drawn while the file is sent.
    await page.evaluate(() => {
      const line = document.querySelector('#selected .row p');
      window.drawn = [];
      new MutationObserver(() => window.drawn.push([performance.now(), line.textContent]))
        .observe(line, { childList: true, characterData: true, subtree: true });
    });
    const started = Date.now();
    await page.click('#send');
    await waitFor(() => page.visible('#done'), 'the done view', 60000);
    const seconds = (Date.now() - started) / 1000;
    const drawn = await page.evaluate(() => window.drawn);
    const progress = drawn.filter(([, line]) => line.startsWith('Gönderiliyor'));
    assert.ok(progress.length >= 1, 'no progress was drawn');
    assert.ok(progress.length <= seconds * 5 + 2, `${progress.length} redraws in ${seconds} s`);
    // The last report is drawn as soon as the reply arrives, however recent the draw before it.
    for (let i = 1; i < progress.length - 1; i++) assert.ok(progress[i][0] - progress[i - 1][0] >= 190);
    const received = readFolder(share.receiveFolder);
    assert.deepEqual(Object.keys(received), [large.name]);
    assert.ok(received[large.name].equals(large.data), 'the received file differs');
  });
});

describe('WebKit, control page', () => scenarios.run(scenarios.control, engine));
