// The transfer page: its pure helpers, which node's tests import, and the page itself, which starts
// only in a browser.
import { $, MiB, duration, size, wireName } from './common.js';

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

// Where the phone's browser put what it downloaded, by the platform that its user agent names.
export function whereSaved(userAgent) {
  if (/iPhone|iPad|iPod/.test(userAgent)) return 'İndirdiğiniz dosyalar Dosyalar uygulamasında: Dosyalar › İndirilenler.';
  if (/Android/.test(userAgent)) return 'İndirdiğiniz dosyalar İndirilenler klasöründe.';
  return 'İndirdiğiniz dosyalar tarayıcınızın indirilenler listesinde.';
}

// Why a pick cannot be sent, naming the first file that is refused: an empty one, one over the
// limit, or those beyond the 20th; empty when it can be sent.
export function pickRefusal(files) {
  const name = (file) => file.name.normalize('NFC');
  const empty = files.find((file) => file.size === 0);
  if (empty) return name(empty) + ' dosyası boş, gönderilemez. İçeriği olan dosyalar seçin.';
  const large = files.find((file) => file.size > 1024 * MiB);
  if (large) return name(large) + ' dosyası 1 GB sınırını aşıyor, gönderilemez.';
  if (files.length > 20) {
    const more = files.length - 21;
    return name(files[20]) + (more > 0 ? ' ve ' + more + ' dosya daha' : '') +
      ' seçilemedi: en fazla 20 dosya seçin.';
  }
  return '';
}

// The identifier that ties the uploads of one pick together on the receiving side.
export function batchId(now = Date.now(), fraction = Math.random()) {
  return now.toString(36) + '-' + fraction.toString(36).slice(2);
}

// The key under which the PC keeps what arrived of one picked file: 24 characters of A-Za-z0-9_-
// from 18 random bytes.
const keyAlphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
export function uploadKey(bytes = crypto.getRandomValues(new Uint8Array(18))) {
  let key = '';
  for (let i = 0; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    key += keyAlphabet[n >> 18] + keyAlphabet[(n >> 12) & 63] + keyAlphabet[(n >> 6) & 63] + keyAlphabet[n & 63];
  }
  return key;
}

// The wait before the next attempt after `attempt` failed ones in a row: 1, 2, 4, 8, then every 15 s.
export function retryDelay(attempt) {
  return Math.min(1000 * 2 ** attempt, 15000);
}

// Refusals of an upload in a row that the page waits out before it shows the PC's words: a refusal
// may pass, as when a browser sends a cut upload again at once, before the PC has seen the cut.
export const refusalRetries = 4;

// A transfer that has made no progress for this long, while the page could see it, is given up.
export const giveUpLimit = 3 * 60 * 1000;


// The page's address, under which its routes lie, and its elements: start() finds them.
let base = '';
let heading, intro, bulk, all, zipBox, zipLink, zipNote, warning, filesBox, uploadCard, pick, selectionError, selected;
let send, notice, awakeLine;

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
// The upload key of each picked file, and the files whose upload was cut: sent again, such a file
// first asks the PC what it holds.
const keys = new Map();
const cutFiles = new Set();
// Picked files whose upload waits for the link to come back.
const pausedUploads = new Set();

