// The joined view of the control page, run by control.test.js inside a network namespace of its
// own: there the loopback interface also carries a private address, on which a stand-in phone
// serves its transfer page, so the program can join "the phone's network" (through the stand-in
// netsh) and reach the phone as it would on a real Wi-Fi link.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { accessibilityViolations, launchChromium, startProgram, waitFor, sleep, temporaryFolder } = require('./harness');
const { qrPng } = require('./qr');

const phoneAddress = '10.213.0.1';
const session = 'Oturum_0123456789-abcdefghijklmnopqrstuv';

// The phone's transfer page: "state" answers 200 while the phone's share is open.
function startPhone() {
  const phone = { open: true, states: 0 };
  phone.server = http.createServer((request, reply) => {
    if (request.url === `/${session}/state`) {
      phone.states += 1;
      reply.writeHead(phone.open ? 200 : 503, { 'Content-Type': 'application/json' });
      reply.end(JSON.stringify({ files: [] }));
      return;
    }
    reply.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    reply.end('<!doctype html><title>Telefon</title><p>Telefonun aktarım sayfası</p>');
  });
  return new Promise((resolve) => phone.server.listen(0, phoneAddress, () => resolve(phone)));
}

async function main() {
  execFileSync('ip', ['link', 'set', 'lo', 'up']);
  execFileSync('ip', ['address', 'add', `${phoneAddress}/32`, 'dev', 'lo']);
  const folder = temporaryFolder('movinara-joined-');
  const phone = await startPhone();
  const url = `http://${phoneAddress}:${phone.server.address().port}/${session}/`;
  const record = path.join(folder, 'netsh-record');
  const program = await startProgram({ netsh: { RECORD: record } });
  const browser = await launchChromium(folder);
  try {
    const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(program.control);
    await page.locator('#status', { hasText: 'QR ile internetsiz paylaşın' }).waitFor();

    const pairing = { kind: 'movinara', v: 1, ssid: 'DIRECT-Telefon', password: 'parola123', url };
    await page.setInputFiles('#qrfile', qrPng(JSON.stringify(pairing), path.join(folder, 'pairing.png')));
    await page.locator('#confirm').waitFor();
    const [tab] = await Promise.all([context.waitForEvent('page', { timeout: 20000 }), page.click('#connect')]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), url);
    // Opened without a way back to the control page.
    assert.equal(await tab.evaluate(() => window.opener), null);

    await page.locator('#step', { hasText: 'Bağlandı' }).waitFor();
    assert.equal(await page.locator('#status').textContent(), 'Bağlandı · aktarım sayfasını açın');
    assert.equal(await page.locator('#instruction').textContent(),
      'Aktarım sayfası hazır. Açılmazsa aşağıdaki düğmeye basın.');
    assert.equal(await page.locator('#open').getAttribute('href'), url);
    assert.equal(await page.locator('#open').getAttribute('target'), null);
    assert.equal(await page.locator('#open').isVisible(), true);
    assert.equal(await page.locator('#qr').isVisible(), false);
    assert.deepEqual(await accessibilityViolations(page), [], 'axe-core: joined');
    if (process.env.MOVINARA_SCREENSHOTS) {
      await page.screenshot({ path: path.join(process.env.MOVINARA_SCREENSHOTS, 'joined.png'), fullPage: true });
    }

    // Later polls open no further tab.
    await sleep(2500);
    assert.equal(context.pages().length, 2);

    // The phone's share ends: the link is given up and the profile deleted.
    phone.open = false;
    await page.locator('#step', { hasText: 'Bağlantı kapandı' }).waitFor({ timeout: 20000 });
    assert.equal(await page.locator('#instruction').textContent(), 'Telefonla bağlantı sona erdi');
    assert.equal(await page.locator('#open').isVisible(), false);
    const steps = await waitFor(() => {
      const lines = fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : [];
      return lines.length === 4 && lines;
    }, 'the four netsh runs');
    // Each run's arguments, each ended by a NUL byte. The stand-in's interface is connected with
    // the profile at the first look.
    assert.deepEqual(steps.map((line) => line.split('\0').slice(0, 2).join(' ')),
      ['wlan add', 'wlan connect', 'wlan show', 'wlan delete']);
    assert.equal(context.pages().length, 2);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await program.close();
    phone.server.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

if (require.main === module && process.env.MOVINARA_JOINED_NAMESPACE === '1') {
  main().then(() => process.exit(0), (error) => {
    console.error(error);
    process.exit(1);
  });
}
