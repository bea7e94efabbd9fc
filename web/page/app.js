// The page: two panels, Mark and Check, over the core in a worker
// (worker.js). Every text shown is set as text, never as markup.
'use strict';

// ---------------------------------------------------------------------------
// Words, in English and Japanese; the browser's language chooses.

const WORDS = {
  en: {
    intro: 'Hide a picture or a text in a halftone, and check a print with your phone. Nothing leaves this device.',
    loading: 'Loading…',
    ready: '',
    loadFailed: 'This browser cannot run the page (WebAssembly did not start).',
    markTitle: 'Mark',
    coverLabel: 'Cover picture',
    hideLegend: 'What to hide',
    watermarkLabel: 'A watermark picture',
    textLabel: 'or a text (an ID, a web address, a copy number)',
    embed: 'Embed',
    download: 'Download PNG',
    halftoneLabel: 'The halftone',
    progressLabel: 'Working',
    halftoneCaption: 'The halftone, as the download holds it.',
    checkTitle: 'Check',
    checkFileLabel: 'A photo or scan of a print (or drop a file here)',
    checkPhotoLabel: 'Or take a photo of it',
    checkMarkLabel: 'The watermark picture, to check for it (leave empty to read a text)',
    camera: 'Use the camera',
    cameraStop: 'Stop the camera',
    photoLabel: "The photo, with the print's outline",
    photoCaption: "The photo, with the print's outline.",
    foldedLabel: 'The mark read from the photo',
    foldedCaption: 'Read from the photo',
    originalLabel: 'The watermark picture',
    originalCaption: 'The watermark',
    footer: 'Works offline once loaded. No picture is uploaded.',
    decoding: 'Reading the picture…',
    embedding: 'Embedding…',
    writing: 'Writing the PNG…',
    checking: 'Checking…',
    coverLoaded: (w, h) => `Cover: ${w} × ${h} pixels.`,
    watermarkLoaded: (w, h) => `Watermark: ${w} × ${h} pixels.`,
    markLoaded: (w, h) => `Watermark to check for: ${w} × ${h} pixels.`,
    needCover: 'Choose a cover picture first.',
    needWhat: 'Choose a watermark picture or type a text.',
    embedded: (w, h) => `Embedded: ${w} × ${h} pixels. The download holds this halftone.`,
    embeddedText: (version, level) => `Embedded the text as a QR symbol (version ${version}, error correction ${level}).`,
    tooLong: (bytes, longest) => longest > 0
      ? `The text (${bytes} bytes) is too long for this cover: at most ${longest} characters fit (ASCII; other scripts take 2 to 4 bytes a character).`
      : 'This cover is too small for any text (at least 197 × 197 pixels are needed).',
    symbolFailed: 'The text cannot be made into a QR symbol.',
    memory: 'There is not enough memory for this picture.',
    crashed: 'The page’s engine stopped; it has been restarted. Try again, or with a smaller picture.',
    DibUnsupportedDepth: 'Only 8- and 24-bit bitmaps can be read.',
    DibInvalidImage: 'This picture is damaged or its size is wrong, so it cannot be read.',
    DibTruncated: 'This file ends before its picture does, so it cannot be read.',
    DibTooLarge: (w, h, max) => `This picture is too large for this page: ${w} × ${h} pixels, at most ${max.toLocaleString('en')} pixels.`,
    DibUnknownFormat: 'This is not a picture this page can read (bitmap, PNG, JPEG, TIFF, WebP or any the browser shows).',
    DibReadFailed: 'The file could not be read.',
    markFound: 'Mark found',
    markNotFound: 'Mark not found',
    undecided: 'Too little of the picture carries a bit to decide',
    textFound: 'Text found',
    noText: 'No text found',
    falseAlarm: (p) => `False-alarm probability: at most ${p}`,
    errors: (rate) => `Folded bit-error rate: ${rate}`,
    notRegistered: 'Read as it is: the copy is on the embedding’s grid.',
    registered: (f) => `Registered: ${f.scale}× the size, turned ${f.angle}° ${f.clockwise ? 'clockwise' : 'anticlockwise'}${f.orientation ? ', ' + ORIENTATIONS.en[f.orientation] : ''}; the halftone’s lines ${f.db} dB over the picture.`,
    cameraFailed: 'The camera could not be opened.',
    cameraLooking: 'Looking for a text or a mark… hold the print steady and fill the view with it.',
  },
  ja: {
    intro: '網点画像に画像や文字を隠し、印刷物をスマートフォンで確かめます。画像はこの端末から出ません。',
    loading: '読み込み中…',
    ready: '',
    loadFailed: 'このブラウザではページを動かせません（WebAssembly が起動しませんでした）。',
    markTitle: '埋め込む',
    coverLabel: 'カバー画像',
    hideLegend: '隠すもの',
    watermarkLabel: '透かし画像',
    textLabel: 'または文字（ID、URL、通し番号など）',
    embed: '埋め込む',
    download: 'PNG を保存',
    halftoneLabel: '網点画像',
    progressLabel: '処理中',
    halftoneCaption: '保存される網点画像です。',
    checkTitle: '確かめる',
    checkFileLabel: '印刷物の写真やスキャン（ここにファイルをドロップしても構いません）',
    checkPhotoLabel: 'または写真を撮る',
    checkMarkLabel: '確かめる透かし画像（空のままなら文字を読みます）',
    camera: 'カメラを使う',
    cameraStop: 'カメラを止める',
    photoLabel: '写真と印刷物の輪郭',
    photoCaption: '写真と印刷物の輪郭。',
    foldedLabel: '写真から読んだ透かし',
    foldedCaption: '写真から読んだもの',
    originalLabel: '透かし画像',
    originalCaption: '元の透かし',
    footer: '一度読み込めばオフラインでも使えます。画像はどこにも送られません。',
    decoding: '画像を読んでいます…',
    embedding: '埋め込んでいます…',
    writing: 'PNG を作っています…',
    checking: '確かめています…',
    coverLoaded: (w, h) => `カバー画像：${w} × ${h} ピクセル。`,
    watermarkLoaded: (w, h) => `透かし画像：${w} × ${h} ピクセル。`,
    markLoaded: (w, h) => `確かめる透かし画像：${w} × ${h} ピクセル。`,
    needCover: '先にカバー画像を選んでください。',
    needWhat: '透かし画像を選ぶか、文字を入力してください。',
    embedded: (w, h) => `埋め込みました：${w} × ${h} ピクセル。保存されるのはこの網点画像です。`,
    embeddedText: (version, level) => `文字を QR シンボルとして埋め込みました（バージョン ${version}、誤り訂正 ${level}）。`,
    tooLong: (bytes, longest) => longest > 0
      ? `文字（${bytes} バイト）がこのカバー画像には長すぎます。入るのは ${longest} 文字までです（半角英数字の場合。ほかの文字は 1 文字 2〜4 バイト）。`
      : 'このカバー画像は小さすぎて文字を入れられません（197 × 197 ピクセル以上が必要です）。',
    symbolFailed: '文字を QR シンボルにできません。',
    memory: 'この画像にはメモリが足りません。',
    crashed: 'ページの処理系が止まったため、起動し直しました。もう一度、または小さな画像で試してください。',
    DibUnsupportedDepth: '8bit および 24bit 以外のビットマップは読めません。',
    DibInvalidImage: 'この画像は壊れているか、大きさが正しくないため読み込めません。',
    DibTruncated: 'このファイルは画像の途中で終わっているため読み込めません。',
    DibTooLarge: (w, h, max) => `この画像はこのページには大きすぎます：${w} × ${h} ピクセル（${max.toLocaleString('ja')} ピクセルまで）。`,
    DibUnknownFormat: 'このページで読める画像ではありません（ビットマップ、PNG、JPEG、TIFF、WebP、またはブラウザが表示できる画像）。',
    DibReadFailed: 'ファイルを読み込めませんでした。',
    markFound: '透かしがあります',
    markNotFound: '透かしは見つかりません',
    undecided: '透かしを持つ部分が少なすぎて判定できません',
    textFound: '文字が見つかりました',
    noText: '文字は見つかりません',
    falseAlarm: (p) => `誤検出の確率：${p} 以下`,
    errors: (rate) => `折り返した透かしのビット誤り率：${rate}`,
    notRegistered: 'そのまま読みました（埋め込んだときの格子のままです）。',
    registered: (f) => `位置合わせ：大きさ ${f.scale} 倍、${f.clockwise ? '時計回り' : '反時計回り'}に ${f.angle}° 回転${f.orientation ? '、' + ORIENTATIONS.ja[f.orientation] : ''}。網点の線は画像より ${f.db} dB 強く出ています。`,
    cameraFailed: 'カメラを開けませんでした。',
    cameraLooking: '文字か透かしを探しています…印刷物を画面いっぱいに、動かさずに写してください。',
  },
};