// Downloads started from this page or found sent, by file identifier: { phase, loaded, seen,
// changed, samples, job }. The phase is 'running' (the browser saves it), 'paused' (nothing new
// for a while: the browser may go on with it), 'receipt' (it went out and is being confirmed),
// 'failed' (declined, or given up on), 'unconfirmed' (the receipt did not arrive) or 'done'. A
// file's job is the entry itself, or the archive that carries it (zipJob), whose progress is that
// of all its files.
const downloads = new Map();
let zipJob = null;
// The file cards by identifier: { line, bar, link }.
const cards = new Map();
// What the state last showed as gone out of each file: a download that this page did not start
// (one from before a reload) counts as under way once that grows.
const lastLoaded = new Map();
// Whether a download was started from this page: the batch is under way.
let batchStarted = false;
// The program's message from the last state reply.
let message = '';
// The file that transferError is about, if any.
let errorFile = '';
// An upload that sends nothing for this long counts as cut.
const stallLimit = 30000;
// A download whose file shows no change in the state for this long has stopped moving: it is
// paused, and may be fetched again. A browser that resumes a cut download (with a range) moves the
// state again within a second or two; one that does not would otherwise leave its user waiting.
const downloadStall = 8000;
// A download started again comes from byte 0 in most browsers, and the state, which counts each
// byte once, moves only once it has passed what went out before: it is given the time that this
// takes at the speed last seen (or at fallbackRate), with some to spare, before it counts as still.
const fallbackRate = 2 * MiB;
let linkRate = 0;
// State polls that failed in a row; from the second one on the link counts as gone.
let failedPolls = 0;
let linkDown = false;
// Whether the last state reply was of a share that sends: the page shows its downloads.
let showsDownloads = false;
// Since when the page has been visible: while it is hidden (a locked phone) its timers sleep and
// its requests are cut, so that time never counts as a transfer making no progress.
let visibleSince = 0;
// The screen stays on while a transfer runs (NoSleep: the Wake Lock API, or a muted inline video).
let awake = null;

// What the page says once the share link no longer answers: the PC stopped the share (which
// closes its link), or this device lost the network.
const closedText = 'Bilgisayar paylaşımı kapattı ya da bağlantı koptu. Yeni aktarım için bilgisayarda yeniden paylaşım başlatın.';
// A file's row while its transfer waits for the link: nothing moved for a while, the browser went
// offline, or a cut upload waits for its next attempt.
const waitingStatus = 'Bağlantı bekleniyor…';
// An upload that sends nothing for this long shows as waiting, before it counts as cut.
const uploadWait = 10000;
// While a cut transfer is tried again, and once it goes on.
const retryingText = 'Bağlantı kesildi; kaldığı yerden yeniden deneniyor…';
const resumedText = 'Bağlantı yeniden kuruldu; aktarım kaldığı yerden sürüyor.';
// Once an upload batch has made no progress for a few minutes.
const gaveUpText = 'Bağlantı birkaç dakikadır kurulamıyor. Telefonun bilgisayarın Wi-Fi ağında olduğunu denetleyip Toplu gönder’e yeniden dokunun; aktarım kaldığı yerden sürer.';

// An error whose text the page shows as it is; any other (a browser's own, in its own language)
// is shown as the page's text for the situation. `cut`: the request broke off on the network;
// `offset`: the PC holds another part of the file than the request assumed.
function failure(text, cut = false) {
  const error = new Error(text);
  error.own = true;
  error.cut = cut;
  return error;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits before another attempt. The wait ends early when the page becomes visible again or the
// device comes back online; it follows the page's clock, which the tests can move ahead.
const wakers = new Set();
function pause(ms) {
  const end = performance.now() + ms;
  return new Promise((resolve) => {
    let tick = 0;
    const finish = () => {
      clearTimeout(tick);
      wakers.delete(finish);
      resolve();
    };
    const check = () => {
      if (performance.now() >= end) finish();
      else tick = setTimeout(check, Math.min(250, end - performance.now()));
    };
    wakers.add(finish);
    check();
  });
}

function wakeUp() {
  if (document.hidden) return;
  visibleSince = performance.now();
  for (const finish of [...wakers]) finish();
  refresh();
  keepAwake(false);
}

// How long a transfer last seen moving at `since` has made no progress that the page could see.
const stillFor = (since) => performance.now() - Math.max(since, visibleSince);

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

// A link that goes quiet (out of reach, no reset) would hold a request for minutes: a poll that has
// no answer after this long is given up, so that the page sees the link gone and the next poll goes
// on a new connection.
const stateLimit = 5000;

// Asks for the PC's state and gives what `read` makes of the reply, or gives up after `limit` ms.
async function askState(limit, read) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), limit);
  try {
    return await read(await fetch(base + '/state', { cache: 'no-store', signal: abort.signal }));
  } finally {
    clearTimeout(timer);
  }
}

function readState() {
  return askState(stateLimit, (reply) => {
    if (!reply.ok) throw failure('Bağlantı kurulamadı');
    return reply.json();
  });
}

// The screen: held from the tap that starts a transfer while one runs. `again`: inside the user's
// tap, which lets the video start, or back in view after a lock, when the system has paused it (a
// muted video needs no tap).
const transferring = () => busy || [...downloads.values()].some((d) => ['running', 'paused', 'receipt'].includes(d.phase));
let awakeOn = false;

