// The playground page: wires the editor, the controls and the views to the
// machine. The machine runs in slices of steps between frames, so the page
// never freezes and Pause takes effect at the next slice.
import { Machine, isFinal } from './machine.js';
import { ListingEditor, listingLanguage } from './editor.js';
import examples from 'examples.json';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const STORAGE_KEY = 'b21-playground-listing';
const SPEEDS = [2, 10, 50, 250, 2000, Infinity];  // instructions per second
const SLICE_MS = 15;      // the longest the page lets the machine run at once
const OUTPUT_LIMIT = 200000;  // characters the console keeps (the latest)

let machine = null;
let program = null;       // the last assembly: {bits, instructions, labels, ...}
let assembledText = null; // the listing it was made from
let running = false;
let runTimer = null;
let stopAfterDepth = -1;  // for Step over: run until the call stack is back to this depth
let decoder = new TextDecoder();
let lastStop = 'none';
let waitingStep = false;  // the read that waits for a line was met by Step, not Run

// ---- the listing: the page's address, local storage, an example ----------

function encodeListing(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}
function decodeListing(code) {
  const binary = atob(code.replace(/-/g, '+').replace(/_/g, '/'));
  return new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
}
function initialListing() {
  const match = location.hash.match(/^#listing=([A-Za-z0-9_-]*)/);
  if (match) {
    try { return decodeListing(match[1]); } catch { /* a damaged link: fall through */ }
  }
  const stored = localStorage.getItem(STORAGE_KEY);
  if (stored !== null) return stored;
  return (examples.find((e) => e.name === 'hello') || examples[0]).listing;
}
let saveTimer = null;
function saveListing() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    const text = editor.text;
    try { localStorage.setItem(STORAGE_KEY, text); } catch { /* storage full or refused */ }
    history.replaceState(null, '', `#listing=${encodeListing(text)}`);
  }, 250);
}

const editor = new ListingEditor($('source'), initialListing(), {
  onChange: () => { saveListing(); markStale(); },
  onBreakpoints: () => applyBreakpoints(),
  onAssemble: () => assemble(),
});

// ---- controls -------------------------------------------------------------

const buttons = ['assemble', 'run', 'pause', 'step', 'step-over', 'step-back', 'reset', 'download-b21', 'download-listing'];
function updateControls() {
  const ready = machine !== null;
  const loaded = ready && program !== null && program.bits !== '';
  const state = loaded ? machine.state() : null;
  const over = state !== null && state.finished !== 'none';
  const enabled = {
    assemble: ready && !running,
    run: ready && !running,
    pause: running,
    step: ready && !running && !over,
    'step-over': ready && !running && !over,
    'step-back': loaded && !running && state.history > 0,
    reset: loaded && !running,
    'download-b21': loaded,
    'download-listing': ready,
  };
  for (const id of buttons) $(id).disabled = !enabled[id];
  for (const id of ['example-picker', 'speed', 'input', 'end-input']) $(id).disabled = !ready;
}

function setStatus(text) { $('status').textContent = text; }

function markStale() {
  if (program && editor.text !== assembledText) setStatus('listing changed: Assemble (or Run) to use it');
}

// ---- assembling -----------------------------------------------------------

function showDiagnostics(list) {
  const ul = $('diagnostics');
  ul.replaceChildren();
  for (const d of list) {
    const li = document.createElement('li');
    li.className = d.severity;
    li.textContent = d.text.trimEnd();
    li.dataset.line = d.line;
    li.dataset.column = d.column;
    if (!d.file) li.addEventListener('click', () => editor.moveCursor(d.line, d.column));
    ul.append(li);
  }
}

// Assembles the editor's listing and loads it; false on an error.
function assemble() {
  if (!machine) return false;
  pause();
  const text = editor.text;
  const result = machine.assemble(text);
  showDiagnostics(result.diagnostics);
  assembledText = text;
  clearOutput();
  $('typed-lines').replaceChildren();  // a new program starts with no lines
  if (result.bits === '' && result.diagnostics.some((d) => d.severity === 'error')) {
    program = null;
    setStatus('assembly failed');
    editor.showCurrentLine(null);
    render();
    return false;
  }
  program = result;
  const seed = crypto.getRandomValues(new Uint32Array(1))[0];
  const message = machine.load(program.bits, seed);
  if (message) {
    program = null;
    setStatus(message);
    render();
    return false;
  }
  applyBreakpoints();
  const count = program.instructions.length;
  if (result.diagnostics.length === 0) {
    const li = document.createElement('li');
    li.className = 'ok';
    li.textContent = `assembled: ${count} instruction${count === 1 ? '' : 's'}`;
    $('diagnostics').append(li);
  }
  setStatus('ready');
  render();
  return true;
}

