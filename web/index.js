// The control page: its pure helpers, which node's tests import, and the page itself, which starts
// only in a browser.
import { $, MiB, duration, size, wireName } from './common.js';

const imageLimit = 15 * MiB;
const fileLimit = 1073741824;

// A Wi-Fi join text escapes the characters that its format gives a meaning.
function escapeWifi(text) {
  return String(text).replace(/[\\;,:"]/g, '\\$&');
}

export function wifiText(ssid, password) {
  return 'WIFI:T:WPA;S:' + escapeWifi(ssid) + ';P:' + escapeWifi(password) + ';;';
}

// How much of an offered file the phone has fetched: all once its download ended complete, what the
// running download has sent so far, nothing before.
function fetched(file) {
  if (file.downloaded === true || file.sent === true) return file.bytes;
  return file.loaded < file.bytes ? file.loaded : 0;
}

// A row whose transfer has stopped moving: the phone's link may come back, and its browser go on.
const waitingStatus = 'Bağlantı bekleniyor…';

// One line of the file list. In a send share the file's way to the phone (`paused`: a download
// that has stopped moving, which the phone's browser may resume); in a receive share the record's
// own status; in a joined phone's share, the size alone.
export function fileLine(file, kind, paused = false) {
  const head = file.name + ' · ' + size(file.bytes);
  if (kind === 'receive') return head + ' · ' + file.status;
  if (kind !== 'send') return head;
  if (file.downloaded === true) return head + ' · Telefona gönderildi';
  if (file.sent === true) return head + ' · Telefon indirdi, onay bekleniyor';
  const got = fetched(file);
  if (got > 0) {
    return head + ' · ' + (paused ? waitingStatus : 'İndiriliyor') + ' · %' + Math.floor(got * 100 / file.bytes) + ' · ' +
      size(got);
  }
  return head + ' · Sırada';
}

// One upload in flight from the phone, as "status" lists it under `incoming`.
export function incomingLine(upload, paused = false) {
  const percent = upload.size > 0 ? Math.floor(upload.loaded * 100 / upload.size) : 0;
  return upload.name + ' · ' + size(upload.size) + ' · ' + (paused ? waitingStatus : 'Alınıyor') + ' · %' + percent +
    ' · ' + size(upload.loaded);
}

// The speed and time left of a file or of the whole transfer, while it moves.
export function pace(got, total, speed) {
  if (!(speed > 0) || got >= total) return '';
  return size(speed) + '/sn · yaklaşık ' + duration((total - got) / speed) + ' kaldı';
}

// The total of a transfer's rows.
export function totalLine(got, total) {
  return 'Toplam · %' + (total > 0 ? Math.floor(got * 100 / total) : 0) + ' · ' + size(got) + ' / ' + size(total);
}

// The tab's title: the progress while a transfer runs, then that it is done.
export function titleOf(got, total, finished) {
  if (finished) return '✓ Tamamlandı';
  if (total > 0 && got < total) return '%' + Math.floor(got * 100 / total) + ' · Movinara Dora';
  return 'Movinara Dora';
}

// A transfer that has not moved for this long is shown as waiting for the link rather than
// running: within 10 s of its last progress, with the polls a second apart.
export const pauseAfter = 8000;

// The view that a status reply asks for, from the share's phase. `waiting` is whether this page's own
// share request was accepted and its outcome is yet to come: with the mode free again ("idle" or
// "failed"), that request came to nothing.
export function viewOf(reply, waiting) {
  switch (reply.phase) {
    case 'closed':
      return 'closed';
    case 'open':
    case 'closing':
      return reply.ssid ? 'hotspot' : 'joined';
    case 'opening':
      return reply.mode === 'join' ? 'joining' : 'preparing';
    default:
      return waiting ? 'failed' : 'choosing';
  }
}

// The progress line of a share: in a send share how many files the phone has and, when the numbers
// allow, the speed and the time left; in a receive share how many files arrived.
export function summary(files, kind, speed) {
  if (kind === 'receive') return files.length ? 'Alınan dosya: ' + files.length : 'Telefondan dosya bekleniyor';
  if (kind !== 'send' || !files.length) return '';
  const done = files.filter((file) => file.downloaded === true || file.sent === true).length;
  let text = 'Telefon ' + done + ' / ' + files.length + ' dosyayı aldı';
  const total = files.reduce((sum, file) => sum + file.bytes, 0);
  const got = files.reduce((sum, file) => sum + fetched(file), 0);
  if (speed > 0 && got < total) {
    text += ' · ' + size(speed) + '/sn · yaklaşık ' + duration((total - got) / speed) + ' kaldı';
  }
  return text;
}

// Whether a choice of files may be sent: 1 to 20 files, none empty, none over 1 GiB.
export function sendable(files) {
  return files.length >= 1 && files.length <= 20 && files.every((file) => file.size > 0 && file.size <= fileLimit);
}

// Why a file could not be prepared. `asChosen` is whether the browser can still read the file as it
// was chosen (a document that its program saves anew meanwhile cannot be); `status` is the program's
// reply, 0 without one.
function prepareFailure(name, asChosen, status) {
  if (!asChosen) {
    return name + ' dosyası seçildikten sonra değişti. Onu değiştiren programı kapatın, dosyayı yeniden seçip ' +
      'yeniden deneyin.';
  }
  return status === 0 ? 'Yerel bağlantı kesildi' : 'Dosya hazırlanamadı';
}

// The pairing check of a decoded QR text: the record, or an error with the text to show.
export function pairingRecord(text) {
  let record;
  try {
    record = JSON.parse(text);
  } catch (error) {
    throw new Error('Movinara uygulamasındaki “Bilgisayar ile bağlan” QR’ını kullanın.');
  }
  const filled = (value) => typeof value === 'string' && value !== '';
  if (!record || typeof record !== 'object' || Array.isArray(record) || record.kind !== 'movinara' ||
      record.v !== 1 || !filled(record.ssid) || !filled(record.url)) {
    throw new Error('Bu bir Movinara bilgisayar QR’ı değil.');
  }
  return record;
}

// The page's address, under which its routes lie, and its elements: start() finds them.
let base = '';
let statusLine, errorLine, choices, cameraButton, qrPick, qrFile, cameraView, filesInput, receiveButton, sendButton;
let preparing, macNotice, preparingText, chosenList, dropzone, confirmBox, network, connectButton, sharing, step;
let qrBox, instruction, nextButton, backButton, retryButton, againButton, credentials, openLink, list, stopButton;
let summaryLine, endButton, qrToggle, totalBox, folderButton;

let pairing = null;
let stream = null;
let scanTimer = 0;
let current = null;
let stage = 0;
let opened = false;
let hosting = false;
// Each scan and each stop of the camera starts a new generation; a camera that a superseded scan
// receives late is stopped at once.
let generation = 0;
// The view shown now, and what the page knows of the share: its kind ("send", "receive", or "" for a
// joined phone's share or none), whether its own request was accepted and waits for an outcome, from
// which poll on the status can tell that outcome, and when the joining view came.
let view = 'choosing';
let kind = '';
let waiting = false;
let polls = 0;
let waitingFrom = Infinity;
let joiningSince = 0;
// Bytes fetched by the phone at the previous poll, for the speed; and for each file what it had
// fetched when that last changed, and when.
let lastFetched = null;
const moved = new Map();
let speed = 0;
// The phone's first transfer has begun: the hotspot view shows the progress, and the QR codes only
// when asked for.
let transferring = false;
let qrAsked = false;
// Each row's speed from poll to poll.
const rates = new Map();
// Whether this page has asked for leave to notify (once, on its first share), and whether it has
// announced the end of the current share.
let notifyAsked = false;
let announced = false;
// The program has been told to end: what its last replies say no longer counts.
let ended = false;
// The notice for rules that keep the phone out, as the page has it.
let firewallBlocked = '';

// The one message line: an error of the page's own, in Turkish, kept in view. A browser's own error
// (a failed fetch, an image it cannot decode; in its own language) is shown as `otherwise`.
function showError(error, otherwise = 'Bir şeyler ters gitti; yeniden deneyin.') {
  const own = error instanceof Error && error.name === 'Error' && !(error instanceof DOMException);
  errorLine.textContent = own ? error.message : otherwise;
}

// Each new attempt starts without the last one's error.
function clearError() {
  errorLine.textContent = '';
}

async function api(path, body) {
  let reply;
  try {
    reply = await fetch(base + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch (error) {
    throw new Error('Yardımcıya ulaşılamadı; program kapanmış olabilir.');
  }
  let data = null;
  try {
    data = await reply.json();
  } catch (error) {
    // A reply that is not JSON says no more than its status.
  }
  if (reply.status < 200 || reply.status > 299) {
    throw new Error(data && typeof data.error === 'string' ? data.error : 'İstek yerine getirilemedi (' + reply.status + ').');
  }
  return data;
}

// Status poll: applies each reply, and asks again 1000 ms after the previous poll ended.

// Shows one view: the sections and buttons that belong to it. Focus moves to its heading when the
// view changes, so that a screen reader follows.
function show(next) {
  const changed = next !== view;
  view = next;
  const inShare = next !== 'choosing';
  // There the card tells the share's end or failure; the status line would say it a second time.
  statusLine.hidden = next === 'failed' || next === 'closed';
  choices.hidden = inShare;
  if (inShare) confirmBox.hidden = true;
  sharing.hidden = !inShare;
  retryButton.hidden = next !== 'failed';
  againButton.hidden = next !== 'closed';
  endButton.hidden = !['hotspot', 'joined', 'preparing', 'joining'].includes(next);
  instruction.classList.toggle('warning', next === 'failed');
  if (next !== 'hotspot') {
    nextButton.hidden = true;
    backButton.hidden = true;
    credentials.hidden = true;
    $('firewall').hidden = true;
    firewallShown = '';
    clearTimeout(firewallTimer);
    firewallTimer = 0;
  }
  if (next !== 'joined') openLink.hidden = true;
  if (next !== 'hotspot' && next !== 'joined') qrBox.hidden = true;
  if (next !== 'hotspot') qrToggle.hidden = true;
  if (changed) (inShare ? step : $('choicesHeading')).focus();
}

function applyStatus(reply) {
  const poll = polls++;
  statusLine.textContent = reply.status;
  const windows = reply.windows === true;
  macNotice.hidden = windows;
  receiveButton.disabled = !windows || hosting;
  sendButton.disabled = !windows || hosting;
  const files = Array.isArray(reply.files) ? reply.files : [];
  // A share names its kind; a joined phone's share lists sizes alone. Once the mode is free again
  // (a share that failed to open), the lines keep the kind that the share had.
  if (reply.mode) kind = reply.mode === 'join' ? '' : reply.mode;
  const linkChanged = current === null || reply.url !== current.url;
  current = reply;
  // A reply to a poll that began before this page's request was taken still shows the state before it.
  if (waiting && poll < waitingFrom) {
    showFiles(files);
    return;
  }
  const next = viewOf(reply, waiting);
  if (next === 'hotspot' || next === 'joined' || next === 'closed' || next === 'failed') waiting = false;
  if (next === 'closed') {
    if ((view === 'hotspot' || view === 'joined') && reply.finished === true) announce(files);
    stopCamera();
    show('closed');
    step.textContent = reply.finished === true ? 'Tamamlandı' : 'Bağlantı kapandı';
    instruction.textContent = reply.status;
  } else if (next === 'failed') {
    show('failed');
    step.textContent = 'Paylaşım açılamadı';
    instruction.textContent = reply.status;
  } else if (next === 'hotspot' || next === 'joined') {
    const begun = started(files, reply.incoming);
    if (linkChanged || view !== next || begun !== transferring) {
      transferring = begun;
      show(next);
      draw();
    }
  } else if (next === 'preparing') {
    if (view !== 'preparing') {
      show('preparing');
      step.textContent = 'Bağlantı hazırlanıyor';
      instruction.textContent = '';
    }
  } else if (next === 'joining') {
    if (view !== 'joining') {
      show('joining');
      joiningSince = Date.now();
      step.textContent = 'Telefon ağına bağlanılıyor';
      instruction.textContent = '';
    } else if (Date.now() - joiningSince > 10000) {
      instruction.textContent = 'Telefon henüz yanıt vermiyor. Telefonda paylaşımın açık olduğunu ve bu bilgisayarın ' +
        'telefonun Wi-Fi ağına katıldığını denetleyin; bekleniyor…';
    }
  } else if (view !== 'choosing' && view !== 'failed' && !hosting) {
    // The share went away without a word for this page (another page reset it): the choices.
    show('choosing');
  }
  showFiles(files);
}

// Leave to show a desktop notification, asked for once, on the first share, and never again once
// refused: the browser keeps the answer.
function askToNotify() {
  if (notifyAsked || typeof Notification === 'undefined' || Notification.permission !== 'default') return;
  notifyAsked = true;
  Notification.requestPermission().catch(() => {});
}

// A finished transfer is announced once, for when the user works in another window; with no leave
// to notify, nothing shows.
function announce(files) {
  if (announced || typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
  announced = true;
  try {
    new Notification('✓ Tamamlandı', { body: summary(files, kind, 0) || 'Movinara Dora', icon: 'logo.png' });
  } catch (error) {
    // A browser that shows notifications only from a service worker: the tab's title tells it.
  }
}

// Whether the phone has begun a transfer: fetched part of an offered file, or sent one.
function started(files, incoming) {
  if (Array.isArray(incoming) && incoming.length) return true;
  if (kind === 'receive') return files.length > 0;
  return kind === 'send' && files.some((file) => fetched(file) > 0);
}

// A row's speed: the bytes since the previous poll, smoothed; it fades out once nothing moves.
function rateOf(key, got, now) {
  const last = rates.get(key);
  let speed = 0;
  if (last && got > last.bytes) {
    const rate = (got - last.bytes) * 1000 / Math.max(1, now - last.at);
    speed = last.speed > 0 ? 0.5 * last.speed + 0.5 * rate : rate;
  } else if (last && got === last.bytes) {
    speed = last.speed < 1024 ? 0 : last.speed / 2;
  }
  rates.set(key, { bytes: got, at: now, speed });
  return speed;
}

// One row of the progress view: its line, its bar, and its speed and time left.
function row(text, got, total, speed) {
  const box = document.createElement('div');
  box.className = 'row';
  const line = document.createElement('p');
  line.textContent = text;
  const bar = document.createElement('progress');
  bar.max = Math.max(1, total);
  bar.value = Math.min(got, total);
  bar.setAttribute('aria-label', text);
  // A joined phone's share lists sizes alone.
  bar.hidden = kind === '';
  const detail = document.createElement('span');
  detail.className = 'pace';
  detail.textContent = pace(got, total, speed);
  box.append(line, bar, detail);
  return box;
}

// The file rows, and in a share the phone's progress with the speed from poll to poll.
function showFiles(files) {
  const now = Date.now();
  const incoming = Array.isArray(current && current.incoming) ? current.incoming : [];
  let gotAll = 0, totalAll = 0;
  const rows = files.map((file) => {
    const seen = moved.get(file.id);
    const got = kind === 'receive' ? file.bytes : fetched(file);
    if (!seen || seen.bytes !== got) moved.set(file.id, { bytes: got, at: now });
    const paused = !!seen && seen.bytes === got && now - seen.at >= pauseAfter;
    gotAll += kind === 'send' && (file.downloaded === true || file.sent === true) ? file.bytes : got;
    totalAll += file.bytes;
    const done = file.downloaded === true || file.sent === true || kind === 'receive';
    return row(fileLine(file, kind, paused), done ? file.bytes : got, file.bytes, paused ? 0 : rateOf(file.id, got, now));
  });
  for (const upload of incoming) {
    const key = 'upload:' + upload.name + ':' + upload.size;
    const seen = moved.get(key);
    if (!seen || seen.bytes !== upload.loaded) moved.set(key, { bytes: upload.loaded, at: now });
    const paused = !!seen && seen.bytes === upload.loaded && now - seen.at >= pauseAfter;
    gotAll += upload.loaded;
    totalAll += upload.size;
    rows.push(row(incomingLine(upload, paused), upload.loaded, upload.size, paused ? 0 : rateOf(key, upload.loaded, now)));
  }
  list.replaceChildren(...rows);
  const got = files.reduce((sum, file) => sum + (kind === 'send' ? fetched(file) : 0), 0);
  if (lastFetched && got > lastFetched.bytes) {
    const rate = (got - lastFetched.bytes) * 1000 / Math.max(1, now - lastFetched.at);
    speed = speed > 0 ? 0.5 * speed + 0.5 * rate : rate;
  } else if (lastFetched) {
    // Nothing moved since the last poll: the speed fades out rather than standing still.
    speed = got < lastFetched.bytes || speed < 1024 ? 0 : speed / 2;
  }
  lastFetched = { bytes: got, at: now };
  // An ended share that received nothing waits for no file any more.
  const text = view === 'hotspot' || (view === 'closed' && files.length > 0)
    ? summary(files, kind, view === 'closed' ? 0 : speed) : '';
  summaryLine.textContent = text;
  summaryLine.hidden = text === '';
  // The total, while the transfer is shown.
  const showTotal = (view === 'hotspot' && transferring) && totalAll > 0;
  totalBox.hidden = !showTotal;
  if (showTotal) {
    $('totalText').textContent = totalLine(gotAll, totalAll);
    $('totalBar').max = totalAll;
    $('totalBar').value = gotAll;
  }
  // The received files are one click away once some have arrived.
  folderButton.hidden = !(kind === 'receive' && files.length > 0 && (view === 'hotspot' || view === 'closed'));
  const finished = view === 'closed' ? current && current.finished === true : false;
  const moving = view === 'hotspot' && transferring && (kind === 'send' || incoming.length > 0);
  document.title = titleOf(moving ? gotAll : 0, moving ? totalAll : 0, finished);
}

async function refresh() {
  try {
    const reply = await fetch(base + 'status', { cache: 'no-store' });
    const data = await reply.json();
    if (data && typeof data === 'object' && !ended) applyStatus(data);
  } catch (error) {
    // A failed poll changes nothing; the next one follows.
  } finally {
    if (!ended) setTimeout(refresh, 1000);
  }
}

// The sharing section: the two hotspot stages, or the joined phone's page.

function qr(text, description) {
  const code = qrcode(0, 'M');
  code.addData(text);
  code.make();
  qrBox.innerHTML = code.createImgTag(5, 16);
  qrBox.querySelector('img').alt = description;
  qrBox.hidden = false;
}

function draw() {
  if (!current || !current.url) return;
  if (current.ssid) {
    qrToggle.hidden = !transferring;
    qrToggle.textContent = qrAsked ? 'QR kodlarını gizle' : 'QR kodlarını göster';
    qrToggle.setAttribute('aria-expanded', String(qrAsked));
    // The status line would still ask for the QR code; the heading tells what goes on.
    statusLine.hidden = transferring && !qrAsked;
    if (transferring && !qrAsked) {
      step.textContent = 'Aktarım sürüyor';
      instruction.textContent = '';
      qrBox.hidden = true;
      credentials.hidden = true;
      nextButton.hidden = true;
      backButton.hidden = true;
      return;
    }
    if (stage === 0) {
      step.textContent = '1 · iPhone’u geçici ağa bağla';
      qr(wifiText(current.ssid, current.password), 'Geçici Wi-Fi ağına katılma QR kodu');
      instruction.textContent = 'iPhone Kamerasıyla okutun ve ağa katılmayı onaylayın.';
      $('ssidText').textContent = current.ssid;
      $('passwordText').textContent = current.password;
      credentials.hidden = false;
      nextButton.hidden = false;
      backButton.hidden = true;
      firewallNotice(false);
    } else {
      step.textContent = '2 · Safari’de aç';
      qr(current.url, 'Aktarım sayfasının bağlantısı için QR kodu');
      instruction.textContent = 'Bu QR’ı iPhone Kamerasıyla okutun.';
      credentials.hidden = true;
      nextButton.hidden = true;
      backButton.hidden = false;
    }
    return;
  }
  step.textContent = 'Bağlandı';
  openLink.href = current.url;
  openLink.hidden = false;
  instruction.textContent = 'Aktarım sayfası hazır. Açılmazsa aşağıdaki düğmeye basın.';
  if (!opened) {
    opened = true;
    window.open(current.url, '_blank', 'noopener');
  }
}

// The firewall notice of a hotspot share: shown while the firewall would keep the phone out, with
// what the user can do. Where rules keep the phone out, the button lets the program through after
// one prompt of Windows; a setting of Windows Security or the organisation's group policy only the
// user or an administrator can change. Windows asks its own question when a share first opens, so
// while the notice shows the firewall is read again every few seconds, and the notice goes as soon
// as the phone is let through. When the firewall cannot be read, or there is none to ask, it says
// nothing.
const firewallRecheck = 3000;
const firewallTexts = {
  blockall: 'Windows Güvenlik Duvarı ortak ağlarda gelen bütün bağlantıları engelliyor: telefon geçici ağa katılır ' +
    'ama aktarım sayfası açılmaz. Windows Güvenliği’nde “Güvenlik duvarı ve ağ koruması”, “Ortak ağ” bölümünde ' +
    '“Gelen tüm bağlantıları engeller” kutusunun işaretini kaldırın.',
  policy: 'Bu bilgisayarın güvenlik duvarını kuruluşunuzun grup ilkesi yönetiyor ve Movinara Dora’yı engelliyor: ' +
    'telefon geçici ağa katılır ama aktarım sayfası açılmaz. BT yöneticinizden, Movinara Dora’ya ortak ağlarda ' +
    'gelen bağlantılar için izin vermesini isteyin.',
};
const firewallWaiting = 'Windows’un sorusu bekleniyor. Öne gelmediyse görev çubuğunda yanıp sönen simgeye ' +
  'tıklayın ve “Evet” deyin.';
let firewallShown = '';
let firewallTimer = 0;
let firewallAsking = false;

async function firewallNotice(ask) {
  const box = $('firewall'), text = $('firewallText'), button = $('allowFirewall');
  clearTimeout(firewallTimer);
  firewallTimer = 0;
  // The helper's end brings its own check.
  if (firewallAsking && !ask) return;
  if (view !== 'hotspot') return;
  button.disabled = true;
  try {
    if (ask) {
      firewallAsking = true;
      text.textContent = firewallWaiting;
      try {
        await api('firewall', {});
      } catch (error) {
        text.textContent = (error && error.message !== undefined ? error.message : String(error)) +
          ' Telefon aktarım sayfasını açamaz; yeniden deneyebilirsiniz.';
        return;
      } finally {
        firewallAsking = false;
      }
    }
    const reply = await fetch(base + 'firewall', { cache: 'no-store' });
    const data = await reply.json();
    const decision = data !== null && typeof data === 'object' && typeof data.firewall === 'string' ? data.firewall : '';
    const blocked = decision === 'blocked' || Object.hasOwn(firewallTexts, decision);
    if (blocked && ask && decision === 'blocked') {
      text.textContent = 'İzin eklendi ama güvenlik duvarı telefonu hâlâ engelliyor. Windows Güvenlik Duvarı’nda ' +
        '“Güvenlik duvarı üzerinden uygulamaya izin ver” bölümünde Movinara Dora için Özel ve Ortak ağları işaretleyin.';
    } else if (blocked && decision !== firewallShown) {
      // A new reason replaces what the notice said; the same one leaves the outcome of a prompt in place.
      text.textContent = decision === 'blocked' ? firewallBlocked : firewallTexts[decision];
    }
    firewallShown = blocked ? decision : '';
    button.hidden = decision !== 'blocked';
    box.hidden = !blocked || view !== 'hotspot';
  } catch (error) {
    // No answer: the notice stays as it was.
  } finally {
    button.disabled = false;
    if (!$('firewall').hidden && view === 'hotspot' && !firewallAsking && firewallTimer === 0) {
      firewallTimer = setTimeout(() => firewallNotice(false), firewallRecheck);
    }
  }
}

// Reading the pairing QR code, with the camera or from an image file.

function decodeImage(source, width, height) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(source, 0, 0, width, height);
  const pixels = context.getImageData(0, 0, width, height);
  return jsQR(pixels.data, width, height);
}

function found(text) {
  pairing = pairingRecord(text);
  stopCamera();
  network.textContent = pairing.ssid;
  confirmBox.hidden = false;
  // Below the choices on a narrow screen: brought into view, and focus goes to it.
  confirmBox.scrollIntoView({ block: 'nearest' });
  $('confirmHeading').focus({ preventScroll: true });
  errorLine.textContent = '';
}

function stopCamera() {
  generation++;
  clearTimeout(scanTimer);
  scanTimer = 0;
  if (stream) stream.getTracks().forEach((track) => track.stop());
  cameraView.hidden = true;
}

function scanFrame(scan) {
  scanTimer = 0;
  if (scan !== generation || !stream || !stream.active) return;
  try {
    const width = cameraView.videoWidth, height = cameraView.videoHeight;
    const code = width > 0 && height > 0 ? decodeImage(cameraView, width, height) : null;
    if (code) {
      found(code.data);
      return;
    }
  } catch (error) {
    showError(error);
  }
  scanTimer = setTimeout(() => scanFrame(scan), 250);
}

async function scanCamera() {
  clearError();
  stopCamera();
  const scan = generation;
  try {
    const media = await navigator.mediaDevices.getUserMedia({ video: { width: { ideal: 1280 } }, audio: false });
    if (scan !== generation) {
      media.getTracks().forEach((track) => track.stop());
      return;
    }
    stream = media;
    cameraView.srcObject = media;
    cameraView.hidden = false;
    await cameraView.play();
  } catch (error) {
    if (scan === generation) {
      stopCamera();
      showError(new Error('Kamera açılamadı. Tarayıcı kamera iznini verin veya QR görseli seçin.'));
    }
    return;
  }
  scanFrame(scan);
}

async function readImageFile(file) {
  const address = URL.createObjectURL(file);
  try {
    const image = new Image();
    image.src = address;
    await image.decode();
    const code = decodeImage(image, image.naturalWidth, image.naturalHeight);
    if (!code) throw new Error('QR okunamadı. Tam QR görselini seçin.');
    return code.data;
  } finally {
    URL.revokeObjectURL(address);
  }
}

async function chooseImage() {
  const file = qrFile.files[0];
  if (!file) return;
  clearError();
  try {
    if (file.size > imageLimit) throw new Error('QR görseli en fazla 15 MB olabilir.');
    found(await readImageFile(file));
  } catch (error) {
    showError(error, 'Görsel açılamadı. QR kodunun görselini seçin.');
  } finally {
    // The same file can be chosen again.
    qrFile.value = '';
  }
}

// Joining the phone's network.

async function connect() {
  clearError();
  askToNotify();
  connectButton.disabled = true;
  try {
    await api('join', pairing);
    accepted('');
    show('joining');
    joiningSince = Date.now();
    step.textContent = 'Telefon ağına bağlanılıyor';
    instruction.textContent = '';
  } catch (error) {
    showError(error);
  } finally {
    connectButton.disabled = false;
  }
}

// The program took this page's share request: the outcome comes with the status polls that start
// from now on.
function accepted(mode) {
  kind = mode;
  waiting = true;
  waitingFrom = polls + 1;
  stage = 0;
  opened = false;
  errorLine.textContent = '';
}

// Opening a share on a temporary hotspot; for sending, the chosen files go to the program first.

// Whether a chosen file can still be read as it was chosen: Chromium notes a file's size and time
// when it is chosen, and refuses to read it once either differs.
async function asChosen(file) {
  try {
    await file.slice(0, 1).arrayBuffer();
    return true;
  } catch (error) {
    return false;
  }
}

function prepare(file, number, count) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    let frame = 0;
    let sent = 0;
    preparing.value = 0;
    preparing.hidden = false;
    preparingText.textContent = 'Dosya ' + number + ' / ' + count + ' hazırlanıyor: ' + file.name;
    preparingText.hidden = false;
    request.upload.addEventListener('progress', (event) => {
      sent = event.loaded;
      if (!frame) {
        frame = requestAnimationFrame(() => {
          frame = 0;
          preparing.value = file.size > 0 ? Math.min(100, sent * 100 / file.size) : 0;
        });
      }
    });
    const failed = async () => reject(new Error(prepareFailure(file.name, await asChosen(file), request.status)));
    request.addEventListener('load', () => {
      cancelAnimationFrame(frame);
      frame = 0;
      if (request.status !== 200) {
        failed();
        return;
      }
      preparing.value = 100;
      resolve();
    });
    request.addEventListener('error', failed);
    request.addEventListener('abort', failed);
    request.addEventListener('timeout', failed);
    request.open('POST', base + 'prepare');
    request.setRequestHeader('X-File-Name', wireName(file.name));
    request.send(file);
  });
}

async function host(mode) {
  const chosen = Array.from(filesInput.files);
  clearError();
  if (mode === 'send' && !sendable(chosen)) {
    showError(new Error('1–20 dolu dosya seçin. Dosya başına sınır 1 GB.'));
    return;
  }
  // Asked within the click, as browsers want.
  askToNotify();
  hosting = true;
  receiveButton.disabled = true;
  sendButton.disabled = true;
  try {
    if (mode === 'send') {
      // A file that changed after it was chosen is refused before any is copied: Chromium would send
      // one that has only grown, under its new length, and fails the copy of one saved anew.
      for (const file of chosen) {
        if (!(await asChosen(file))) throw new Error(prepareFailure(file.name, false, 0));
      }
      for (const [index, file] of chosen.entries()) await prepare(file, index + 1, chosen.length);
    }
    await api('host', { mode, ip: '' });
    accepted(mode);
    show('preparing');
    step.textContent = 'Bağlantı hazırlanıyor';
    instruction.textContent = '';
  } catch (error) {
    showError(error);
    const windows = !current || current.windows === true;
    receiveButton.disabled = !windows;
    sendButton.disabled = !windows;
  } finally {
    hosting = false;
    preparing.hidden = true;
    preparingText.hidden = true;
  }
}

// The files chosen to send, listed before sending; once there are some, sending is the main action.
function showChosen() {
  const chosen = Array.from(filesInput.files);
  chosenList.replaceChildren(...chosen.map((file) => {
    const line = document.createElement('li');
    line.textContent = file.name + ' · ' + size(file.size);
    return line;
  }));
  sendButton.classList.toggle('secondary', chosen.length === 0);
  receiveButton.classList.toggle('secondary', chosen.length > 0);
}

function dropFiles(event) {
  event.preventDefault();
  dropzone.classList.remove('over');
  if (hosting || !event.dataTransfer || !event.dataTransfer.files.length) return;
  filesInput.files = event.dataTransfer.files;
  showChosen();
}

// Back to the choices for a new share: after a failure at once, after an ended share once the
// program has let go of it.
function backToChoices() {
  clearError();
  waiting = false;
  kind = '';
  stage = 0;
  speed = 0;
  lastFetched = null;
  moved.clear();
  rates.clear();
  transferring = false;
  qrAsked = false;
  announced = false;
  document.title = 'Movinara Dora';
  filesInput.value = '';
  showChosen();
  show('choosing');
}

async function newTransfer() {
  clearError();
  againButton.disabled = true;
  try {
    await api('reset', {});
    current = null;
    backToChoices();
  } catch (error) {
    showError(error);
  } finally {
    againButton.disabled = false;
  }
}

// Ends the share, as its idle stop would; the status polls then show the closed view.
async function endShare() {
  clearError();
  endButton.disabled = true;
  try {
    await api('end', {});
  } catch (error) {
    showError(error);
  } finally {
    endButton.disabled = false;
  }
}

// Shows the receive folder on the PC, its last file selected where the system can.
async function openFolder() {
  clearError();
  folderButton.disabled = true;
  try {
    await api('open-folder', {});
  } catch (error) {
    showError(error);
  } finally {
    folderButton.disabled = false;
  }
}

async function stopProgram() {
  // A share under way is cut when the program ends.
  const running = view === 'hotspot' || view === 'joined' || view === 'preparing' || view === 'joining' || hosting;
  if (running && !confirm('Aktarım sürüyor. Yardımcıyı kapatmak aktarımı keser. Yine de kapatılsın mı?')) return;
  stopCamera();
  try {
    await api('stop', {});
  } catch (error) {
    showError(error);
    return;
  }
  ended = true;
  statusLine.textContent = 'Yardımcı kapandı';
  choices.hidden = true;
  confirmBox.hidden = true;
  sharing.hidden = true;
  stopButton.disabled = true;
  // Nothing on the page could work any more: no button stays.
  stopButton.hidden = true;
  // Its advice to use the stop button is done with too.
  document.querySelector('footer').hidden = true;
  const last = $('final');
  last.hidden = false;
  last.focus();
}

// Starts the page: finds its elements, wires its controls and begins polling the status.
function start() {
  firewallBlocked = $('firewallText').textContent;
  base = location.pathname;
  statusLine = $('status');
  errorLine = $('error');
  choices = $('choices');
  cameraButton = $('camera');
  qrPick = $('qrpick');
  qrFile = $('qrfile');
  cameraView = $('cameraView');
  filesInput = $('files');
  receiveButton = $('receive');
  sendButton = $('send');
  preparing = $('preparing');
  macNotice = $('macNotice');
  preparingText = $('preparingText');
  chosenList = $('chosen');
  dropzone = $('dropzone');
  confirmBox = $('confirm');
  network = $('network');
  connectButton = $('connect');
  sharing = $('sharing');
  step = $('step');
  qrBox = $('qr');
  instruction = $('instruction');
  nextButton = $('next');
  backButton = $('back');
  retryButton = $('retry');
  againButton = $('again');
  credentials = $('credentials');
  openLink = $('open');
  list = $('list');
  stopButton = $('stop');
  summaryLine = $('summary');
  endButton = $('end');
  qrToggle = $('qrToggle');
  totalBox = $('total');
  folderButton = $('openFolder');
  // Texts beyond ASCII go into the code as UTF-8.
  qrcode.stringToBytes = qrcode.stringToBytesFuncs['UTF-8'];

  cameraButton.addEventListener('click', scanCamera);
  qrFile.addEventListener('change', chooseImage);
  qrPick.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      qrFile.click();
    }
  });
  connectButton.addEventListener('click', connect);
  receiveButton.addEventListener('click', () => host('receive'));
  sendButton.addEventListener('click', () => host('send'));
  nextButton.addEventListener('click', () => {
    stage = 1;
    draw();
    step.focus();
  });
  backButton.addEventListener('click', () => {
    stage = 0;
    draw();
    step.focus();
  });
  retryButton.addEventListener('click', backToChoices);
  againButton.addEventListener('click', newTransfer);
  endButton.addEventListener('click', endShare);
  folderButton.addEventListener('click', openFolder);
  qrToggle.addEventListener('click', () => {
    qrAsked = !qrAsked;
    draw();
  });
  filesInput.addEventListener('change', showChosen);
  dropzone.addEventListener('dragover', (event) => {
    event.preventDefault();
    dropzone.classList.add('over');
  });
  dropzone.addEventListener('dragleave', () => dropzone.classList.remove('over'));
  dropzone.addEventListener('drop', dropFiles);
  stopButton.addEventListener('click', stopProgram);
  addEventListener('pagehide', stopCamera);
  $('allowFirewall').addEventListener('click', () => firewallNotice(true));
  refresh();
}

// Node imports this file for its helpers: there is no page to start there.
if (typeof document !== 'undefined') start();