function keepAwake(again) {
  const on = transferring() && !done;
  awakeLine.hidden = !on;
  if (!awake) return;
  if (on !== awakeOn) {
    awakeOn = on;
    // A wake lock granted after the transfer has ended is let go at once.
    if (on) awake.enable().then(() => awakeOn || awake.disable(), () => {});
    else awake.disable();
  } else if (on && again && awake.noSleepVideo) {
    // Enabling again would take a second wake lock; only the video needs starting again.
    awake.noSleepVideo.play().catch(() => {});
  }
}

// NoSleep's video carries its clips as data: addresses, which the page's content security policy
// refuses; the same bytes go through blob: addresses. Muted and inline, it plays without sound
// and without taking the screen.
function makeAwake() {
  if (typeof NoSleep !== 'function') return null;
  const keeper = new NoSleep();
  const video = keeper.noSleepVideo;
  if (video) {
    video.muted = true;
    video.setAttribute('muted', '');
    video.setAttribute('playsinline', '');
    for (const source of video.querySelectorAll('source')) {
      const data = atob(source.src.slice(source.src.indexOf(',') + 1));
      const bytes = Uint8Array.from(data, (c) => c.charCodeAt(0));
      source.src = URL.createObjectURL(new Blob([bytes], { type: source.type }));
    }
    video.load();
  }
  return keeper;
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
    $('where').textContent = sending ? whereSaved(navigator.userAgent) : '';
    failedPolls = 0;
    if (linkDown) {
      linkDown = false;
      enablePick();
    }
    showsDownloads = sending;
    latestFiles = Array.isArray(state.files) ? state.files : [];
    bulk.hidden = !(sending && latestFiles.length > 0);
    zipBox.hidden = !(sending && latestFiles.length >= 2);
    const sum = sending
      ? latestFiles.reduce((total, file) => total + (file.bytes || 0), 0)
      : picked.reduce((total, file) => total + file.size, 0);
    warning.hidden = sum < 100 * MiB;
    // The cards stay while only the progress of their files changes.
    const text = JSON.stringify(latestFiles.map((file) => [file.id, file.name, file.bytes]));
    if (text !== signature) {
      signature = text;
      buildCards();
      zipNote.textContent = latestFiles.length + ' dosya tek dosyada, ' + size(sum) +
        '. iPhone’da Dosyalar uygulamasında ZIP’e dokununca açılır.';
    }
    message = state.message || '';
    if (sending) followDownloads();
    else if (!busy) notice.textContent = transferError || message;
    if ((state.complete || state.finished) && (!(busy || running() > 0) || !sending)) await finish();
  } catch (error) {
    failedPolls += 1;
    if (showsDownloads && !done) stallDownloads();
    // A transfer that waits for the link keeps its view: the link may come back.
    if (failedPolls >= 2 && !transferring() && !done) {
      linkDown = true;
      notice.textContent = closedText;
      send.disabled = true;
      pick.disabled = true;
      all.disabled = true;
      all.classList.remove('next');
      zipLink.setAttribute('aria-disabled', 'true');
    }
  } finally {
    polling = false;
  }
}

// Downloading: the browser saves each file itself, one started by each tap, at most two at a
// time, or all of them in one archive. The page follows each file in the state and confirms it
// with a receipt once the program has sent all of it. A cut download is the browser's to resume
// (the program serves ranges); the page waits for it, and gives it up only after a few minutes.

const isConfirmed = (file) => file.downloaded === true || downloads.get(file.id)?.phase === 'done';
const underWay = (entry) => entry?.phase === 'running' || entry?.phase === 'receipt';
// Downloads under way, an archive counting as one.
const running = () => new Set([...downloads.values()].filter(underWay).map((entry) => entry.job)).size;

// The files, in list order, that are neither confirmed nor on their way; the first is the next.
function waiting() {
  return latestFiles.filter((file) => {
    const entry = downloads.get(file.id);
    return !isConfirmed(file) && !underWay(entry) && entry?.phase !== 'paused';
  });
}
const nextFile = () => waiting()[0];
// A file that downloads by itself, not in the archive: a tap on it may fetch a second copy.
const again = (entry) => entry?.phase === 'running' && entry.job === entry;