// Breakpoints sit on lines; the engine keeps them on the instructions those
// lines hold.
function applyBreakpoints() {
  if (!machine || !program) return;
  const lines = new Set(editor.breakpointLines());
  program.instructions.forEach((at, i) => machine.setBreakpoint(i, at.file === '' && lines.has(at.line)));
}

function ensureAssembled() {
  if (program && editor.text === assembledText) return true;
  return assemble();
}

// ---- running ----------------------------------------------------------------

function speed() { return SPEEDS[Number($('speed').value)]; }

function describeStop(stop, state) {
  switch (stop) {
    case 'end': return `ended (status ${state.status})`;
    case 'return': return `ended by RETURN (status ${state.status})`;
    case 'error': return `stopped on an error (status ${state.status})`;
    case 'breakpoint': return `paused at a breakpoint (instruction ${state.pointer})`;
    case 'input-needed': return 'waiting for a line of input';
    default: return running ? 'running…' : `paused at instruction ${state.pointer}`;
  }
}

// What to do once the machine stops: true when the run goes on.
function handleStop(stop) {
  lastStop = stop;
  const waiting = stop === 'input-needed';
  $('input').classList.toggle('waiting', waiting);
  if (waiting) $('input').focus();
  return stop === 'none';
}

// Runs up to budgetSteps instructions in calls of a size fitted to the time
// left, from the cost per instruction measured so far, so that one tick
// stays near SLICE_MS even when instructions grow dearer (deep call stacks).
let msPerStep = 0.01;
function tick(budgetSteps) {
  const started = performance.now();
  let stop = 'none';
  let left = budgetSteps;
  let slice = Math.max(1, Math.floor(SLICE_MS / 2 / msPerStep));
  for (;;) {
    const n = Math.min(slice, left);
    const before = performance.now();
    stop = machine.run(n, stopAfterDepth);
    const now = performance.now();
    left -= n;
    msPerStep = Math.max(now - before, 0.001) / n;
    if (stop !== 'none' || left <= 0) break;
    if (stopAfterDepth >= 0 && machine.state().callDepth <= stopAfterDepth) { stop = 'paused'; break; }
    const remaining = SLICE_MS - (now - started);
    if (remaining <= 1) break;
    slice = Math.max(1, Math.min(2 * n, Math.floor(remaining / msPerStep)));
  }
  return stop;
}

function loop() {
  runTimer = null;
  if (!running) return;
  const perSecond = speed();
  const stop = tick(perSecond === Infinity ? Infinity : Math.max(1, Math.round(perSecond / 20)));
  if (stop === 'paused' || !handleStop(stop)) {
    running = false;
    stopAfterDepth = -1;
  }
  render();
  if (running) runTimer = setTimeout(loop, perSecond === Infinity ? 0 : 50);
}

function startRunning() {
  running = true;
  waitingStep = false;
  $('status').dataset.stop = 'running';
  $('input').classList.remove('waiting');
  setStatus('running…');
  updateControls();
  runTimer = setTimeout(loop, 0);
}

function run() {
  if (!ensureAssembled()) return;
  const state = machine.state();
  if (state.finished !== 'none') {
    machine.reset();
    clearOutput();
    $('typed-lines').replaceChildren();
  }
  stopAfterDepth = -1;
  startRunning();
}

function pause() {
  if (!running) return;
  running = false;
  stopAfterDepth = -1;
  clearTimeout(runTimer);
  runTimer = null;
  render();
}

function step() {
  if (!ensureAssembled()) return;
  const stop = machine.step();
  handleStop(stop);
  waitingStep = stop === 'input-needed';
  render();
}

// After a line is typed or the input ended: the read that waited goes on,
// as one step or as the run it stopped.
function resumeAfterInput() {
  if (lastStop !== 'input-needed' || running) return;
  if (waitingStep) step();
  else startRunning();
}

