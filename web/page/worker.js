// The page's worker: the core (dotveil_core.wasm) runs here, so the page
// never freezes. The page sends {id, op, ...}; the worker answers
// {id, result} or {id, failure}, and {id, stage} as long work goes on.
'use strict';

importScripts('dotveil_core.js');

let core = null;
const ready = DotveilCore({
  locateFile: (name) => name,
  print: () => {},
  printErr: () => {},
}).then((module) => { core = module; });

function stage(id, name) { postMessage({ id, stage: name }); }

// The bytes the core hands over are a view of its memory: copied out before
// the next call.
function copyOut(view) { return view.length ? new Uint8Array(view) : null; }

// Pixels the browser decodes (a kind the core does not read, or a camera
// frame), as top-down RGB rows; transparency is laid over white, as the
// core's PNG reader does.
async function browserPixels(source, maxPixels) {
  const bitmap = source instanceof ImageBitmap ? source
    : await createImageBitmap(source, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  const width = bitmap.width;
  const height = bitmap.height;
  if (width * height > maxPixels) { bitmap.close(); return { tooLarge: true, width, height }; }
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.fillStyle = '#fff';
  context.fillRect(0, 0, width, height);
  context.drawImage(bitmap, 0, 0);
  bitmap.close();
  const rgba = context.getImageData(0, 0, width, height).data;
  const rgb = new Uint8Array(width * height * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    rgb[j] = rgba[i];
    rgb[j + 1] = rgba[i + 1];
    rgb[j + 2] = rgba[i + 2];
  }
  return { rgb, width, height };
}

// A file into a slot: its size first (refused before any decoding when too
// large), then the core's readers for the kinds they know, else the browser.
async function loadFile(which, bytes, id) {
  const data = new Uint8Array(bytes);
  const peek = core.peek(data);
  if (peek.known && peek.width * peek.height > peek.maxPixels) {
    return { kind: 'DibTooLarge', width: peek.width, height: peek.height, maxPixels: peek.maxPixels, early: true };
  }
  if (peek.format !== 'unknown') {
    stage(id, 'decoding');
    return core.load(which, data);
  }
  // A GIF says its size in its first bytes: one too large is refused before
  // the browser decodes it. (Other kinds only the browser reads it refuses itself.)
  if (data.length >= 10 && data[0] === 0x47 && data[1] === 0x49 && data[2] === 0x46 && data[3] === 0x38) {
    const width = data[6] | (data[7] << 8);
    const height = data[8] | (data[9] << 8);
    if (width * height > peek.maxPixels) {
      return { kind: 'DibTooLarge', width, height, maxPixels: peek.maxPixels, early: true };
    }
  }
  stage(id, 'decoding');
  let pixels;
  try {
    pixels = await browserPixels(new Blob([data]), peek.maxPixels);
  } catch (error) {
    return { kind: 'DibUnknownFormat' };
  }
  if (pixels.tooLarge) {
    return { kind: 'DibTooLarge', width: pixels.width, height: pixels.height, maxPixels: peek.maxPixels };
  }
  return core.setPixels(which, pixels.rgb, pixels.width, pixels.height);
}

function rgbaOf(which) {
  const view = core.rgba(which);
  return copyOut(view);
}

const operations = {
  async load(message) {
    const begun = performance.now();
    const result = await loadFile(message.which, message.bytes, message.id);
    result.ms = { load: performance.now() - begun };
    if (result.kind === 'DibLoaded' && message.preview) result.rgba = rgbaOf(message.which);
    return result;
  },
  async embed(message) {
    stage(message.id, 'embedding');
    const begun = performance.now();
    const result = message.text !== undefined ? core.embedText(message.text, message.level) : core.embed();
    if (result.status !== 'ok') return result;
    stage(message.id, 'writing');
    const writing = performance.now();
    result.png = copyOut(core.markedPng((done, rows) => postMessage({ id: message.id, stage: 'writing', done, rows })));
    result.ms = { embed: writing - begun, png: performance.now() - writing };
    result.rgba = rgbaOf('marked');
    return result;
  },
  // A copy to check (a file's bytes, or a camera frame), read for the mark
  // when one is loaded, else for a text.
  async check(message) {
    const begun = performance.now();
    let load;
    if (message.bitmap) {
      const pixels = await browserPixels(message.bitmap, core.peek(new Uint8Array(0)).maxPixels);
      load = pixels.tooLarge ? { kind: 'DibTooLarge', width: pixels.width, height: pixels.height }
        : core.setPixels('copy', pixels.rgb, pixels.width, pixels.height);
    } else {
      load = await loadFile('copy', message.bytes, message.id);
    }
    if (load.kind !== 'DibLoaded') return { load };
    stage(message.id, 'checking');
    const checking = performance.now();
    const result = core.check(message.mark);
    result.ms = { load: checking - begun, check: performance.now() - checking };
    result.load = load;
    result.width = load.width;
    result.height = load.height;
    // The camera's frames are shown only once one is found.
    if (message.preview === true || (message.preview === 'found' && result.found)) result.rgba = rgbaOf('copy');
    return result;
  },
};

onmessage = async (event) => {
  const message = event.data;
  try {
    await ready;
    const operation = operations[message.op];
    if (!operation) throw new Error('unknown operation');
    const result = await operation(message);
    const transfer = [];
    for (const key of ['png', 'rgba', 'folded', 'markRgba']) {
      if (result && result[key]) transfer.push(result[key].buffer);
    }
    postMessage({ id: message.id, result }, transfer);
  } catch (error) {
    // The core aborted (it never should) or the browser refused: the page
    // says so and goes on.
    postMessage({ id: message.id, failure: String(error && error.message || error) });
  }
};

ready.then(() => postMessage({ ready: true }), (error) => postMessage({ ready: false, failure: String(error) }));
