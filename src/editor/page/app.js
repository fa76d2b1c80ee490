// DorvaneEdit's page: builds one control per key from the server's key
// table, asks the server for a preview after every change and saves.
'use strict';

const token = document.querySelector('meta[name="dorvane-token"]').content;

// Values the reader took from the file when the page loaded (or last saved):
// a key is sent only when its control differs from this.
let initial = {};
let keys = [];
let previewTimer = 0;
let previewAbort = null;
let maxUpload = 50 * 1024 * 1024;

const WATERMARK_TEXT_TOKENS = ['{$DN}', '{$TN}', '{$FU}', '{$FL}', '{$ED}', '{$EC}', '{$EX}', '{$ES}'];
const RENAME_TOKENS = ['{filename}', '{ext}', '#', '####', '{DATE:YY_MM_DD}', '{DATE:YYYY_MM_DD}',
  '{DATE:YYMMDD}', '{DATE:YYYYMMDD}', '{TIME:hh_mm}', '{TIME:hh_mm_ss}', '{TIME:hhmm}', '{TIME:hhmmss}'];
// The setting keys of the output formats, in the order they are shown.
const FORMAT_KEYS = ['JPEGQuality', 'JPEGProgressive', 'BmpColor', 'PNGComp', 'TIFFComp',
  'GIFColor', 'PCXColor', 'TGAColor', 'WebPQuality', 'WebPLossless', 'AVIFQuality', 'AVIFSpeed',
  'JXLQuality', 'JXLEffort'];
// Keys shown beside a format's own setting.
const COMPANIONS = { JPEGQuality: ['JPEGProgressive'], WebPQuality: ['WebPLossless'],
  AVIFQuality: ['AVIFSpeed'], JXLQuality: ['JXLEffort'] };
// The one setting of each output format, from the OutputFormat key's choices
// (a format without one, as WMF, has none); filled when the keys arrive.
let formatSetting = {};
const TEXT_KEYS = ['WmText', 'FontName', 'FontSize', 'FontStyle', 'FontColor', 'WmAngle',
  'FontCharSet', 'FontPitch'];
const IMAGE_KEYS = ['WmImage', 'RemoveBgChecked', 'WmBgColor'];
const CUT_KEYS = ['RsAlign', 'RsValign'];
const RESIZE_KEYS = ['RsType', 'Filter', 'Swap', 'FillColorChecked', 'FillColor'];
// The order of the controls in each group, as a user goes through them.
const ORDER = ['ResizeChecked', 'RsMode', 'RsType', 'RsWidth', 'RsHeight', 'Swap', 'Filter',
  'FillColorChecked', 'FillColor', 'RsAlign', 'RsValign',
  'WatermarkChecked', 'WmType', 'WmText', 'FontName', 'FontSize', 'FontStyle', 'FontColor',
  'WmTrans', 'WmAngle', 'FontCharSet', 'FontPitch', 'WmImage', 'RemoveBgChecked', 'WmBgColor',
  'WmPosit', 'RenameChecked', 'RnMask', 'StartNo',
  'OutputFormat', ...FORMAT_KEYS, 'ChangeCase', 'KeepQuality', 'OverwriteOutput',
  'KeepDateTime', 'RemoveExif', 'AutoRotate', 'ChangeDPI', 'NewDPI'];
const STYLE_BITS = [[1, 'Bold'], [2, 'Italic'], [4, 'Underline'], [8, 'Strike-out']];
// The integer forms the reader parses: decimal, $hex, 0xhex, one sign.
const INTEGER_FORM = /^[ \t]*[+-]?(\$[0-9A-Fa-f]+|0[xX][0-9A-Fa-f]+|[0-9]+)$/;

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

async function api(path, options = {}) {
  const headers = Object.assign({ 'X-Dorvane-Token': token }, options.headers || {});
  return fetch(path, Object.assign({}, options, { headers, credentials: 'same-origin' }));
}

function postJson(path, body, signal) {
  return api(path, { method: 'POST', body: JSON.stringify(body), signal,
    headers: { 'Content-Type': 'application/json' } });
}