// What a new download must cover again before the state shows it moving, in milliseconds.
const coverTime = (loaded) => (loaded > 0 ? loaded / (linkRate || fallbackRate) * 1500 : 0);
// What went out of a file: the PC shows a file that no download has reached yet as all loaded.
const wentOut = (file) => (file.loaded < file.bytes || file.sent ? file.loaded || 0 : 0);

function track(file, job) {
  const entry = { phase: 'running', loaded: file.loaded, seen: false, changed: performance.now(), samples: [], job,
    cover: coverTime(wentOut(file)) };
  entry.job = job || entry;
  downloads.set(file.id, entry);
  return entry;
}

function started() {
  batchStarted = true;
  transferError = '';
  errorFile = '';
  showDownloads();
  keepAwake(true);
}

// Called as a card's link is followed (also when "Toplu indir" follows it): false refuses it. A
// paused file may be fetched again: its browser may have given it up.
function startDownload(id) {
  const file = latestFiles.find((f) => f.id === id);
  if (done || linkDown || !file || isConfirmed(file)) return false;
  const entry = downloads.get(id);
  // A file on its way is fetched again only on the user's word; it keeps its one place of the two.
  if (again(entry)) {
    if (!confirm('Bu dosya zaten iniyor. Yine de yeniden indirilsin mi?')) return false;
  } else if (underWay(entry) || running() >= 2) {
    return false;
  }
  track(file, null);
  started();
  return true;
}

// The archive of all files, followed as one download. Only while nothing else downloads: it
// carries every file.
function startZip() {
  const files = latestFiles.filter((file) => !isConfirmed(file));
  if (done || linkDown || latestFiles.length < 2 || files.length === 0 || running() > 0) return false;
  zipJob = { phase: 'running', loaded: 0, seen: false, changed: performance.now() };
  zipJob.loaded = files.reduce((total, file) => total + (file.loaded || 0), 0);
  zipJob.cover = coverTime(files.reduce((total, file) => total + wentOut(file), 0));
  for (const file of files) track(file, zipJob);
  started();
  return true;
}

// Moves a download's phase on by what the state shows of it; `loaded` is what went out of it.
function follow(entry, loaded, now, name, id) {
  if (loaded !== entry.loaded) {
    // The speed of the link: what went out since the first change that this download made.
    if (!entry.first) entry.first = { at: now, loaded };
    else if (now - entry.first.at >= 2000 && loaded > entry.first.loaded) {
      linkRate = (loaded - entry.first.loaded) / ((now - entry.first.at) / 1000);
    }
    entry.seen = true;
    entry.loaded = loaded;
    entry.changed = now;
    if (entry.phase === 'paused') entry.phase = 'running';
  }
  stall(entry, name, id);
}

// A download that has shown nothing new for a while is paused, and after a few minutes given up.
// Offline, nothing can move: it waits at once.
function stall(entry, name, id) {
  const still = stillFor(entry.changed);
  if (entry.phase === 'running' && (!navigator.onLine || still >= downloadStall + (entry.seen ? 0 : entry.cover || 0))) {
    entry.phase = 'paused';
  } else if (entry.phase === 'paused' && still >= giveUpLimit) {
    entry.phase = 'failed';
    transferError = name + ' dosyası indirilemedi: indirme onaylanmadı ya da yarıda kesildi. Yeniden deneyin.';
    errorFile = id;
  }
}

// Without word from the PC (the link is gone, or the browser is offline), the downloads can only be
// seen standing still.
function stallDownloads() {
  if (zipJob) {
    stall(zipJob, 'ZIP', 'zip');
    for (const entry of downloads.values()) {
      if (entry.job === zipJob && (entry.phase === 'running' || entry.phase === 'paused')) entry.phase = zipJob.phase;
    }
  }
  for (const file of latestFiles) {
    const entry = downloads.get(file.id);
    if (entry && entry.job === entry) stall(entry, file.name, file.id);
  }
  showDownloads();
}