const ORIENTATIONS = {
  en: {
    'rotate-90': 'turned a quarter clockwise', 'rotate-180': 'turned upside down',
    'rotate-270': 'turned a quarter anticlockwise', 'flip-left-right': 'mirrored left to right',
    'flip-top-bottom': 'mirrored top to bottom', transpose: 'mirrored across its diagonal',
    transverse: 'mirrored across its other diagonal',
  },
  ja: {
    'rotate-90': '右に 90° 回転', 'rotate-180': '上下逆さま', 'rotate-270': '左に 90° 回転',
    'flip-left-right': '左右反転', 'flip-top-bottom': '上下反転', transpose: '対角線で反転',
    transverse: 'もう一方の対角線で反転',
  },
};

const language = (navigator.languages && navigator.languages[0] || navigator.language || 'en')
  .toLowerCase().startsWith('ja') ? 'ja' : 'en';
const T = WORDS[language];

function applyWords() {
  document.documentElement.lang = language;
  for (const element of document.querySelectorAll('[data-t]')) {
    const word = T[element.dataset.t];
    if (typeof word === 'string') element.textContent = word;
  }
  for (const element of document.querySelectorAll('[data-t-label]')) {
    element.setAttribute('aria-label', T[element.dataset.tLabel]);
  }
}

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// The worker, and calls into it.

