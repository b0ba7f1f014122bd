// The page: the fields, the list of DEMs and the preview. The converter
// runs in a worker made from the page's own text, so the page stays
// responsive and needs no file but itself.
'use strict';

const $ = (id) => document.getElementById(id);
const form = $('form'), dem = $('dem'), scale = $('scale'), nodata = $('nodata');
const hdr = $('hdr'), south = $('south'), convertButton = $('convert');
const messages = $('messages'), report = $('report').tBodies[0];
const busy = $('busy'), bar = $('progress'), barName = $('progress-name');
const canvas = $('preview');

const source = $('worker-source').textContent;
const worker = new Worker(URL.createObjectURL(new Blob([source], {type: 'text/javascript'})));

// Each DEM of a conversion: its row, its preview and its downloads.
const dems = new Map();
let nextId = 1;
let lastError = null;
let running = false;
let shownTimer = 0;
let started = 0, converted = 0, failed = 0;

function say(kind, text) {
  if (kind === 2 && lastError) {
    const hint = document.createElement('span');
    hint.className = 'hint';
    hint.textContent = text;
    lastError.append(hint);
    return;
  }
  const p = document.createElement('p');
  p.className = kind === 1 ? 'error' : 'warning';
  if (kind === 1) p.setAttribute('role', 'alert');
  p.textContent = text;
  messages.append(p);
  lastError = kind === 1 ? p : null;
}

function cell(row, label) {
  return row.querySelector(`td[data-label="${label}"]`);
}

function newRow(entry) {
  const row = report.insertRow();
  const labels = [...report.parentNode.tHead.rows[0].cells].map((c) => c.textContent);
  for (const label of labels) {
    const td = row.insertCell();
    td.dataset.label = label;
  }
  const show = document.createElement('button');
  show.type = 'button';
  show.className = 'show';
  show.textContent = entry.name;
  show.setAttribute('aria-label', `Show the preview of ${entry.name}`);
  show.addEventListener('click', () => showPreview(entry));
  cell(row, 'File').append(show);
  cell(row, 'Downloads').textContent = 'converting…';
  return row;
}

function showPreview(entry) {
  for (const e of dems.values()) e.row?.classList.toggle('shown', e === entry);
  const ctx = canvas.getContext('2d');
  if (!entry.preview) {
    canvas.width = canvas.height = 256;
    ctx.clearRect(0, 0, 256, 256);
    $('preview-name').textContent = `${entry.name}: no preview`;
    $('preview-lowest').textContent = $('preview-highest').textContent = '';
    canvas.setAttribute('aria-label', `No preview of ${entry.name}`);
    return;
  }
  const p = entry.preview;
  canvas.width = p.width;
  canvas.height = p.height;
  ctx.putImageData(new ImageData(new Uint8ClampedArray(p.rgba.buffer), p.width, p.height), 0, 0);
  // Small grids are shown larger, whole pixels each.
  const zoom = Math.max(1, Math.floor(512 / Math.max(p.width, p.height)));
  canvas.style.width = `${p.width * zoom}px`;
  canvas.style.height = `${p.height * zoom}px`;
  $('preview-name').textContent = entry.name;
  $('preview-lowest').textContent = `lowest ${p.lowest}`;
  $('preview-highest').textContent = `highest ${p.highest}`;
  canvas.setAttribute('aria-label',
    `Shaded relief of ${entry.name}, north up, elevations ${p.lowest} to ${p.highest}`);
}

function sizeText(bytes) {
  return bytes >= 1 << 20 ? `${(bytes / (1 << 20)).toFixed(1)} MiB` : `${bytes} bytes`;
}

function finish(entry, status, outputs) {
  const downloads = cell(entry.row, 'Downloads');
  downloads.textContent = '';
  if (status !== 0 || outputs.length === 0) {
    downloads.textContent = 'none';
    downloads.classList.add('failed');
    return;
  }
  for (const {name, blob} of outputs.sort((a, b) => (a.name.endsWith('.bsq') ? -1 : 1))) {
    // A later conversion of the same name takes the place of the earlier.
    for (const old of document.querySelectorAll('a.download')) {
      if (old.getAttribute('download') === name) {
        URL.revokeObjectURL(old.href);
        old.replaceWith(Object.assign(document.createElement('span'), {textContent: `${name} (replaced)`}));
      }
    }
    const a = document.createElement('a');
    a.className = 'download';
    a.download = name;
    a.href = URL.createObjectURL(blob);
    a.textContent = `${name} (${sizeText(blob.size)})`;
    downloads.append(a);
  }
}

