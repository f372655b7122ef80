// The transfer page: its pure helpers, which node's tests import, and the page itself, which starts
// only in a browser.
import { $, MiB, duration, size } from './common.js';

// The progress line of a file card or a picked-file row.
export function metrics(sent, total, speed, status) {
  const percent = total > 0 ? Math.min(100, Math.floor(sent / total * 100)) : 0;
  let text = status + ' · %' + percent + ' · ' + size(sent) + ' / ' + size(total);
  if (speed > 0) {
    text += ' · ' + size(speed) + '/sn';
    if (sent < total) text += ' · yaklaşık ' + duration((total - sent) / speed, Math.ceil) + ' kaldı';
  }
  return text;
}

// The identifier that ties the uploads of one pick together on the receiving side.
export function batchId(now = Date.now(), fraction = Math.random()) {
  return now.toString(36) + '-' + fraction.toString(36).slice(2);
}

// The page's address, under which its routes lie, and its elements: start() finds them.
let base = '';
let heading, intro, bulk, all, warning, filesBox, uploadCard, pick, selectionError, selected, send, notice;

let latestFiles = [];
let busy = false;
let done = false;
let polling = false;
let finishing = false;
let signature = '';
let transferError = '';
let timer = 0;
let picked = [];
const rows = new Map();
const offers = new Map();
const uploaded = new Set();
let uploadBatch = '';

// Downloads started from this page or found sent, by file identifier: { phase, loaded, seen,
// changed, samples }. The phase is 'running' (the browser saves it), 'receipt' (it went out and is
// being confirmed), 'failed' (declined or cut short), 'unconfirmed' (the receipt did not arrive) or
// 'done'.
const downloads = new Map();
// The file cards by identifier: { line, bar, link }.
const cards = new Map();
// Whether a download was started from this page: the batch is under way.
let batchStarted = false;
// The program's message from the last state reply.
let message = '';
// The file that transferError is about, if any.
let errorFile = '';
// A download whose file shows no change in the state for this long was declined or cut short.
const stallLimit = 30000;
// State polls that failed in a row; from the second one on the link counts as gone.
let failedPolls = 0;
let linkDown = false;

// What the page says once the share link no longer answers: the PC stopped the share (which
// closes its link), or this device lost the network.
const closedText = 'Bilgisayar paylaşımı kapattı ya da bağlantı koptu. Yeni aktarım için bilgisayarda yeniden paylaşım başlatın.';
// What a transfer cut on the network says while the share may still be open.
const cutUploadText = 'Bağlantı kesildi. Toplu gönder’e yeniden dokunun; aktarım kaldığı dosyadan sürer.';