let worker = null;

let workerReady = null;
let nextId = 1;
const pending = new Map();

function startWorker() {
  worker = new Worker('worker.js');
  workerReady = new Promise((resolve, reject) => {
    worker.addEventListener('message', function first(event) {
      if (event.data.ready === undefined) return;
      worker.removeEventListener('message', first);
      if (event.data.ready) resolve(); else reject(new Error(event.data.failure));
    });
  });
  worker.addEventListener('message', (event) => {
    const { id } = event.data;
    const call = pending.get(id);
    if (!call) return;
    if (event.data.stage) { call.onStage(event.data.stage, event.data.done, event.data.rows); return; }
    pending.delete(id);
    if (event.data.failure !== undefined) call.reject(new Error(event.data.failure));
    else call.resolve(event.data.result);
  });
  worker.addEventListener('error', () => {
    for (const call of pending.values()) call.reject(new Error('worker'));
    pending.clear();
  });
  return workerReady;
}

// A call of the core; onStage hears what it is doing. A core that stopped
// (it aborted) is started again, and the call fails.
async function call(op, payload, onStage = () => {}, transfer = []) {
  await workerReady;
  const id = nextId++;
  try {
    return await new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject, onStage });
      worker.postMessage({ id, op, ...payload }, transfer);
    });
  } catch (error) {
    worker.terminate();
    for (const other of pending.values()) other.reject(error);
    pending.clear();
    startWorker();
    // The new core holds no picture: each must be chosen again.
    forgetPictures();
    throw new CrashError();
  }
}

class CrashError extends Error {}

// ---------------------------------------------------------------------------
// Showing things.

function say(element, text, kind = '') {
  element.textContent = text;
  element.classList.toggle('error', kind === 'error');
}