// Whether the reader takes the text as a 32-bit integer.
function parsesAsInteger(text) {
  if (!INTEGER_FORM.test(text)) return false;
  const t = text.trim();
  const negative = t.startsWith('-');
  const body = t.replace(/^[+-]/, '');
  let v;
  if (body.startsWith('$')) v = parseInt(body.slice(1), 16);
  else if (/^0[xX]/.test(body)) v = parseInt(body.slice(2), 16);
  else return negative ? Number(body) <= 2147483648 : Number(body) <= 2147483647;
  return v <= 0xFFFFFFFF;
}

function integerValue(text) {
  const t = text.trim();
  const negative = t.startsWith('-');
  const body = t.replace(/^[+-]/, '');
  let v;
  if (body.startsWith('$')) v = parseInt(body.slice(1), 16);
  else if (/^0[xX]/.test(body)) v = parseInt(body.slice(2), 16);
  else v = Number(body);
  return negative ? -v : v;
}

// Colours are 0x00BBGGRR; the colour picker wants #RRGGBB.
function colourToHtml(text) {
  if (!parsesAsInteger(text)) return '#ffffff';
  const v = integerValue(text) >>> 0;
  if (v > 0xFFFFFF) return '#000000';  // a system colour: no fixed value
  const r = v & 255, g = (v >> 8) & 255, b = (v >> 16) & 255;
  return '#' + [r, g, b].map(x => x.toString(16).padStart(2, '0')).join('');
}

function htmlToColour(html) {
  const r = parseInt(html.slice(1, 3), 16), g = parseInt(html.slice(3, 5), 16),
    b = parseInt(html.slice(5, 7), 16);
  return '$' + ((b << 16) | (g << 8) | r).toString(16).toUpperCase().padStart(6, '0');
}