// An error whose text the page shows as it is; any other (a browser's own, in its own language)
// is shown as the page's text for the situation.
function failure(text, cut = false) {
  const error = new Error(text);
  error.own = true;
  error.cut = cut;
  return error;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function bar(max, value, name) {
  const node = document.createElement('progress');
  node.max = max > 0 ? max : 1;
  node.value = value;
  node.setAttribute('aria-label', name + ' aktarım ilerlemesi');
  return node;
}

async function readState() {
  const reply = await fetch(base + '/state', { cache: 'no-store' });
  if (!reply.ok) throw failure('Bağlantı kurulamadı');
  return reply.json();
}

function buildCards() {
  filesBox.replaceChildren();
  cards.clear();
  for (const file of latestFiles) {
    const card = element('div', 'card');
    const line = element('p', 'muted small');
    const progress = bar(file.bytes || 0, 0, file.name);
    // The browser's download manager saves the file under the name that the program gives it.
    const link = element('a', 'button', 'İndir');
    link.href = base + '/file/' + file.id;
    link.setAttribute('download', '');
    link.addEventListener('click', (event) => {
      if (!startDownload(file.id)) event.preventDefault();
    });
    card.append(element('strong', 'name', file.name), line, progress, link);
    filesBox.append(card);
    cards.set(file.id, { line, bar: progress, link });
  }
}

async function refresh() {
  if (done || polling) return;
  polling = true;
  try {
    const state = await readState();
    const sending = state.sending === true;
    heading.textContent = sending ? 'Dosyalar hazır' : 'Dosya gönder';
    intro.textContent = sending
      ? 'Toplu indir ile tüm dosyaları alın; isterseniz tek tek de indirebilirsiniz.'
      : 'Dosyalarınızı seçip gönderin. Karşı cihaza otomatik kaydedilir.';
    uploadCard.hidden = sending;
    $('saveNote').hidden = !sending;
    failedPolls = 0;
    if (linkDown) {
      linkDown = false;
      enablePick();
    }
    latestFiles = Array.isArray(state.files) ? state.files : [];
    bulk.hidden = !(sending && latestFiles.length > 0);
    const sum = sending
      ? latestFiles.reduce((total, file) => total + (file.bytes || 0), 0)
      : picked.reduce((total, file) => total + file.size, 0);
    warning.hidden = sum < 100 * MiB;
    // The cards stay while only the progress of their files changes.
    const text = JSON.stringify(latestFiles.map((file) => [file.id, file.name, file.bytes]));
    if (text !== signature) {
      signature = text;
      buildCards();
    }
    message = state.message || '';
    if (sending) followDownloads();
    else if (!busy) notice.textContent = transferError || message;
    if ((state.complete || state.finished) && (!(busy || running() > 0) || !sending)) await finish();
  } catch (error) {
    failedPolls += 1;
    if (failedPolls >= 2 && !busy && running() === 0 && !done) {
      linkDown = true;
      notice.textContent = closedText;
      send.disabled = true;
      pick.disabled = true;
      all.disabled = true;
      all.classList.remove('next');
    }
  } finally {
    polling = false;
  }
}

// Downloading: the browser saves each file itself, one started by each tap, at most two at a
// time. The page follows each file in the state and confirms it with a receipt once the program
// has sent all of it.

const isConfirmed = (file) => file.downloaded === true || downloads.get(file.id)?.phase === 'done';
const running = () => [...downloads.values()].filter((d) => d.phase === 'running' || d.phase === 'receipt').length;

// The files, in list order, that are neither confirmed nor on their way; the first is the next.
function waiting() {
  return latestFiles.filter((file) => {
    const phase = downloads.get(file.id)?.phase;
    return !isConfirmed(file) && phase !== 'running' && phase !== 'receipt';
  });
}
const nextFile = () => waiting()[0];

// Called as a card's link is followed (also when "Toplu indir" follows it): false refuses it.
function startDownload(id) {
  const file = latestFiles.find((f) => f.id === id);
  if (done || linkDown || !file || isConfirmed(file) || running() >= 2) return false;
  const phase = downloads.get(id)?.phase;
  if (phase === 'running' || phase === 'receipt') return false;
  downloads.set(id, { phase: 'running', loaded: file.loaded, seen: false, changed: performance.now(), samples: [] });
  batchStarted = true;
  transferError = '';
  errorFile = '';
  showDownloads();
  return true;
}

function followDownloads() {
  const now = performance.now();
  for (const file of latestFiles) {
    const entry = downloads.get(file.id);
    if (file.downloaded) {
      if (entry) entry.phase = 'done';
      continue;
    }
    // Sent in full: by a download of this page, by one that was given up on but went on, or by
    // one from before the page was last loaded.
    if (file.sent === true && (!entry || entry.phase === 'running' || entry.phase === 'failed')) {
      confirmFile(file);
      continue;
    }
    if (!entry || entry.phase !== 'running') continue;
    if (file.loaded !== entry.loaded) {
      entry.seen = true;
      entry.loaded = file.loaded;
      entry.changed = now;
    }
    // What went out over the last five seconds gives the speed.
    if (entry.seen) entry.samples.push({ at: now, loaded: entry.loaded });
    while (entry.samples.length > 0 && now - entry.samples[0].at > 5000) entry.samples.shift();
    if (now - entry.changed >= stallLimit) {
      entry.phase = 'failed';
      transferError = file.name + ' dosyası indirilemedi: indirme onaylanmadı ya da yarıda kesildi. Yeniden deneyin.';
      errorFile = file.id;
    }
  }
  showDownloads();
}

async function confirmFile(file) {
  const entry = downloads.get(file.id) || { loaded: file.bytes, seen: true, changed: 0, samples: [] };
  entry.phase = 'receipt';
  downloads.set(file.id, entry);
  showDownloads();
  try {
    await confirmDownload(file);
    entry.phase = 'done';
    // A download that was given up on went on to the end after all.
    if (errorFile === file.id) {
      transferError = '';
      errorFile = '';
    }
  } catch (error) {
    entry.phase = 'unconfirmed';
    transferError = error.message;
    errorFile = file.id;
  }
  showDownloads();
}

async function confirmDownload(file) {
  for (let attempt = 0; attempt < 4; attempt++) {
    try {
      const reply = await fetch(base + '/received', { method: 'POST', headers: { 'X-File-Id': file.id } });
      if (reply.ok) return;
    } catch (error) {
      // A failed attempt like a refusal: wait and try again.
    }
    await sleep(250 * (attempt + 1));
  }
  throw new Error('Dosya alındı ancak karşı cihaza onay ulaşmadı. Bağlantıyı kontrol edip yeniden deneyin.');
}

// Bytes a second over the last few seconds of a download; 0 until that can be told.
function speedOf(entry) {
  const first = entry.samples[0];
  const last = entry.samples[entry.samples.length - 1];
  if (!first || last.at - first.at < 1000) return 0;
  return Math.max(0, (last.loaded - first.loaded) / ((last.at - first.at) / 1000));
}

// The notice line of the download view.
function downloadNotice(underWay) {
  if (underWay === 0 && linkDown) return closedText;
  if (transferError) return transferError;
  if (underWay > 0) return 'Dosyalar alınıyor…';
  if (!batchStarted) return 'Dosyalar doğrudan bu cihaza indirilir.';
  return nextFile()
    ? 'Dosya alındı. Sıradaki dosya için vurgulanan düğmeye dokunun.'
    : 'Tarayıcınızın indirilenler listesini kontrol edin.';
}

// Draws the cards, the button and the notice line from the state and the downloads.
function showDownloads() {
  if (done) return;
  const busyNow = running();
  for (const file of latestFiles) {
    const card = cards.get(file.id);
    if (!card) continue;
    const entry = downloads.get(file.id);
    const total = file.bytes || 0;
    let received = 0;
    let speed = 0;
    // The program's status of a file tells how it stored it; the line tells what reached this phone.
    let status = 'Hazır';
    let text = 'İndir';
    let off = false;
    if (isConfirmed(file)) {
      received = total;
      status = 'İndirildi';
      text = '✓ Aktarıldı';
      off = true;
    } else if (entry?.phase === 'running' || entry?.phase === 'receipt') {
      received = entry.phase === 'receipt' ? total : entry.seen ? entry.loaded || 0 : 0;
      speed = entry.phase === 'running' ? speedOf(entry) : 0;
      status = 'İndiriliyor';
      text = 'İndiriliyor…';
      off = true;
    } else if (entry?.phase === 'failed') {
      received = entry.seen ? entry.loaded || 0 : 0;
      status = 'İndirilemedi';
    } else if (entry?.phase === 'unconfirmed') {
      received = total;
      status = 'Onaylanmadı';
    }
    const wait = !off && busyNow >= 2;
    card.line.textContent = metrics(received, total, speed, status);
    card.bar.value = received;
    card.link.textContent = text;
    if (off || wait) card.link.setAttribute('aria-disabled', 'true');
    else card.link.removeAttribute('aria-disabled');
    card.link.classList.toggle('wait', wait);
  }
  const left = waiting().length;
  all.disabled = left === 0 || busyNow >= 2 || linkDown;
  all.textContent = batchStarted && left > 0 ? 'Sıradaki dosyayı indir · ' + left + ' dosya kaldı' : 'Toplu indir';
  all.classList.toggle('next', batchStarted && !all.disabled);
  notice.textContent = downloadNotice(busyNow);
}

// Uploading: the picked files go as one batch, two at a time.

function showSelection() {
  selected.replaceChildren();
  rows.clear();
  for (const file of picked) {
    const row = element('div', 'row');
    const progress = bar(file.size, 0, file.name);
    const line = element('p', 'muted small', metrics(0, file.size, 0, 'Sırada'));
    row.append(element('span', 'name', file.name), progress, line);
    selected.append(row);
    rows.set(file, { bar: progress, text: line });
  }
  warning.hidden = picked.reduce((total, file) => total + file.size, 0) < 100 * MiB;
  send.textContent = picked.length > 0 ? 'Toplu gönder · ' + picked.length + ' dosya' : 'Toplu gönder';
  const empty = picked.find((file) => file.size === 0);
  if (empty) {
    selectionError.textContent = empty.name + ' dosyası boş, gönderilemez. İçeriği olan dosyalar seçin.';
    selectionError.hidden = false;
  } else {
    selectionError.textContent = '';
    selectionError.hidden = true;
  }
  transferError = '';
  notice.textContent = '';
  enablePick();
}

// Lets files be picked and sent again once nothing is under way and the link answers.
function enablePick() {
  pick.disabled = busy || linkDown;
  send.disabled = picked.length === 0 || busy || linkDown || picked.some((file) => file.size === 0);
}

// Runs the work over the list with at most two items in flight; after a failure no new item starts.
async function parallel(list, work) {
  let next = 0;
  let failed = false;
  let failure;
  const worker = async () => {
    while (next < list.length && !failed) {
      const item = list[next++];
      try {
        await work(item);
      } catch (error) {
        failed = true;
        failure = error;
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(2, list.length) }, worker));
  if (failed) throw failure;
}

function upload(file, batch, count) {
  return new Promise((resolve, reject) => {
    const row = rows.get(file);
    const request = new XMLHttpRequest();
    const start = performance.now();
    // Some engines report upload progress tens of thousands of times for a large file: draw at
    // most every 200 ms, and always draw the latest report before the request ends.
    let pending = null;
    let drawn = 0;
    let later = 0;
    const draw = () => {
      clearTimeout(later);
      later = 0;
      if (!pending) return;
      row.bar.value = pending.sent;
      row.text.textContent = metrics(pending.sent, file.size, pending.speed, 'Gönderiliyor');
      pending = null;
      drawn = performance.now();
    };
    request.upload.addEventListener('progress', (event) => {
      if (!event.lengthComputable) return;
      const seconds = Math.max((performance.now() - start) / 1000, 0.001);
      pending = { sent: event.loaded, speed: event.loaded / seconds };
      const wait = drawn + 200 - performance.now();
      if (wait <= 0) draw();
      else if (!later) later = setTimeout(draw, wait);
    });
    request.addEventListener('load', () => {
      draw();
      let reply;
      try {
        reply = JSON.parse(request.responseText);
      } catch (error) {
        reject(failure('Yanıt alınamadı'));
        return;
      }
      if (request.status >= 200 && request.status < 300) resolve(reply);
      else reject(failure(reply && typeof reply.error === 'string' && reply.error ? reply.error : 'Gönderilemedi'));
    });
    request.addEventListener('error', () => {
      draw();
      reject(failure(cutUploadText, true));
    });
    request.addEventListener('timeout', () => {
      draw();
      reject(failure('Aktarım zaman aşımına uğradı', true));
    });
    request.open('POST', base + '/upload');
    request.timeout = 15 * 60 * 1000;
    request.setRequestHeader('Content-Type', 'application/octet-stream');
    request.setRequestHeader('X-File-Name', encodeURIComponent(file.name));
    request.setRequestHeader('X-Batch-Id', batch);
    request.setRequestHeader('X-Batch-Count', String(count));
    request.send(file);
  });
}

async function sendOne(file, batch, count) {
  const row = rows.get(file);
  let offer = offers.get(file);
  if (!offer) {
    try {
      offer = await upload(file, batch, count);
    } catch (error) {
      // The row tells what became of its file: cut short after what went, or refused.
      row.text.textContent = error.cut
        ? 'Yarıda kesildi · ' + size(row.bar.value) + ' / ' + size(file.size)
        : 'Aktarım tamamlanamadı';
      throw error;
    }
    offers.set(file, offer);
  }
  row.bar.value = row.bar.max;
  row.text.textContent = 'Aktarıldı · kaydediliyor';
  notice.textContent = 'Dosyalar kaydediliyor…';
  let result = '';
  while (!result) {
    await sleep(500);
    try {
      const state = await readState();
      result = (state.results && state.results[offer.id]) || '';
    } catch (error) {
      row.text.textContent = 'Aktarıldı · sonuç alınamadı';
      throw error;
    }
  }
  row.text.textContent = result === 'accepted' ? '✓ Aktarıldı · ' + size(file.size) : 'Aktarım tamamlanamadı';
  if (result === 'rejected') throw failure('Dosya reddedildi');
  if (result !== 'accepted') throw failure('Dosya kaydedilemedi');
  uploaded.add(file);
}

async function sendPicked() {
  if (busy) return;
  transferError = '';
  busy = true;
  send.disabled = true;
  pick.disabled = true;
  try {
    if (picked.some((file) => file.size === 0)) throw failure('Dosya boş, gönderilemez. İçeriği olan dosyalar seçin.');
    if (picked.length > 20) throw failure('En fazla 20 dosya seçin');
    if (picked.some((file) => file.size > 1024 * MiB)) throw failure('Dosya başına sınır 1 GB');
    if (!uploadBatch) uploadBatch = batchId();
    const batch = uploadBatch;
    const count = picked.length;
    await parallel(picked.filter((file) => !uploaded.has(file)), (file) => sendOne(file, batch, count));
    picked = [];
    pick.value = '';
    busy = false;
    await finish();
  } catch (error) {
    transferError = error.own ? error.message : cutUploadText;
    notice.textContent = transferError;
  } finally {
    busy = false;
    enablePick();
  }
}

// Finishing, then watching until the share link no longer answers.

async function finish() {
  if (done || finishing) return;
  finishing = true;
  try {
    const reply = await fetch(base + '/finish', { method: 'POST' });
    if (!reply.ok) {
      notice.textContent = 'Sonuç onayı alınamadı';
      return;
    }
    done = true;
    clearInterval(timer);
    $('work').hidden = true;
    $('done').hidden = false;
    watchClosure();
  } catch (error) {
    notice.textContent = 'Sonuç onayı alınamadı';
  } finally {
    finishing = false;
  }
}

async function probe() {
  const abort = new AbortController();
  const limit = setTimeout(() => abort.abort(), 1800);
  try {
    const reply = await fetch(base + '/state', { cache: 'no-store', signal: abort.signal });
    return reply.ok;
  } catch (error) {
    return false;
  } finally {
    clearTimeout(limit);
  }
}

async function watchClosure() {
  const start = performance.now();
  let failures = 0;
  for (;;) {
    await sleep(1000);
    failures = (await probe()) ? 0 : failures + 1;
    const elapsed = performance.now() - start;
    if (elapsed >= 3000 && failures >= 2) {
      $('closeTitle').textContent = 'Bağlantı kapandı';
      $('closeDetail').textContent = 'Paylaşım bağlantısı sona erdi. Bu sayfayı kapatabilirsiniz.';
      $('closeStatus').className = 'closed';
      return;
    }
    if (elapsed > 20000) {
      $('closeTitle').textContent = 'Kapanış bekleniyor';
      $('closeDetail').textContent = 'Paylaşım bağlantısı hâlâ kontrol ediliyor. Bu sayfayı açık tutun.';
    }
  }
}

// Starts the page: finds its elements, wires its controls and begins polling the state.
function start() {
  base = location.pathname.replace(/\/$/, '');
  heading = $('heading');
  intro = $('intro');
  bulk = $('bulk');
  all = $('all');
  warning = $('warning');
  filesBox = $('files');
  uploadCard = $('upload');
  pick = $('pick');
  selectionError = $('selectionError');
  selected = $('selected');
  send = $('send');
  notice = $('notice');

  pick.addEventListener('change', () => {
    picked = Array.from(pick.files);
    uploadBatch = '';
    offers.clear();
    uploaded.clear();
    showSelection();
  });
  send.addEventListener('click', sendPicked);
  // Inside the tap: a browser lets a page start one download for each tap of its user.
  all.addEventListener('click', () => {
    const next = nextFile();
    if (next) cards.get(next.id)?.link.click();
  });
  // Timers sleep while the phone is locked or the browser is in the background; the downloads go on.
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) refresh();
  });

  refresh();
  timer = setInterval(refresh, 1000);
}

// Node imports this file for its helpers: there is no page to start there.
if (typeof document !== 'undefined') start();