function loadMessage(result) {
  if (result.kind === 'DibLoaded') return null;
  if (result.kind === 'OutOfMemory') return T.memory;
  if (result.kind === 'DibTooLarge') {
    return T.DibTooLarge(result.width || '?', result.height || '?', result.maxPixels || 40000000);
  }
  const word = T[result.kind];
  return typeof word === 'string' ? word : T.DibReadFailed;
}

function paint(canvas, rgba, width, height) {
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  context.putImageData(new ImageData(new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.length), width, height), 0, 0);
  return context;
}

function busy(progress, on) {
  progress.hidden = !on;
}

async function fileBytes(file) {
  return new Uint8Array(await file.arrayBuffer());
}

// ---------------------------------------------------------------------------
// Mark.

const mark = { cover: false, watermark: false, url: null };

function updateEmbed() {
  $('embed').disabled = !(mark.cover && (mark.watermark || $('text').value.length > 0));
}

function setDownload(png, name) {
  const link = $('download');
  if (mark.url) URL.revokeObjectURL(mark.url);
  mark.url = null;
  if (!png) {
    link.removeAttribute('href');
    link.setAttribute('aria-disabled', 'true');
    link.tabIndex = -1;
    return;
  }
  mark.url = URL.createObjectURL(new Blob([png], { type: 'image/png' }));
  link.href = mark.url;
  link.download = name;
  link.setAttribute('aria-disabled', 'false');
  link.tabIndex = 0;
}

function markedName() {
  const file = $('cover').files[0];
  const stem = file ? file.name.replace(/\.[^.]*$/, '') : 'marked';
  return `${stem}-marked.png`;
}

async function loadInto(which, input, status, progress, loaded) {
  const file = input.files[0];
  if (!file) return false;
  busy(progress, true);
  try {
    const bytes = await fileBytes(file);
    const result = await call('load', { which, bytes, preview: which === 'checkmark' },
      (stage) => say(status, T[stage] || ''), [bytes.buffer]);
    const problem = loadMessage(result);
    if (problem) { say(status, problem, 'error'); return false; }
    say(status, loaded(result.width, result.height));
    (window.dotveilLoads = window.dotveilLoads || {})[which] = result.ms;
    return result;
  } catch (error) {
    say(status, error instanceof CrashError ? T.crashed : T.DibReadFailed, 'error');
    return false;
  } finally {
    busy(progress, false);
  }
}

async function onCover() {
  const result = await loadInto('cover', $('cover'), $('mark-status'), $('mark-progress'), T.coverLoaded);
  // A failed load keeps the cover loaded before, as the core keeps its slot.
  if (result) { mark.cover = true; setDownload(null); $('halftone-figure').hidden = true; }
  updateEmbed();
}

async function onWatermark() {
  const result = await loadInto('watermark', $('watermark'), $('mark-status'), $('mark-progress'), T.watermarkLoaded);
  if (result) { mark.watermark = true; $('text').value = ''; }
  updateEmbed();
}

async function onEmbed() {
  const status = $('mark-status');
  if (!mark.cover) { say(status, T.needCover, 'error'); return; }
  const text = $('text').value;
  if (!mark.watermark && !text) { say(status, T.needWhat, 'error'); return; }
  $('embed').disabled = true;
  busy($('mark-progress'), true);
  try {
    const payload = text ? { text, level: -1 } : {};
    const progress = $('mark-progress');
    const result = await call('embed', payload, (stage, done, rows) => {
      say(status, T[stage] || '');
      if (rows) { progress.max = rows; progress.value = done; } else progress.removeAttribute('value');
    });
    progress.removeAttribute('value');
    if (result.status === 'too-long') { say(status, T.tooLong(result.bytes, result.longest), 'error'); return; }
    if (result.status === 'symbol') { say(status, T.symbolFailed, 'error'); return; }
    if (result.status !== 'ok' || !result.png) { say(status, T.memory, 'error'); return; }
    window.dotveilLastEmbed = { ms: result.ms, width: result.width, height: result.height };
    setDownload(result.png, markedName());
    paint($('halftone'), result.rgba, result.width, result.height);
    $('halftone-figure').hidden = false;
    say(status, text ? T.embeddedText(result.version, 'LMQH'[result.level]) : T.embedded(result.width, result.height));
  } catch (error) {
    say(status, error instanceof CrashError ? T.crashed : T.memory, 'error');
  } finally {
    busy($('mark-progress'), false);
    updateEmbed();
  }
}