// One instruction; when it was a CALL, on until the call has returned.
function stepOver() {
  if (!ensureAssembled()) return;
  const depth = machine.state().callDepth;
  const stop = machine.step();
  if (handleStop(stop) && machine.state().callDepth > depth) {
    stopAfterDepth = depth;
    startRunning();
    return;
  }
  render();
}

function stepBack() {
  if (!machine || !program) return;
  machine.stepBack();
  handleStop('none');
  render();
}

function reset() {
  if (!machine || !program) return;
  pause();
  machine.reset();
  clearOutput();
  $('typed-lines').replaceChildren();
  handleStop('none');
  setStatus('ready');
  render();
}

// ---- input and output -----------------------------------------------------------

function clearOutput() {
  $('output').textContent = '';
  decoder = new TextDecoder();
  if (machine) machine.takeOutput();
}

function drainOutput() {
  const bytes = machine.takeOutput();
  if (bytes.length === 0) return;
  const out = $('output');
  let text = out.textContent + decoder.decode(bytes, { stream: true });
  if (text.length > OUTPUT_LIMIT) text = text.slice(text.length - OUTPUT_LIMIT);
  out.textContent = text;
  out.scrollTop = out.scrollHeight;
}

function typed(text) {
  const div = document.createElement('div');
  div.textContent = text;
  $('typed-lines').append(div);
  $('typed-lines').scrollTop = $('typed-lines').scrollHeight;
}

function supplyLine(line) {
  if (!machine) return;
  machine.supplyLine(line);
  typed(`› ${line}`);
  resumeAfterInput();
}

$('input').closest('form').addEventListener('submit', (e) => {
  e.preventDefault();
  const input = $('input');
  supplyLine(input.value);
  input.value = '';
});
$('end-input').addEventListener('click', () => {
  if (!machine) return;
  machine.endInput();
  typed('› (end of input)');
  resumeAfterInput();
});

// ---- the views ------------------------------------------------------------------

const cellTable = document.querySelector('.memory table.cells');
const cellViews = [];
{
  const head = document.createElement('tr');
  head.append(document.createElement('th'));
  for (let c = 0; c < 16; c++) {
    const th = document.createElement('th');
    th.textContent = `+${c.toString(16).toUpperCase()}`;
    head.append(th);
  }
  cellTable.append(head);
  for (let r = 0; r < 16; r++) {
    const tr = document.createElement('tr');
    const th = document.createElement('th');
    th.textContent = String(r * 16);
    tr.append(th);
    for (let c = 0; c < 16; c++) {
      const td = document.createElement('td');
      td.dataset.cell = String(r * 16 + c);
      td.textContent = '0';
      tr.append(td);
      cellViews.push(td);
    }
    cellTable.append(tr);
  }
}

const heatmap = $('heatmap');
const chunkMarker = document.querySelector('.heat .chunk-marker');
const heatContext = heatmap.getContext('2d');
const heatImage = heatContext.createImageData(256, 256);
// A cell's colour: black for 0, then from deep blue through red to yellow.
const PALETTE = (() => {
  const colours = new Uint8Array(256 * 3);
  for (let v = 1; v < 256; v++) {
    const t = Math.sqrt(v / 255);
    colours[v * 3] = Math.round(255 * Math.min(1, t * 1.6));
    colours[v * 3 + 1] = Math.round(255 * Math.max(0, t * 1.6 - 0.6));
    colours[v * 3 + 2] = Math.round(255 * Math.max(0, 0.8 - t) + 60 * (1 - t));
  }
  return colours;
})();

function drawHeatmap(memory, state) {
  const px = heatImage.data;
  for (let i = 0; i < 65536; i++) {
    const v = memory[i];
    px[i * 4] = PALETTE[v * 3];
    px[i * 4 + 1] = PALETTE[v * 3 + 1];
    px[i * 4 + 2] = PALETTE[v * 3 + 2];
    px[i * 4 + 3] = 255;
  }
  for (const cell of state.changed) {
    px[cell * 4] = 255;
    px[cell * 4 + 1] = 255;
    px[cell * 4 + 2] = 255;
  }
  heatContext.putImageData(heatImage, 0, 0);
}

function lineOf(index) {
  const at = program && program.instructions[index];
  return at && at.file === '' ? at.line : null;
}