function setRunning(on) {
  running = on;
  convertButton.disabled = on;
  form.setAttribute('aria-busy', on ? 'true' : 'false');
  clearTimeout(shownTimer);
  if (on) {
    bar.value = 0;
    // Only a conversion that takes longer than a moment shows the bar.
    shownTimer = setTimeout(() => { busy.hidden = false; }, 400);
  } else {
    busy.hidden = true;
  }
}

worker.onmessage = (event) => {
  const m = event.data;
  const entry = m.id !== null && m.id !== undefined ? dems.get(m.id) : null;
  switch (m.type) {
    case 'ready':
      document.body.dataset.ready = 'true';
      break;
    case 'broken':
      say(1, `topoconv: the converter cannot start in this browser (${m.text})`);
      break;
    case 'refused':
      scale.setAttribute('aria-invalid', m.wrong & 1 ? 'true' : 'false');
      nodata.setAttribute('aria-invalid', m.wrong & 2 ? 'true' : 'false');
      (m.wrong & 1 ? scale : nodata).focus();
      setRunning(false);
      break;
    case 'start':
      entry.row = newRow(entry);
      barName.textContent = entry.name;
      break;
    case 'progress':
      bar.value = m.percent;
      break;
    case 'report': {
      const td = cell(entry.row, m.label);
      if (td) td.textContent = m.value;
      break;
    }
    case 'preview':
      entry.preview = m;
      showPreview(entry);
      break;
    case 'message':
      if (m.kind === 1 && entry) cell(entry.row, 'Downloads').classList.add('failed');
      say(m.kind, m.text);
      break;
    case 'done':
      if (m.status === 0) ++converted; else ++failed;
      finish(entry, m.status, m.outputs);
      if (!entry.preview) showPreview(entry);
      break;
    case 'finished': {
      setRunning(false);
      const seconds = (performance.now() - started) / 1000;
      const status = $('status');
      status.dataset.seconds = seconds.toFixed(3);
      status.textContent = `${converted} converted${failed ? `, ${failed} not` : ''}, in ${seconds.toFixed(2)} s`;
      break;
    }
  }
  // Scripts that drive the page wait for the worker's answer to a request.
  if (m.type === 'finished' || m.type === 'refused')
    document.body.dataset.answered = String(Number(document.body.dataset.answered || 0) + 1);
};
worker.onerror = (event) => {
  say(1, `topoconv: the converter stopped: ${event.message}`);
  setRunning(false);
};

form.addEventListener('submit', (event) => {
  event.preventDefault();
  if (running) return;
  const files = [...dem.files];
  if (files.length === 0) {
    say(1, 'Choose one or more DEM files first.');
    dem.focus();
    return;
  }
  messages.textContent = '';
  lastError = null;
  scale.removeAttribute('aria-invalid');
  nodata.removeAttribute('aria-invalid');
  const request = {scale: scale.value, nodata: nodata.value, hdr: hdr.checked,
                   south: south.checked, files: []};
  for (const file of files) {
    const id = nextId++;
    dems.set(id, {id, name: file.name});
    request.files.push({id, file});
  }
  setRunning(true);
  started = performance.now();
  converted = failed = 0;
  $('status').textContent = '';
  worker.postMessage(request);
});

// Dropped files become the chooser's, so that the keyboard and the mouse
// lead to the same list.
const drop = $('drop');
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
document.addEventListener('dragleave', (event) => {
  if (!event.relatedTarget) drop.classList.remove('over');
});
document.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  if (event.dataTransfer && event.dataTransfer.files.length > 0) {
    dem.files = event.dataTransfer.files;
    dem.dispatchEvent(new Event('change'));
  }
});