// ---------------------------------------------------------------------------
// Check.

const check = { mark: false, markPicture: null, running: false, stream: null };

function clearVerdict() {
  for (const id of ['verdict', 'false-alarm', 'found-text', 'registration']) say($(id), '');
  $('verdict').className = 'verdict';
  $('folded-figure').hidden = true;
}

// A probability as people read it: four digits, or the power of ten when it
// is smaller than a double holds.
function probability(p, log10) {
  if (p > 0) return String(Number(p.toPrecision(4)));
  return `10^${Math.floor(log10)}`;
}

function registrationWords(r) {
  if (!r) return T.notRegistered;
  const angle = r.angle;
  return T.registered({
    scale: r.scale.toFixed(2),
    angle: Math.abs(angle).toFixed(1),
    clockwise: angle >= 0,
    orientation: r.orientation === 'identity' ? '' : r.orientation,
    db: r.lineStrengthDb.toFixed(0),
  });
}

// The outline of the blocks that carry a bit, mapped onto the photo.
function drawOutline(context, outline) {
  if (!outline || outline.length !== 8) return;
  context.save();
  context.lineWidth = Math.max(2, Math.round(context.canvas.width / 200));
  context.strokeStyle = '#f0a500';
  context.beginPath();
  context.moveTo(outline[0], outline[1]);
  for (let k = 2; k < 8; k += 2) context.lineTo(outline[k], outline[k + 1]);
  context.closePath();
  context.stroke();
  context.restore();
}

function showVerdict(result, quiet) {
  const verdict = $('verdict');
  if (result.target === 'text') {
    if (result.text !== null && result.text !== undefined) {
      say(verdict, T.textFound);
      verdict.className = 'verdict found';
      // As text: whatever the symbol holds is never markup here.
      $('found-text').textContent = result.text;
    } else if (!quiet) {
      say(verdict, T.noText);
      verdict.className = 'verdict absent';
    }
  } else {
    const word = result.decision === 'found' ? T.markFound : result.decision === 'not found' ? T.markNotFound : T.undecided;
    say(verdict, word);
    verdict.className = `verdict ${result.decision === 'found' ? 'found' : 'absent'}`;
    if (result.statistic) {
      say($('false-alarm'), T.falseAlarm(probability(result.statistic.falseAlarmProbability, result.statistic.log10FalseAlarm)));
    }
  }
  if (result.found || !quiet) say($('registration'), registrationWords(result.registration));
  if (result.folded && check.mark) {
    paint($('folded'), result.folded, result.foldedWidth, result.foldedHeight);
    $('folded-figure').hidden = false;
  }
}

async function runCheck(bytes, bitmap, quiet) {
  const onStage = (stage) => { if (!quiet) say($('verdict'), T[stage] || ''); };
  const payload = { mark: check.mark, bytes, bitmap, preview: quiet ? 'found' : true };
  const transfer = bytes ? [bytes.buffer] : [bitmap];
  const result = await call('check', payload, onStage, transfer);
  const problem = loadMessage(result.load || { kind: 'DibLoaded' });
  if (problem) { say($('verdict'), problem); $('verdict').className = 'verdict error'; return result; }
  if (result.rgba && (!quiet || result.found)) {
    const context = paint($('photo'), result.rgba, result.width, result.height);
    drawOutline(context, result.outline);
    $('photo-figure').hidden = false;
  }
  showVerdict(result, quiet);
  // The figures as the core gave them, for scripts and tests.
  window.dotveilLastCheck = { ...result, rgba: undefined, folded: undefined };
  return result;
}