function render() {
  updateControls();
  if (!machine || !program) {
    editor.showCurrentLine(null);
    return;
  }
  drainOutput();
  const state = machine.state();
  const memory = machine.memory();
  $('pointer').textContent = String(state.pointer);
  $('chunk').textContent = String(state.chunk);
  $('memory-chunk').textContent = String(state.chunk);
  $('steps').textContent = String(state.steps);
  const at = program.instructions[state.pointer];
  $('current-instruction').textContent = at ? `next: ${at.text}` : state.finished !== 'none' ? '' : 'next: past the end';
  if (!running || speed() !== Infinity) editor.showCurrentLine(state.finished === 'none' ? lineOf(state.pointer) : null);
  else editor.showCurrentLine(null);

  const base = state.chunk * 256;
  const changed = new Set(state.changed);
  for (let i = 0; i < 256; i++) {
    const v = memory[base + i];
    const td = cellViews[i];
    const text = String(v);
    if (td.textContent !== text) td.textContent = text;
    td.classList.toggle('nonzero', v !== 0);
    td.classList.toggle('changed', changed.has(base + i));
  }
  drawHeatmap(memory, state);
  chunkMarker.style.top = `${state.chunk}px`;

  const list = (ol, items) => {
    ol.replaceChildren(...items.map((text) => {
      const li = document.createElement('li');
      li.textContent = text;
      return li;
    }));
  };
  const data = state.dataStack.map(String);
  if (state.dataDepth > data.length) data.push(`… ${state.dataDepth - data.length} more`);
  list($('data-stack'), data);
  const calls = state.callStack.map((c) => {
    const line = lineOf(c.call);
    return `${c.label} ← CALL at ${c.call}${line ? ` (line ${line})` : ''}`;
  });
  if (state.callDepth > calls.length) calls.push(`… ${state.callDepth - calls.length} more`);
  list($('call-stack'), calls);

  if (state.finished !== 'none') setStatus(describeStop(state.finished, state));
  else if (!running) setStatus(describeStop(lastStop, state));
  // For automation: running, or why the machine is stopped.
  $('status').dataset.stop = running ? 'running' : state.finished !== 'none' ? state.finished : lastStop;
  updateControls();
}

// ---- downloads, examples, speed ------------------------------------------------

function download(name, text, type) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type }));
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

const picker = $('example-picker');
for (const example of examples) {
  const option = document.createElement('option');
  option.value = example.name;
  option.textContent = example.name;
  picker.append(option);
}
picker.addEventListener('change', () => {
  const example = examples.find((e) => e.name === picker.value);
  if (!example) return;
  pause();
  editor.text = example.listing;
  program = null;
  assembledText = null;
  $('diagnostics').replaceChildren();
  clearOutput();
  $('typed-lines').replaceChildren();
  setStatus(example.input ? `example ${example.name}: it reads input; its sample input is\n${example.input}` : `example ${example.name}`);
  render();
});

$('speed').addEventListener('input', () => {
  const s = speed();
  $('speed-value').textContent = s === Infinity ? 'full' : `${s}/s`;
});

$('assemble').addEventListener('click', () => assemble());
$('run').addEventListener('click', run);
$('pause').addEventListener('click', pause);
$('step').addEventListener('click', step);
$('step-over').addEventListener('click', stepOver);
$('step-back').addEventListener('click', stepBack);
$('reset').addEventListener('click', reset);
$('download-b21').addEventListener('click', () => program && download('program.b21', program.bits, 'text/plain'));
$('download-listing').addEventListener('click', () => download('program.asm', editor.text, 'text/plain'));

// For automation: the listing as text.
window.b21playground = {
  get listing() { return editor.text; },
  set listing(text) { editor.text = text; },
  toggleBreakpoint: (line) => editor.toggleBreakpoint(line),
  get cursor() { return editor.cursor; },
  get breakpoints() { return editor.breakpointLines(); },
};

// ---- start-up -------------------------------------------------------------------

createB21().then((module) => {
  machine = new Machine(module);
  editor.setLanguage(listingLanguage(machine.words()));
  document.body.dataset.ready = 'true';
  setStatus('ready: Assemble or Run');
  updateControls();
}, (error) => {
  setStatus(`the machine could not be loaded: ${error}`);
});