function followDownloads() {
  const now = performance.now();
  if (zipJob && (zipJob.phase === 'running' || zipJob.phase === 'paused')) {
    const files = latestFiles.filter((file) => downloads.get(file.id)?.job === zipJob);
    follow(zipJob, files.reduce((total, file) => total + (file.loaded || 0), 0), now, 'ZIP', 'zip');
    for (const file of files) {
      const entry = downloads.get(file.id);
      if (entry.phase === 'running' || entry.phase === 'paused') entry.phase = zipJob.phase;
    }
  }
  for (const file of latestFiles) {
    let entry = downloads.get(file.id);
    const before = lastLoaded.get(file.id);
    lastLoaded.set(file.id, file.loaded || 0);
    if (file.downloaded) {
      if (entry) entry.phase = 'done';
      continue;
    }
    // Sent in full: by a download of this page, by one that was given up on but went on, or by
    // one from before the page was last loaded.
    if (file.sent === true && (!entry || ['running', 'paused', 'failed'].includes(entry.phase))) {
      confirmFile(file);
      continue;
    }
    if (!entry && before !== undefined && file.loaded > before) {
      entry = track(file, null);
      entry.seen = true;
      batchStarted = true;
    }
    if (!entry || (entry.phase !== 'running' && entry.phase !== 'paused')) continue;
    if (entry.job === entry) {
      follow(entry, file.loaded, now, file.name, file.id);
    } else if (file.loaded !== entry.loaded) {
      entry.seen = true;
      entry.loaded = file.loaded;
    }
    // What went out over the last five seconds gives the speed.
    if (entry.seen) entry.samples.push({ at: now, loaded: entry.loaded });
    while (entry.samples.length > 0 && now - entry.samples[0].at > 5000) entry.samples.shift();
  }
  showDownloads();
}

async function confirmFile(file) {
  const entry = downloads.get(file.id) || { loaded: file.bytes, seen: true, changed: 0, samples: [] };
  entry.job ||= entry;
  entry.phase = 'receipt';
  downloads.set(file.id, entry);
  showDownloads();
  try {
    await confirmDownload(file);
    entry.phase = 'done';
    // A download that was given up on went on to the end after all.
    if (errorFile === file.id || (errorFile === 'zip' && entry.job === zipJob)) {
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
function downloadNotice(busyNow) {
  if (busyNow === 0 && linkDown) return closedText;
  if (transferError) return transferError;
  const paused = latestFiles.find((file) => downloads.get(file.id)?.phase === 'paused');
  if (paused) {
    const name = downloads.get(paused.id).job === zipJob ? 'ZIP' : paused.name;
    return name + ' bekliyor: bağlantı kesilmiş olabilir. Tarayıcı indirmeyi sürdürünce kendiliğinden devam eder.';
  }
  if (busyNow > 0) return 'Dosyalar alınıyor…';
  if (!batchStarted) return 'Dosyalar doğrudan bu cihaza indirilir.';
  return nextFile()
    ? 'Dosya alındı. Sıradaki dosya için vurgulanan düğmeye dokunun.'
    : 'Tarayıcınızın indirilenler listesini kontrol edin.';
}

// Draws the cards, the buttons and the notice line from the state and the downloads.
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
    } else if (underWay(entry)) {
      received = entry.phase === 'receipt' ? total : entry.seen ? entry.loaded || 0 : 0;
      speed = entry.phase === 'running' ? speedOf(entry) : 0;
      status = 'İndiriliyor';
      text = 'İndiriliyor…';
      off = !again(entry);
    } else if (entry?.phase === 'paused') {
      received = entry.seen ? entry.loaded || 0 : 0;
      status = waitingStatus;
      // A file of the archive goes on with it; a file of its own may be fetched again.
      off = entry.job === zipJob;
      text = off ? 'İndiriliyor…' : 'Yeniden indir';
    } else if (entry?.phase === 'failed') {
      received = entry.seen ? entry.loaded || 0 : 0;
      status = 'İndirilemedi';
    } else if (entry?.phase === 'unconfirmed') {
      received = total;
      status = 'Onaylanmadı';
    }
    const wait = !off && busyNow >= 2 && !again(entry);
    card.line.textContent = metrics(received, total, speed, status);
    card.bar.value = received;
    card.link.textContent = text;
    card.link.classList.toggle('running', again(entry));
    if (off || wait) card.link.setAttribute('aria-disabled', 'true');
    else card.link.removeAttribute('aria-disabled');
    card.link.classList.toggle('wait', wait);
  }
  const left = waiting().length;
  all.disabled = left === 0 || busyNow >= 2 || linkDown;
  all.textContent = batchStarted && left > 0 ? 'Sıradaki dosyayı indir · ' + left + ' dosya kaldı' : 'Toplu indir';
  all.classList.toggle('next', batchStarted && !all.disabled);
  // The archive: while nothing else downloads and some file is still to come.
  // A paused archive may be fetched again, as a paused file.
  const zipRuns = zipJob && [...downloads.values()].some((d) => d.job === zipJob && underWay(d));
  const zipPaused = !zipRuns && zipJob?.phase === 'paused';
  const unconfirmed = latestFiles.some((file) => !isConfirmed(file));
  zipLink.textContent = zipRuns ? 'ZIP indiriliyor…' : zipPaused ? 'Yeniden indir' : unconfirmed ? 'Tümünü tek ZIP olarak indir' : '✓ Aktarıldı';
  // Held back by other downloads, it looks like a button that waits; running or done, like a card's.
  const held = !zipRuns && unconfirmed && (busyNow > 0 || linkDown);
  if (zipRuns || !unconfirmed || held) zipLink.setAttribute('aria-disabled', 'true');
  else zipLink.removeAttribute('aria-disabled');
  zipLink.classList.toggle('wait', held);
  notice.textContent = downloadNotice(busyNow);
  keepAwake(false);
}