async function onCheckFile(file) {
  if (!file) return;
  stopCamera();
  clearVerdict();
  busy($('check-progress'), true);
  try {
    await runCheck(await fileBytes(file), null, false);
  } catch (error) {
    say($('verdict'), error instanceof CrashError ? T.crashed : T.memory);
    $('verdict').className = 'verdict error';
  } finally {
    busy($('check-progress'), false);
  }
}

async function onCheckMark() {
  const input = $('check-mark');
  if (!input.files[0]) {
    check.mark = false;
    $('original-figure').hidden = true;
    return;
  }
  clearVerdict();
  const result = await loadInto('checkmark', input, $('verdict'), $('check-progress'), T.markLoaded);
  if (result) {
    check.mark = true;
    paint($('original'), result.rgba, result.width, result.height);
    $('original-figure').hidden = false;
  }
}

// The live camera: frames are read one after another until a text or the
// mark is found, or the camera is stopped.
async function startCamera() {
  const button = $('camera');
  try {
    check.stream = await navigator.mediaDevices.getUserMedia({
      video: { facingMode: 'environment', width: { ideal: 1920 }, height: { ideal: 1080 } }, audio: false,
    });
  } catch (error) {
    say($('verdict'), T.cameraFailed);
    $('verdict').className = 'verdict error';
    return;
  }
  const video = $('video');
  video.srcObject = check.stream;
  video.hidden = false;
  await video.play();
  button.setAttribute('aria-pressed', 'true');
  button.textContent = T.cameraStop;
  clearVerdict();
  say($('verdict'), T.cameraLooking);
  check.running = true;
  while (check.running) {
    if (video.readyState < 2) { await new Promise((r) => setTimeout(r, 100)); continue; }
    let bitmap;
    try { bitmap = await createImageBitmap(video); } catch (error) { break; }
    let result;
    try { result = await runCheck(null, bitmap, true); } catch (error) { break; }
    if (result && result.found) { stopCamera(); break; }
    await new Promise((r) => setTimeout(r, 50));
  }
}

function stopCamera() {
  check.running = false;
  if (check.stream) for (const track of check.stream.getTracks()) track.stop();
  check.stream = null;
  $('video').hidden = true;
  const button = $('camera');
  button.setAttribute('aria-pressed', 'false');
  button.textContent = T.camera;
}

function forgetPictures() {
  mark.cover = false;
  mark.watermark = false;
  check.mark = false;
  for (const id of ['cover', 'watermark', 'check-mark']) $(id).value = '';
  $('original-figure').hidden = true;
  updateEmbed();
}

// ---------------------------------------------------------------------------

function wire() {
  $('cover').addEventListener('change', onCover);
  $('watermark').addEventListener('change', onWatermark);
  $('text').addEventListener('input', updateEmbed);
  $('embed').addEventListener('click', onEmbed);
  $('download').addEventListener('click', (event) => {
    if ($('download').getAttribute('aria-disabled') === 'true') event.preventDefault();
  });
  $('download').addEventListener('keydown', (event) => {
    if (event.key === ' ') { event.preventDefault(); $('download').click(); }
  });
  $('check-file').addEventListener('change', () => onCheckFile($('check-file').files[0]));
  $('check-photo').addEventListener('change', () => onCheckFile($('check-photo').files[0]));
  $('check-mark').addEventListener('change', onCheckMark);
  $('camera').addEventListener('click', () => (check.running ? stopCamera() : startCamera()));
  const drop = $('drop');
  drop.addEventListener('dragover', (event) => { event.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    onCheckFile(event.dataTransfer.files[0]);
  });
  setDownload(null);
}

applyWords();
wire();
startWorker().then(() => {
  say($('loading'), T.ready);
  $('loading').hidden = true;
  // For tests and the benchmark: when the first check became possible,
  // counted from the start of the page's navigation.
  window.dotveilUsableMs = performance.now();
  document.documentElement.dataset.ready = 'true';

}, () => say($('loading'), T.loadFailed, 'error'));

if ('serviceWorker' in navigator && location.protocol !== 'file:') {
  navigator.serviceWorker.register('sw.js').catch(() => {});
}
