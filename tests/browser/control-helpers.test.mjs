// The control page's pure helpers: Turkish numbers, the file lines, the view of a status reply and
// the progress line.
import test from 'node:test';
import assert from 'node:assert/strict';
import { MiB, duration, size } from '../../web/common.js';
import { fileLine, incomingLine, pace, summary, titleOf, totalLine, viewOf } from '../../web/index.js';

test('sizes and times as Turkish readers write them', () => {
  const sizes = [[0, '0 bayt'], [12, '12 bayt'], [1000, '1.000 bayt'], [1024, '1 KB'], [104857, '102 KB'],
    [104858, '0,1 MB'], [MiB, '1,0 MB'], [42782720, '40,8 MB'], [1024 * MiB, '1,0 GB']];
  for (const [n, want] of sizes) assert.equal(size(n), want, `size(${n})`);
  const times = [[0, '0 sn'], [45.4, '45 sn'], [59.6, '1 dk'], [125, '2 dk 5 sn'], [120, '2 dk'], [3720, '1 sa 2 dk']];
  for (const [n, want] of times) assert.equal(duration(n), want, `duration(${n})`);
});

test('file lines: a send share follows each download; an offered file is not "Kaydedildi"', () => {
  const file = (fields) => ({ name: 'a.pdf', bytes: 2 * MiB, loaded: 2 * MiB, downloaded: false, sent: false,
    status: 'Kaydedildi', ...fields });
  const cases = [
    [file({}), 'send', 'a.pdf · 2,0 MB · Sırada'],
    [file({ loaded: MiB / 2 }), 'send', 'a.pdf · 2,0 MB · İndiriliyor · %25 · 0,5 MB'],
    // Stopped moving: the phone's browser may resume it.
    [file({ loaded: MiB / 2 }), 'send', 'a.pdf · 2,0 MB · Bağlantı bekleniyor… · %25 · 0,5 MB', true],
    [file({ sent: true }), 'send', 'a.pdf · 2,0 MB · Telefon indirdi, onay bekleniyor', true],
    [file({ sent: true }), 'send', 'a.pdf · 2,0 MB · Telefon indirdi, onay bekleniyor'],
    [file({ sent: true, downloaded: true }), 'send', 'a.pdf · 2,0 MB · Telefona gönderildi'],
    [file({ bytes: 3000, loaded: 3000 }), 'receive', 'a.pdf · 3 KB · Kaydedildi'],
    [file({}), '', 'a.pdf · 2,0 MB'],
  ];
  for (const [record, kind, want, paused] of cases) assert.equal(fileLine(record, kind, paused), want);
});

test('the view follows from the share\'s phase, and a failure from the page\'s own request', () => {
  const reply = (fields) => ({ closed: false, url: '', ssid: '', status: 'QR ile internetsiz paylaşın', mode: '',
    phase: 'idle', ...fields });
  const link = 'http://10.0.0.1:5/t/';
  const cases = [
    [reply({}), false, 'choosing'],
    [reply({}), true, 'failed'],
    [reply({ phase: 'failed', status: 'Wi-Fi geçici ağ başlatılamadı. ' }), false, 'choosing'],
    [reply({ phase: 'failed', status: 'Wi-Fi geçici ağ başlatılamadı. ' }), true, 'failed'],
    [reply({ mode: 'receive', phase: 'opening', status: 'Geçici ağ hazırlanıyor…' }), true, 'preparing'],
    [reply({ mode: 'send', phase: 'opening', status: 'Geçici ağ hazırlanıyor…' }), false, 'preparing'],
    [reply({ mode: 'join', phase: 'opening', status: 'Telefonun ağına bağlanılıyor…' }), false, 'joining'],
    [reply({ mode: 'receive', phase: 'open', url: link, ssid: 'Movinara-abcdef' }), false, 'hotspot'],
    [reply({ mode: 'send', phase: 'closing', url: link, ssid: 'Movinara-abcdef' }), false, 'hotspot'],
    [reply({ mode: 'join', phase: 'open', url: link }), true, 'joined'],
    [reply({ mode: 'join', phase: 'closing', url: link }), false, 'joined'],
    [reply({ mode: 'receive', phase: 'closed', url: link, ssid: 'Movinara-abcdef', closed: true }), false, 'closed'],
    [reply({ mode: 'join', phase: 'closed', closed: true }), true, 'closed'],
  ];
  for (const [status, waiting, want] of cases) {
    assert.equal(viewOf(status, waiting), want, `${JSON.stringify(status)}, waiting ${waiting}`);
  }
});

test('the progress line: files the phone has, speed and time left when the numbers allow', () => {
  const files = [{ bytes: 10 * MiB, loaded: 5 * MiB, sent: false, downloaded: false },
    { bytes: MiB, loaded: MiB, sent: true, downloaded: true }];
  assert.equal(summary(files, 'send', 0), 'Telefon 1 / 2 dosyayı aldı');
  assert.equal(summary(files, 'send', 0.04 * MiB),
    'Telefon 1 / 2 dosyayı aldı · 41 KB/sn · yaklaşık 2 dk 5 sn kaldı');
  assert.equal(summary([], 'receive', 0), 'Telefondan dosya bekleniyor');
  assert.equal(summary(files, 'receive', 0), 'Alınan dosya: 2');
  assert.equal(summary(files, '', 0), '');
});

test('the progress view: an upload in flight, a row\'s pace, the total and the tab\'s title', () => {
  const upload = { loaded: 3 * MiB, name: 'video.mp4', size: 10 * MiB };
  assert.equal(incomingLine(upload), 'video.mp4 · 10,0 MB · Alınıyor · %30 · 3,0 MB');
  assert.equal(incomingLine(upload, true), 'video.mp4 · 10,0 MB · Bağlantı bekleniyor… · %30 · 3,0 MB');
  assert.equal(incomingLine({ loaded: 0, name: 'boş', size: 0 }), 'boş · 0 bayt · Alınıyor · %0 · 0 bayt');
  // Speed and time left while something moves; nothing once it stands or is whole.
  assert.equal(pace(3 * MiB, 10 * MiB, MiB), '1,0 MB/sn · yaklaşık 7 sn kaldı');
  assert.equal(pace(3 * MiB, 10 * MiB, 0), '');
  assert.equal(pace(10 * MiB, 10 * MiB, MiB), '');
  assert.equal(totalLine(3 * MiB, 12 * MiB), 'Toplam · %25 · 3,0 MB / 12,0 MB');
  assert.equal(totalLine(0, 0), 'Toplam · %0 · 0 bayt / 0 bayt');
  const titles = [[45, 100, false, '%45 · Movinara Dora'], [0, 100, false, '%0 · Movinara Dora'],
    [100, 100, false, 'Movinara Dora'], [0, 0, false, 'Movinara Dora'], [100, 100, true, '✓ Tamamlandı'],
    [5, 100, true, '✓ Tamamlandı']];
  for (const [got, total, finished, want] of titles) assert.equal(titleOf(got, total, finished), want);
});