function insertAtCursor(input, text) {
  const start = input.selectionStart ?? input.value.length;
  const end = input.selectionEnd ?? input.value.length;
  input.value = input.value.slice(0, start) + text + input.value.slice(end);
  input.setSelectionRange(start + text.length, start + text.length);
  input.focus();
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

function hintText(key) {
  const parts = [];
  if (key.range) parts.push('range ' + key.range);
  if (key.name === 'WmImage') parts.push('default: dontcopy.png, found like a preset');
  else parts.push('default ' + (key.default === '' ? '(empty)' : key.default));
  return parts.join(' \u00b7 ');
}

function buildPositionGrid(key, value) {
  const grid = el('div', { class: 'grid', role: 'radiogroup', 'aria-label': key.label });
  const known = new Set(key.choices.map(c => String(c[0])));
  for (const [v, label] of key.choices) {
    if (v === 0) continue;
    const id = 'key-WmPosit-' + v;
    const input = el('input', { type: 'radio', name: 'WmPosit', value: String(v), id,
      'aria-label': label });
    input.checked = String(v) === value;
    grid.append(el('label', { for: id, title: label }, input));
  }
  // Any value outside 1..9 places at random; keep the file's own one.
  const randomValue = known.has(value) && value !== '0' ? '0' : value;
  const random = el('input', { type: 'radio', name: 'WmPosit', value: randomValue,
    id: 'key-WmPosit-random' });
  random.checked = !(Number(value) >= 1 && Number(value) <= 9 && String(Number(value)) === value);
  const randomLabel = el('label', { for: 'key-WmPosit-random', class: 'random' }, random,
    ' Random');
  return el('div', {}, grid, randomLabel);
}

function buildControl(key, value) {
  const id = 'key-' + key.name;
  if (key.name === 'WmPosit') return buildPositionGrid(key, value);
  if (key.choices) {
    const select = el('select', { name: key.name, id });
    let found = false;
    for (const [v, label] of key.choices) {
      select.append(el('option', { value: String(v), text: v + ' \u2013 ' + label }));
      if (String(v) === value) found = true;
    }
    if (!found) select.append(el('option', { value, text: value + ' \u2013 (as the file has it)' }));
    select.value = value;
    return select;
  }
  if (key.type === 'boolean') {
    const box = el('input', { type: 'checkbox', name: key.name, id, value: '1' });
    box.checked = value !== '0';
    return box;
  }
  if (key.type === 'integer') {
    const input = el('input', { type: 'number', name: key.name, id, step: '1', required: '' });
    if (key.min !== undefined) input.min = key.min;
    if (key.max !== undefined) input.max = key.max;
    input.value = value;
    return input;
  }
  if (key.type === 'colour') {
    const input = el('input', { type: 'text', name: key.name, id, required: '', size: '10' });
    input.value = value;
    const picker = el('input', { type: 'color', 'aria-label': key.label + ' (picker)' });
    picker.value = colourToHtml(value);
    picker.addEventListener('input', () => {
      input.value = htmlToColour(picker.value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    input.addEventListener('input', () => { picker.value = colourToHtml(input.value); });
    return el('span', { class: 'control-pair' }, input, picker);
  }
  const input = el('input', { type: 'text', name: key.name, id, spellcheck: 'false' });
  input.value = value;
  return input;
}

function buildField(key, value, fonts) {
  const field = el('div', { class: 'field', id: 'field-' + key.name });
  const control = buildControl(key, value);
  const labelFor = key.name === 'WmPosit' ? 'key-WmPosit-5' : 'key-' + key.name;
  field.append(el('label', { for: labelFor, text: key.label }));
  field.append(el('div', { class: 'control' }, control));
  if (key.type === 'text' || key.type === 'string') field.classList.add('wide');
  if (key.name === 'WmText' || key.name === 'RnMask') {
    const input = field.querySelector('input');
    const bar = el('div', { class: 'tokens', 'aria-label': 'Placeholders' });
    for (const t of key.name === 'WmText' ? WATERMARK_TEXT_TOKENS : RENAME_TOKENS) {
      const b = el('button', { type: 'button', text: t, title: 'Insert ' + t });
      b.addEventListener('click', () => insertAtCursor(input, t));
      bar.append(b);
    }
    field.append(bar);
  }
  if (key.name === 'FontStyle') {
    const input = field.querySelector('input');
    const bar = el('div', { class: 'tokens', role: 'group', 'aria-label': 'Style' });
    const boxes = [];
    const sync = () => {
      const v = parsesAsInteger(input.value) ? integerValue(input.value) : 0;
      for (const [bit, box] of boxes) box.checked = (v & bit) !== 0;
    };
    for (const [bit, label] of STYLE_BITS) {
      const id = 'style-bit-' + bit;
      const box = el('input', { type: 'checkbox', id });
      box.addEventListener('change', () => {
        const v = parsesAsInteger(input.value) ? integerValue(input.value) : 0;
        input.value = String(box.checked ? (v | bit) : (v & ~bit));
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
      boxes.push([bit, box]);
      bar.append(el('label', { for: id }, box, ' ' + label));
    }
    input.addEventListener('input', sync);
    sync();
    field.append(bar);
  }
  if (key.name === 'FontName') {
    const list = el('datalist', { id: 'font-list' });
    for (const f of fonts) list.append(el('option', { value: f }));
    field.querySelector('input').setAttribute('list', 'font-list');
    field.append(list);
  }
  field.append(el('div', { class: 'hint', text: hintText(key) }));
  return field;
}

// The control's value as it would be written, or null when it is refused.
function controlValue(name) {
  const form = document.getElementById('settings');
  const key = keys.find(k => k.name === name);
  if (name === 'WmPosit') {
    const checked = form.querySelector('input[name="WmPosit"]:checked');
    return checked ? checked.value : initial.WmPosit;
  }
  const input = form.elements.namedItem(name);
  if (!input) return null;
  if (input.type === 'checkbox') return input.checked ? '1' : '0';
  const value = input.value;
  if (key.type === 'integer' || key.type === 'colour') {
    const ok = input.checkValidity() && parsesAsInteger(value);
    input.classList.toggle('refused', !ok);
    return ok ? value.trim() : null;
  }
  // A line break would end the entry; the reader drops trailing blanks.
  if (/[\u0000-\u001f\u007f]/.test(value)) {
    input.classList.add('refused');
    return null;
  }
  input.classList.remove('refused');
  return value;
}

function currentEdits() {
  const edits = {};
  let refused = [];
  for (const key of keys) {
    const v = controlValue(key.name);
    if (v === null) refused.push(key.name);
    else if (v !== initial[key.name]) edits[key.name] = v;
  }
  return { edits, refused };
}

function showWhatApplies() {
  const format = controlValue('OutputFormat');
  // A value no format answers to writes JPEG, as 0 does.
  const own = Number(format) in formatSetting ? formatSetting[Number(format)] : formatSetting[0];
  const settings = new Set([...FORMAT_KEYS, ...Object.values(formatSetting).filter(Boolean)]);
  for (const k of settings) {
    const field = document.getElementById('field-' + k);
    if (field) field.classList.toggle('hidden', k !== own && !(COMPANIONS[own] || []).includes(k));
  }
  const wmType = controlValue('WmType');
  for (const k of TEXT_KEYS) document.getElementById('field-' + k).classList.toggle('hidden', wmType !== '0');
  for (const k of IMAGE_KEYS) document.getElementById('field-' + k).classList.toggle('hidden', wmType === '0');
  const cut = controlValue('RsMode') === '0';
  for (const k of CUT_KEYS) document.getElementById('field-' + k).classList.toggle('hidden', !cut);
  for (const k of RESIZE_KEYS) document.getElementById('field-' + k).classList.toggle('hidden', cut);
}

function formatBytes(n) {
  if (n < 1024) return n + ' bytes';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  return (n / 1024 / 1024).toFixed(2) + ' MB';
}

// data-pending on #preview is "1" from a change until its preview is shown
// (or has failed), for scripts that wait for the picture.
let timerActive = false;
function setPending(on) {
  if (!on && timerActive) return;
  document.getElementById('preview').dataset.pending = on ? '1' : '0';
}

function schedulePreview() {
  timerActive = true;
  setPending(true);
  clearTimeout(previewTimer);
  previewTimer = setTimeout(runPreview, 40);
}

async function runPreview() {
  timerActive = false;
  const source = document.getElementById('source').value;
  const info = document.getElementById('preview-info');
  const img = document.getElementById('preview');
  if (!source) {
    info.textContent = 'No picture in the source folder: upload one.';
    setPending(false);
    return;
  }
  const { edits, refused } = currentEdits();
  if (refused.length) {
    info.textContent = 'Not a value the reader takes: ' + refused.join(', ');
    info.classList.add('failed');
    setPending(false);
    return;
  }
  if (previewAbort) previewAbort.abort();
  previewAbort = new AbortController();
  const signal = previewAbort.signal;
  img.classList.add('stale');
  setPending(true);
  try {
    const res = await postJson('/api/preview', { source, edits }, signal);
    const r = await res.json();
    if (signal.aborted || r.outcome === 'superseded') return;
    document.getElementById('preview-messages').textContent = r.messages || '';
    document.getElementById('preview-warning').textContent = r.warning || '';
    if (!res.ok) {
      info.textContent = r.error || ('Preview failed (' + res.status + ')');
      info.classList.add('failed');
      setPending(false);
      return;
    }
    if (r.outcome !== 'done') {
      info.textContent = r.resultText;
      if (r.reason) info.append(document.createElement('br'), 'Why: ' + r.reason);
      info.classList.add('failed');
      setPending(false);
      return;
    }
    const url = r.image + '?token=' + encodeURIComponent(token);
    await new Promise((resolve) => {
      img.onload = resolve;
      img.onerror = resolve;
      img.src = url;
    });
    if (signal.aborted) return;
    img.classList.remove('stale');
    img.dataset.generation = String(Number(img.dataset.generation || 0) + 1);
    info.classList.remove('failed');
    info.textContent = r.outputName + ' \u2013 ' + r.width + ' \u00d7 ' + r.height + ' px \u2013 ' +
      formatBytes(r.fileSize);
    info.dataset.width = r.width;
    info.dataset.height = r.height;
    info.dataset.fileSize = r.fileSize;
    info.dataset.outputName = r.outputName;
  } catch (e) {
    if (e.name === 'AbortError') return;
    info.textContent = 'Preview failed: ' + e.message;
    info.classList.add('failed');
  }
  setPending(false);
}

async function save() {
  const status = document.getElementById('save-status');
  const { edits, refused } = currentEdits();
  if (refused.length) {
    status.textContent = 'Not saved: ' + refused.join(', ') + ' hold values the reader would not take';
    status.className = 'error';
    return;
  }
  status.textContent = 'Saving...';
  status.className = '';
  try {
    const res = await postJson('/api/save', { edits });
    const r = await res.json();
    if (!res.ok) {
      status.textContent = 'Not saved: ' + (r.error || res.status);
      status.className = 'error';
      return;
    }
    // The saved file is the new starting point.
    for (const [k, v] of Object.entries(edits)) initial[k] = v;
    status.textContent = 'Saved to ' + r.path + (r.warning ? ' (note: ' + r.warning + ')' : '');
    status.dataset.saved = r.path;
    document.getElementById('file-info').textContent = 'Editing ' + r.path;
  } catch (e) {
    status.textContent = 'Not saved: ' + e.message;
    status.className = 'error';
  }
}

async function upload(file) {
  const info = document.getElementById('preview-info');
  if (file.size > maxUpload) {
    info.textContent = file.name + ' is over 50 MB';
    info.classList.add('failed');
    return;
  }
  info.textContent = 'Uploading ' + file.name + '...';
  const res = await api('/api/upload?name=' + encodeURIComponent(file.name),
    { method: 'POST', body: file, headers: { 'Content-Type': 'application/octet-stream' } });
  const r = await res.json().catch(() => ({}));
  if (!res.ok) {
    info.textContent = 'Upload refused: ' + (r.error || res.status);
    info.classList.add('failed');
    return;
  }
  const select = document.getElementById('source');
  const option = el('option', { value: r.source, text: '\u2191 ' + r.name });
  select.prepend(option);
  select.value = r.source;
  schedulePreview();
}

async function start() {
  const res = await api('/api/state');
  const state = await res.json();
  keys = state.keys;
  const outputFormat = keys.find(k => k.name === 'OutputFormat');
  formatSetting = Object.fromEntries(
    (outputFormat?.choices ?? []).map(([v, , setting]) => [v, setting ?? null]));
  initial = state.values;
  maxUpload = state.maxUpload || maxUpload;
  document.getElementById('file-info').textContent =
    (state.exists ? 'Editing ' : 'New file ') + state.name + ' (' + state.path + ')';
  const rank = (k) => { const i = ORDER.indexOf(k.name); return i < 0 ? ORDER.length : i; };
  for (const key of [...keys].sort((a, b) => rank(a) - rank(b))) {
    document.getElementById('group-' + key.group).append(buildField(key, initial[key.name], state.fonts));
  }
  const select = document.getElementById('source');
  for (const name of state.sources) select.append(el('option', { value: name, text: name }));
  const form = document.getElementById('settings');
  form.addEventListener('input', () => { showWhatApplies(); schedulePreview(); });
  form.addEventListener('change', () => { showWhatApplies(); schedulePreview(); });
  form.addEventListener('submit', (e) => e.preventDefault());
  select.addEventListener('change', schedulePreview);
  document.getElementById('upload').addEventListener('change', (e) => {
    if (e.target.files.length) upload(e.target.files[0]);
  });
  const saveButton = document.getElementById('save');
  saveButton.addEventListener('click', save);
  saveButton.disabled = false;
  showWhatApplies();
  runPreview();
}

start().catch((e) => {
  document.getElementById('file-info').textContent = 'Cannot load the settings: ' + e.message;
});