// Uploading: the picked files go as one batch, two at a time. Each file goes under a key of its
// own; a cut upload goes on from what the PC holds, by itself, until it has made no progress for a
// few minutes.

function showSelection() {
  selected.replaceChildren();
  rows.clear();
  for (const file of picked) {
    const row = element('div', 'row');
    const progress = bar(file.size, 0, file.name);
    const line = element('p', 'muted small', metrics(0, file.size, 0, 'Sırada'));
    row.append(element('span', 'name', file.name.normalize('NFC')), progress, line);
    selected.append(row);
    rows.set(file, { bar: progress, text: line });
  }
  warning.hidden = picked.reduce((total, file) => total + file.size, 0) < 100 * MiB;
  send.textContent = picked.length > 0 ? 'Toplu gönder · ' + picked.length + ' dosya' : 'Toplu gönder';
  const refusal = pickRefusal(picked);
  selectionError.textContent = refusal;
  selectionError.hidden = refusal === '';
  transferError = '';
  notice.textContent = '';
  // The refusal shows beside the button that picked, in view.
  if (refusal) selectionError.scrollIntoView({ block: 'nearest' });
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

// One request of an upload: the file from `offset` on. Resolves with the reply (`id` and `bytes`
// once the file is stored, `offset` when the PC holds part of it); `progress` hears the bytes sent.
function upload(file, batch, count, key, offset, progress) {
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
      row.bar.value = offset + pending.sent;
      row.text.textContent = metrics(offset + pending.sent, file.size, pending.speed, 'Gönderiliyor');
      pending = null;
      drawn = performance.now();
    };
    // A link that stops moving without breaking (a phone out of reach) shows as waiting, and then
    // counts as cut.
    let lastMove = performance.now();
    let lastSent = 0;
    let sentAll = false;
    const watch = setInterval(() => {
      if (sentAll) return;
      const still = stillFor(lastMove);
      if (still >= stallLimit) {
        request.abort();
      } else if (!navigator.onLine || still >= uploadWait) {
        clearTimeout(later);
        later = 0;
        pending = null;
        row.text.textContent = metrics(offset + lastSent, file.size, 0, waitingStatus);
      }
    }, 1000);
    const end = () => {
      clearInterval(watch);
      draw();
    };
    request.upload.addEventListener('progress', (event) => {
      if (!event.lengthComputable) return;
      lastMove = performance.now();
      lastSent = event.loaded;
      sentAll = event.loaded >= event.total;
      progress(event.loaded);
      const seconds = Math.max((performance.now() - start) / 1000, 0.001);
      pending = { sent: event.loaded, speed: event.loaded / seconds };
      const wait = drawn + 200 - performance.now();
      if (wait <= 0) draw();
      else if (!later) later = setTimeout(draw, wait);
    });
    request.addEventListener('load', () => {
      end();
      let reply;
      try {
        reply = JSON.parse(request.responseText);
      } catch (error) {
        reject(failure('Yanıt alınamadı'));
        return;
      }
      const held = request.getResponseHeader('Upload-Offset');
      if (request.status >= 200 && request.status < 300) {
        resolve(reply);
        return;
      }
      const error = failure(reply && typeof reply.error === 'string' && reply.error ? reply.error : 'Gönderilemedi');
      error.refused = request.status === 409;
      if (error.refused && held !== null && /^\d+$/.test(held)) error.offset = Number(held);
      reject(error);
    });
    const cut = () => {
      end();
      reject(failure(gaveUpText, true));
    };
    request.addEventListener('error', cut);
    request.addEventListener('abort', cut);
    request.addEventListener('timeout', cut);
    request.open('POST', base + '/upload');
    request.setRequestHeader('Content-Type', 'application/octet-stream');
    request.setRequestHeader('X-File-Name', wireName(file.name));
    request.setRequestHeader('X-Batch-Id', batch);
    request.setRequestHeader('X-Batch-Count', String(count));
    request.setRequestHeader('Upload-Key', key);
    request.setRequestHeader('Upload-Offset', String(offset));
    request.setRequestHeader('Upload-Length', String(file.size));
    request.send(offset > 0 ? file.slice(offset) : file);
  });
}

