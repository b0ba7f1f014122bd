// The page's worker: it holds the converter (the WebAssembly module built
// from the program's sources, whose glue defines createTopoconv before
// this) and gives it the browser's side of src/browser.h. The chosen files
// are read in pieces through FileReaderSync; an output is a list of Blob
// parts, which the browser may keep on disk, offered once it is complete.
'use strict';

const reader = new FileReaderSync();
const handles = new Map();  // open inputs and unfinished outputs
let nextHandle = 1;
let chosen = new Map();     // name -> {blob} or {problem}
let published = new Map();  // name -> Blob
let job = null;             // the DEM being converted, for its messages
let converter = null;

const kReadAhead = 16 << 20;
const kPart = 32 << 20;

// The output's staged bytes become its next Blob part. A Blob costs
// milliseconds of its own to make and takes a copy of its bytes, so they
// gather in one stage, used again for every part: moving the parts to the
// page instead, or a new array for each, left the page hundreds of MiB of
// garbage at 16384 x 16384.
function settle(output) {
  if (output.staged === 0) return;
  output.parts.push(new Blob([output.stage.subarray(0, output.staged)]));
  output.staged = 0;
}

function post(message, transfer) {
  self.postMessage(Object.assign({id: job ? job.id : null}, message), transfer || []);
}

// The progress bar counts reading the grid as the first half of the work
// and writing the raster as the second, shown at each whole percent.
function progress(half, done, total) {
  if (!job || total <= 0) return;
  const percent = Math.floor(50 * half + 50 * Math.min(done / total, 1));
  if (percent === job.percent) return;
  job.percent = percent;
  post({type: 'progress', percent});
}

const browser = {
  // The problems are src/browser.h's: 1 no such file, 2 a damaged gzip.
  openInput(name) {
    const entry = chosen.get(name);
    if (!entry) return {handle: -1, problem: 1};
    if (entry.problem) return {handle: -1, problem: entry.problem};
    const handle = nextHandle++;
    handles.set(handle, {blob: entry.blob, read: 0});
    return {handle, size: entry.blob.size};
  },
  read(handle, offset, n) {
    const input = handles.get(handle);
    if (!input || !input.blob) return null;
    const end = Math.min(offset + n, input.blob.size);
    if (end <= offset) return new Uint8Array(0);
    // Each read of the browser's costs milliseconds of its own: the pieces
    // are served from a window read ahead of them.
    const w = input.window;
    if (!w || offset < w.start || end > w.start + w.bytes.length) {
      // The first read is a header's: only what it asks for.
      const to = Math.min(Math.max(end, w ? offset + kReadAhead : 0), input.blob.size);
      try {
        input.window = {start: offset,
                        bytes: new Uint8Array(reader.readAsArrayBuffer(input.blob.slice(offset, to)))};
      } catch (e) {
        return null;
      }
      input.read += input.window.bytes.length;
      progress(0, input.read, input.blob.size);
    }
    const from = offset - input.window.start;
    return input.window.bytes.subarray(from, from + (end - offset));
  },
  choose(name, bytes) {
    chosen.set(name, {blob: new Blob([bytes])});
  },
  createOutput() {
    const handle = nextHandle++;
    handles.set(handle, {parts: [], stage: null, staged: 0, size: 0, expected: 0});
    return handle;
  },
  append(handle, bytes) {
    const output = handles.get(handle);
    if (!output || !output.parts) return 1;
    try {
      for (let from = 0; from < bytes.length;) {
        if (!output.stage) output.stage = new Uint8Array(kPart);
        const n = Math.min(bytes.length - from, kPart - output.staged);
        output.stage.set(bytes.subarray(from, from + n), output.staged);
        output.staged += n;
        from += n;
        if (output.staged === kPart) settle(output);
      }
    } catch (e) {
      return 1;
    }
    output.size += bytes.length;
    progress(1, output.size, output.expected);
    return 0;
  },
  expect(handle, bytes) {
    const output = handles.get(handle);
    if (output && output.parts) output.expected = bytes;
  },
  publish(handle, name) {
    const output = handles.get(handle);
    if (!output || !output.parts) return 1;
    try {
      settle(output);
      published.set(name, new Blob(output.parts, {type: 'application/octet-stream'}));
    } catch (e) {
      return 1;
    }
    handles.delete(handle);
    return 0;
  },
  close(handle) {
    handles.delete(handle);
  },
  report(label, value) {
    post({type: 'report', label, value});
  },
  preview(rgba, width, height, lowest, highest) {
    post({type: 'preview', rgba, width, height, lowest, highest}, [rgba.buffer]);
  },
  message(kind, text) {
    post({type: 'message', kind, text});
  },
};

function wasmBytes() {
  const text = atob(TOPOCONV_WASM);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
  return bytes;
}

const wasm = wasmBytes();

// A new converter, as at the start and after one that stopped.
function start() {
  converter = createTopoconv({
    wasmBinary: wasm,
    browser,
    print: () => {},
    printErr: () => {},
  });
  return converter;
}

// What a name ending in .gz holds, through the browser's gzip, gathered
// into Blob parts as it comes; a damaged one is a problem of its own.
async function gunzipped(file) {
  const parts = [];
  try {
    const chunks = file.stream().pipeThrough(new DecompressionStream('gzip')).getReader();
    for (let staged = []; ;) {
      const {done, value} = await chunks.read();
      if (!done) staged.push(value);
      if (done || staged.length >= 256) {
        parts.push(new Blob(staged));
        staged = [];
      }
      if (done) break;
    }
  } catch (e) {
    return {problem: 2};
  }
  return {blob: new Blob(parts)};
}

async function convert(request) {
  let module = await converter;
  published = new Map();
  job = null;
  const wrong = module.ccall('topoconv_check', 'number', ['string', 'string'],
                             [request.scale, request.nodata]);
  if (wrong !== 0) {
    self.postMessage({type: 'refused', wrong});
    return;
  }
  for (const item of request.files) {
    job = {id: item.id, percent: -1};
    published = new Map();
    const name = item.file.name;
    chosen = new Map([[name, /\.gz$/i.test(name) ? await gunzipped(item.file) : {blob: item.file}]]);
    post({type: 'start', name});
    let status;
    try {
      status = module.ccall('topoconv_convert', 'number',
                            ['string', 'string', 'string', 'number', 'number'],
                            [name, request.scale, request.nodata, request.hdr ? 1 : 0,
                             request.south ? 1 : 0]);
    } catch (e) {
      // The module is lost: the next DEM gets a new one.
      status = -1;
      post({type: 'message', kind: 1,
            text: 'topoconv: ' + name + ': the converter stopped (' + e + ')'});
      handles.clear();
      module = await start();
    }
    const outputs = [...published].map(([file, blob]) => ({name: file, blob}));
    chosen = new Map();
    post({type: 'done', status, outputs});
  }
  job = null;
  self.postMessage({type: 'finished'});
}

let queue = Promise.resolve();
self.onmessage = (event) => {
  queue = queue.then(() => convert(event.data));
};

start().then((module) => {
  module.ccall('topoconv_warm_up', null, [], []);
  chosen = new Map();
  published = new Map();
  self.postMessage({type: 'ready'});
}, (e) => self.postMessage({type: 'broken', text: String(e)}));