// What the PC holds of an upload key.
async function heldOf(key) {
  const reply = await fetch(base + '/upload/' + key, { method: 'HEAD', cache: 'no-store' });
  const held = reply.headers.get('Upload-Offset');
  if (!reply.ok || held === null || !/^\d+$/.test(held)) throw failure(gaveUpText, true);
  return Number(held);
}

// Marks a file as waiting for the link, or as going on again.
function setPaused(file, paused, held) {
  const row = rows.get(file);
  if (paused) {
    pausedUploads.add(file);
    row.bar.value = held;
    row.text.textContent = metrics(held, file.size, 0, waitingStatus);
    notice.textContent = retryingText;
  } else if (pausedUploads.delete(file) && pausedUploads.size === 0) {
    notice.textContent = resumedText;
  }
}

// Uploads one file until the PC has stored it, going on from what the PC holds after every cut.
async function uploadFile(file, batch, count) {
  if (!keys.has(file)) keys.set(file, uploadKey());
  const key = keys.get(file);
  let offset = 0;
  let best = 0;
  let moved = performance.now();
  let ask = cutFiles.has(file);
  let attempt = 0;
  let mismatches = 0;
  let refusals = 0;
  const progressed = (held) => {
    if (held > best) {
      best = held;
      moved = performance.now();
      attempt = 0;
      refusals = 0;
    }
  };
  for (;;) {
    if (ask) {
      try {
        offset = await heldOf(key);
        progressed(offset);
        setPaused(file, false);
      } catch (error) {
        if (stillFor(moved) >= giveUpLimit) {
          const given = failure(gaveUpText, true);
          given.held = best;
          throw given;
        }
        setPaused(file, true, offset);
        await pause(retryDelay(attempt++));
        continue;
      }
    }
    ask = true;
    try {
      const reply = await upload(file, batch, count, key, offset, (sent) => progressed(offset + sent));
      setPaused(file, false);
      if (typeof reply.id === 'string') return reply;
      // The body went whole, yet the PC holds less than the file: go on from there.
      if (typeof reply.offset === 'number') {
        offset = reply.offset;
        progressed(offset);
        ask = false;
        continue;
      }
      return reply;
    } catch (error) {
      // The PC holds another part than this request assumed: go on from what it holds, unless
      // it keeps refusing the same part.
      if (error.offset !== undefined && error.offset !== offset && error.offset <= file.size && mismatches++ < 3) {
        offset = error.offset;
        ask = false;
        continue;
      }
      // Any other refusal (the PC still counts the cut request, or is storing what it holds): wait,
      // ask what it holds, and try again, a few times.
      if (error.refused && refusals++ < refusalRetries && !done) {
        setPaused(file, true, Math.max(offset, best));
        await pause(retryDelay(attempt++));
        continue;
      }
      if (!error.cut) throw error;
      cutFiles.add(file);
      if (stillFor(moved) >= giveUpLimit) {
        error.held = best;
        throw error;
      }
      setPaused(file, true, Math.max(offset, best));
      await pause(retryDelay(attempt++));
    }
  }
}

async function sendOne(file, batch, count) {
  const row = rows.get(file);
  let offer = offers.get(file);
  if (!offer) {
    try {
      offer = await uploadFile(file, batch, count);
    } catch (error) {
      pausedUploads.delete(file);
      // The row tells what became of its file: cut short after what the PC holds, or refused.
      row.text.textContent = error.cut
        ? 'Yarıda kesildi · ' + size(error.held ?? row.bar.value) + ' / ' + size(file.size)
        : 'Aktarım tamamlanamadı';
      throw error;
    }
    offers.set(file, offer);
  }
  row.bar.value = row.bar.max;
  row.text.textContent = 'Aktarıldı · kaydediliyor';
  notice.textContent = 'Dosyalar kaydediliyor…';
  let result = '';
  let asked = performance.now();
  let attempt = 0;
  while (!result) {
    await pause(attempt > 0 ? retryDelay(attempt - 1) : 500);
    try {
      const state = await readState();
      result = (state.results && state.results[offer.id]) || '';
      asked = performance.now();
      attempt = 0;
    } catch (error) {
      // A link that drops while the PC stores the file: ask again, for a few minutes.
      if (stillFor(asked) >= giveUpLimit) {
        row.text.textContent = 'Aktarıldı · sonuç alınamadı';
        throw error;
      }
      attempt += 1;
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
  keepAwake(true);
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
    keepAwake(false);
    await finish();
  } catch (error) {
    transferError = error.own ? error.message : gaveUpText;
    notice.textContent = transferError;
  } finally {
    busy = false;
    pausedUploads.clear();
    enablePick();
    keepAwake(false);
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
    keepAwake(false);
    watchClosure();
  } catch (error) {
    notice.textContent = 'Sonuç onayı alınamadı';
  } finally {
    finishing = false;
  }
}

async function probe() {
  try {
    return await askState(1800, (reply) => reply.ok);
  } catch (error) {
    return false;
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
  zipBox = $('zipBox');
  zipLink = $('zip');
  zipNote = $('zipNote');
  warning = $('warning');
  filesBox = $('files');
  uploadCard = $('upload');
  pick = $('pick');
  selectionError = $('selectionError');
  selected = $('selected');
  send = $('send');
  notice = $('notice');
  // The notice line stays in view at the bottom; a failure there takes the error's look.
  new MutationObserver(() => {
    const text = notice.textContent;
    notice.classList.toggle('error', text !== '' &&
      [transferError, closedText, gaveUpText, 'Sonuç onayı alınamadı'].includes(text));
  }).observe(notice, { childList: true, characterData: true, subtree: true });
  awakeLine = $('awake');
  awake = makeAwake();
  visibleSince = performance.now();

  zipLink.href = base + '/files.zip';
  pick.addEventListener('change', () => {
    picked = Array.from(pick.files);
    uploadBatch = '';
    offers.clear();
    uploaded.clear();
    keys.clear();
    cutFiles.clear();
    showSelection();
  });
  send.addEventListener('click', sendPicked);
  // Inside the tap: a browser lets a page start one download for each tap of its user.
  all.addEventListener('click', () => {
    const next = nextFile();
    if (next) cards.get(next.id)?.link.click();
  });
  zipLink.addEventListener('click', (event) => {
    if (!startZip()) event.preventDefault();
  });
  // Timers sleep while the phone is locked or the browser is in the background, and requests are
  // cut; the browser's own downloads go on. Back in view, everything is tried again at once.
  document.addEventListener('visibilitychange', wakeUp);
  addEventListener('pageshow', wakeUp);
  addEventListener('online', wakeUp);
  addEventListener('offline', () => {
    if (showsDownloads && !done) stallDownloads();
  });

  refresh();
  timer = setInterval(refresh, 1000);
}

// Node imports this file for its helpers: there is no page to start there.
if (typeof document !== 'undefined') start();
