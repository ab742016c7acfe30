// The playground page: wires the editor, the controls and the views to the
// machine. The machine runs in slices of steps between frames, so the page
// never freezes and Pause takes effect at the next slice.
import { Machine, isFinal } from './machine.js';
import { ListingEditor, listingLanguage } from './editor.js';
import examples from 'examples.json';
import exercises from 'exercises.json';
import { addOptions, setUpTests } from './tests.js';
import { setUpProfile } from './profile.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const STORAGE_KEY = 'b21-playground-listing';
const SPEEDS = [2, 10, 50, 250, 2000, Infinity];  // instructions per second
const SLICE_MS = 15;      // the longest the page lets the machine run at once
const OUTPUT_KEPT = 5000;     // characters the console shows (the latest)
const LINK_LIMIT = 1500000;   // the longest address made for a shared link

let machine = null;
let program = null;       // the last assembly: {bits, instructions, labels, ...}
let assembledText = null; // the listing it was made from
let running = false;
let runTimer = null;
let stopAfterDepth = -1;  // for Step over: run until the call stack is back to this depth
let decoder = new TextDecoder();
let lastStop = 'none';
let waitingStep = false;  // the read that waits for a line was met by Step, not Run
let sampleInput = null;   // the picked example's input lines, until used

// ---- notices: what went wrong outside the program ---------------------------

function showNotice(text, kind = 'error', about = '') {
  const notice = $('notice');
  notice.textContent = text;
  notice.className = `notice ${kind}`;
  notice.dataset.about = about;
  notice.hidden = false;
}
function clearNotice() { $('notice').hidden = true; }

// ---- the listing: the page's address, local storage, an example ----------

function encodeBytes(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// The listing (and the seed, when one is set) as an address's fragment:
// #bytes=N&seed=S&listing=BASE64URL. The byte count comes first, so that a
// link cut short is known as such. null when it would be too long.
function encodeLink(text, seed) {
  const bytes = new TextEncoder().encode(text);
  const fields = [`bytes=${bytes.length}`];
  if (seed !== null) fields.push(`seed=${seed}`);
  const link = `#${fields.join('&')}&listing=${encodeBytes(bytes)}`;
  return link.length > LINK_LIMIT ? null : link;
}

// Reads a link's fragment: {listing, seed} or {error}; null when it holds no listing.
function decodeLink(hash) {
  const fields = new Map();
  for (const part of hash.replace(/^#/, '').split('&')) {
    const at = part.indexOf('=');
    if (at > 0) fields.set(part.slice(0, at), part.slice(at + 1));
  }
  if (!fields.has('listing')) return null;
  let code = fields.get('listing');
  try { code = decodeURIComponent(code); } catch { /* kept as it is */ }
  const bad = code.match(/[^A-Za-z0-9_\-+/=]/);
  if (bad) return { error: `the link's listing holds '${bad[0]}', which base64 does not use` };
  const padding = code.match(/=*$/)[0].length;
  const body = code.slice(0, code.length - padding);
  if (body.includes('=') || padding > 2 || (padding > 0 && (body.length + padding) % 4 !== 0)) {
    return { error: "the link's listing has wrong padding ('=' where base64 allows none)" };
  }
  if (body.length % 4 === 1) return { error: 'the link is cut short: its listing ends in the middle of a character' };
  let bytes;
  try {
    const binary = atob(body.replace(/-/g, '+').replace(/_/g, '/'));
    bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  } catch {
    return { error: "the link's listing is not base64" };
  }
  const expected = fields.has('bytes') ? Number(fields.get('bytes')) : null;
  if (expected !== null && bytes.length < expected) {
    return { error: `the link is cut short: it holds ${bytes.length} of the listing's ${expected} bytes` };
  }
  if (expected !== null && bytes.length !== expected) return { error: `the link's listing is ${bytes.length} bytes, not ${expected}` };
  let listing;
  try {
    listing = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return { error: "the link's listing is not UTF-8 text (cut short or damaged)" };
  }
  const seed = fields.has('seed') && /^\d+$/.test(fields.get('seed')) ? Number(fields.get('seed')) >>> 0 : null;
  return { listing, seed };
}

let linkProblem = null;  // what was wrong with the address the page opened with
let initialSeed = null;
function initialListing() {
  const link = decodeLink(location.hash);
  if (link && !link.error) {
    initialSeed = link.seed;
    return link.listing;
  }
  if (link) linkProblem = link.error;
  const stored = localStorage.getItem(STORAGE_KEY);
  if (stored !== null) return stored;
  return (examples.find((e) => e.name === 'hello') || examples[0]).listing;
}
let saveTimer = null;
let writtenHash = null;  // the fragment the page wrote last, which a hashchange can ignore
function saveListing() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    const text = editor.text;
    try { localStorage.setItem(STORAGE_KEY, text); } catch { /* storage full or refused */ }
    const link = encodeLink(text, fixedSeed());
    if (link === null) {
      writtenHash = '';
      history.replaceState(null, '', location.pathname + location.search);
      showNotice(`This listing (${(new TextEncoder().encode(text).length / 1e6).toFixed(1)} MB) is too large for a link: `
        + 'the address no longer holds it. Use Download listing to keep or share it.', 'warning', 'size');
      $('notice').append(' ', noticeDownload());
      return;
    }
    if ($('notice').dataset.about === 'size') clearNotice();
    writtenHash = link;
    history.replaceState(null, '', link);
    selectExampleOf(text);
  }, 250);
}
function noticeDownload() {
  const button = document.createElement('button');
  button.textContent = 'Download listing';
  button.dataset.testid = 'notice-download';
  button.addEventListener('click', () => download('program.asm', editor.text, 'text/plain'));
  return button;
}

// A link pasted into the address bar of an open page.
// The fragment is read from the event, not from the address: the page's own
// write of the listing it holds may replace the address between the paste
// and this event.
window.addEventListener('hashchange', (event) => {
  const hash = new URL(event.newURL).hash;
  if (hash === writtenHash) return;
  const link = decodeLink(hash);
  if (link === null) return;
  if (link.error) {
    showNotice(`This link could not be opened: ${link.error}. The editor keeps its listing.`, 'error', 'link');
    return;
  }
  clearNotice();
  if (link.seed !== null) $('seed').value = String(link.seed);
  newListing(link.listing);
  writtenHash = hash;
});

const editor = new ListingEditor($('source'), initialListing(), {
  onChange: () => { saveListing(); markStale(); },
  onBreakpoints: () => guard(applyBreakpoints)(),
  onAssemble: () => guard(assemble)(),
  onEditCondition: (line, condition) => guard(editCondition)(line, condition),
});

// ---- the module: made at start-up, made again after a fault -----------------

// The module's code is compiled once; a fresh instance of it is quick.
let compiled = null;
function compileModule() {
  if (!compiled) {
    compiled = WebAssembly.compileStreaming(fetch('b21.wasm'))
      .catch(async () => WebAssembly.compile(await (await fetch('b21.wasm')).arrayBuffer()));
    compiled.catch(() => { compiled = null; });
  }
  return compiled;
}
async function newMachine() {
  const code = await compileModule();
  const module = await createB21({
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(code, imports).then((instance) => done(instance, code));
      return {};
    },
  });
  return new Machine(module);
}

// A fault of the module (a trap, an exception it did not catch) or of the
// page's script: said on the page, and the machine replaced by a fresh one.
function fault(error) {
  running = false;
  clearTimeout(runTimer);
  runTimer = null;
  console.error(error);
  const what = error && error.message ? `${error.name || 'Error'}: ${error.message}` : String(error);
  showNotice(`The machine failed (${what}). A fresh one has been started: assemble and run again.`, 'error', 'fault');
  program = null;
  assembledText = null;
  machine = null;
  clearPanel();
  setStatus('starting a fresh machine…');
  $('status').dataset.stop = 'fault';
  updateControls();
  newMachine().then((m) => {
    machine = m;
    setStatus('ready: Assemble or Run');
    $('status').dataset.stop = 'none';
    updateControls();
  }, (e) => setStatus(`the machine could not be loaded: ${e}`));
}
// The module's memory only grows: once a run has taken much of it (deep
// stacks, the snapshots of a long run), a new program, a Reset or a Run
// from the start gets a fresh instance, and the old memory goes.
const HEAP_KEPT = 64 << 20;
function renewing(action) {
  if (!machine || machine.heapBytes <= HEAP_KEPT) return false;
  pause();
  machine = null;
  program = null;
  assembledText = null;
  setStatus('giving the memory of the last run back…');
  updateControls();
  newMachine().then((m) => {
    machine = m;
    setStatus('ready');
    updateControls();
    guard(action)();
  }, (e) => fault(e));
  return true;
}

function guard(work) {
  return (...args) => {
    try {
      return work(...args);
    } catch (error) {
      fault(error);
      return undefined;
    }
  };
}

// ---- controls -------------------------------------------------------------

const buttons = ['assemble', 'run', 'pause', 'step', 'step-over', 'step-back', 'reset', 'profile', 'download-b21', 'download-listing'];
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
    'step-back': loaded && !running && state.steps > 0,
    reset: loaded,
    profile: ready && !running,
    'download-b21': loaded,
    'download-listing': true,
  };
  for (const id of buttons) $(id).disabled = !enabled[id];
  for (const id of ['example-picker', 'speed', 'input', 'end-input', 'seed']) $(id).disabled = !ready;
}

function setStatus(text) { $('status').textContent = text; }

function markStale() {
  if (program && editor.text !== assembledText) setStatus('listing changed: Assemble (or Run) to use it');
}

// The seed set on the page, or null for a new one at each load.
function fixedSeed() {
  const text = $('seed').value.trim();
  return /^\d+$/.test(text) ? Number(text) >>> 0 : null;
}

// ---- assembling -----------------------------------------------------------

function showDiagnostics(list) {
  const ul = $('diagnostics');
  ul.replaceChildren();
  const shown = list.slice(0, 200);
  for (const d of shown) {
    const li = document.createElement('li');
    li.className = d.severity;
    li.textContent = d.text.trimEnd();
    li.dataset.line = d.line;
    li.dataset.column = d.column;
    if (!d.file && d.line > 0) li.addEventListener('click', () => editor.moveCursor(d.line, d.column));
    ul.append(li);
  }
  if (list.length > shown.length) {
    const li = document.createElement('li');
    li.className = 'warning';
    li.textContent = `… and ${list.length - shown.length} more`;
    ul.append(li);
  }
}

// A new listing in the editor: the old program, its output, its lines and
// the machine's panel go.
function forgetProgram() {
  pause();
  program = null;
  assembledText = null;
  clearOutput();
  $('typed-lines').replaceChildren();
  lastStop = 'ready';
  clearPanel();
}
function newListing(text) {
  forgetProgram();
  renewing(() => {});
  editor.text = text;
  $('diagnostics').replaceChildren();
  selectExampleOf(text);
  setStatus('ready: Assemble or Run');
  updateControls();
}

// Assembles the editor's listing and loads it; false on an error.
function assemble() {
  if (!machine) return false;
  pause();
  if (renewing(assemble)) return false;
  if ($('notice').dataset.about === 'fault') clearNotice();  // the fresh module is at work
  const text = editor.text;
  const result = machine.assemble(text);
  showDiagnostics(result.diagnostics);
  forgetProgram();
  assembledText = text;
  if (result.bits === '' && result.diagnostics.some((d) => d.severity === 'error')) {
    setStatus('assembly failed');
    $('status').dataset.stop = 'none';
    updateControls();
    return false;
  }
  program = result;
  const seed = fixedSeed() ?? crypto.getRandomValues(new Uint32Array(1))[0];
  const message = machine.load(program.bits, seed);
  if (message) {
    program = null;
    setStatus(message);
    updateControls();
    return false;
  }
  $('seed').placeholder = `random: ${seed}`;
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

// Breakpoints sit on lines; the machine keeps them on the instructions those
// lines hold.
// A breakpoint whose condition cannot be read (a cell renamed since) is
// left out, and the status says why.
function applyBreakpoints() {
  if (!machine || !program) return;
  const lines = new Set(editor.breakpointLines());
  const conditions = editor.conditions();
  const problems = new Map();
  program.instructions.forEach((at, i) => {
    const on = at.file === '' && lines.has(at.line);
    const problem = machine.setCondition(i, on ? conditions[at.line] || '' : '');
    if (problem) problems.set(at.line, problem);
    machine.setBreakpoint(i, on && !problem);
  });
  for (const [line, problem] of problems) setStatus(`breakpoint on line ${line}: ${problem}`);
}

// Asks for the condition of a breakpoint on a line (one is set there if
// none is): one the listing's conditions cannot read is refused with its
// reason, and the breakpoint stays as it was.
function editCondition(line, condition) {
  const typed = window.prompt(`Stop at line ${line} only where this holds (as IF writes it: n == #3, !done, a < b); empty for always:`, condition);
  if (typed === null) return;
  if (typed.trim() && ensureAssembled()) {
    const index = program.instructions.findIndex((at) => at.file === '' && at.line === line);
    const problem = index >= 0 ? machine.setCondition(index, typed) : '';
    if (problem) {
      applyBreakpoints();  // the one tried is taken back
      setStatus(`breakpoint on line ${line}: ${problem}`);
      return;
    }
  }
  editor.setCondition(line, typed);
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
    case 'ready': {
      const queued = machine ? state.linesTyped : 0;
      return queued > 0 ? `ready (${queued} line${queued === 1 ? '' : 's'} typed ahead)` : 'ready';
    }
    default: return running ? 'running…' : `paused at instruction ${state.pointer}`;
  }
}

// What to do once the machine stops: true when the run goes on.
function handleStop(stop) {
  lastStop = stop === 'returned' ? 'none' : stop;
  const waiting = stop === 'input-needed';
  $('input').classList.toggle('waiting', waiting);
  if (waiting) $('input').focus();
  return stop === 'none';
}

// Runs up to budgetSteps instructions in calls of a size fitted to the time
// left, from the cost per instruction measured so far, so that one tick
// stays near SLICE_MS.
let msPerStep = 0.0001;
function tick(budgetSteps) {
  const started = performance.now();
  let stop = 'none';
  let left = budgetSteps;
  let slice = Math.max(1, Math.floor(SLICE_MS / 2 / msPerStep));
  for (;;) {
    const n = Math.min(slice, left);
    const before = performance.now();
    const stepsBefore = machine.state().steps;
    stop = machine.run(n, stopAfterDepth);
    const now = performance.now();
    const done = Math.max(1, machine.state().steps - stepsBefore);
    left -= done;
    if (done >= 1000 || stop === 'none') msPerStep = Math.max(now - before, 0.001) / done;
    if (stop !== 'none' || left <= 0) break;
    const remaining = SLICE_MS - (now - started);
    if (remaining <= 1) break;
    slice = Math.max(1, Math.min(4 * n, Math.floor(remaining / msPerStep)));
  }
  return stop;
}

// At full speed the views are drawn at most every RENDER_MS: drawing them
// costs more than a slice of the run.
const RENDER_MS = 100;
let lastRender = 0;
function loop() {
  runTimer = null;
  if (!running) return;
  const perSecond = speed();
  const stop = tick(perSecond === Infinity ? Infinity : Math.max(1, Math.round(perSecond / 20)));
  if (stop === 'returned' || !handleStop(stop)) {
    running = false;
    stopAfterDepth = -1;
  }
  if (!running || perSecond !== Infinity || performance.now() - lastRender >= RENDER_MS) render();
  if (running) runTimer = setTimeout(guard(loop), perSecond === Infinity ? 0 : 50);
}

function startRunning() {
  running = true;
  waitingStep = false;
  $('status').dataset.stop = 'running';
  $('input').classList.remove('waiting');
  setStatus('running…');
  updateControls();
  runTimer = setTimeout(guard(loop), 0);
}

function run() {
  if (running) return;
  if (program && machine.state().finished !== 'none' && renewing(run)) return;
  if (!ensureAssembled()) return;
  const state = machine.state();
  if (state.finished !== 'none') restart();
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
  if (!machine || !program || running) return;
  machine.stepBack();
  handleStop('none');
  render();
}

// The start state, the lines typed forgotten: the memory of the run before
// goes back to the module.
function restart() {
  machine.reset();
  clearOutput();
  $('typed-lines').replaceChildren();
  lastStop = 'ready';
  waitingStep = false;
  $('input').classList.remove('waiting');
}

function reset() {
  if (!machine || !program) return;
  pause();
  if (renewing(() => { assemble(); })) return;
  restart();
  render();
}

// ---- input and output -----------------------------------------------------------

// The console shows the latest OUTPUT_KEPT characters, as text nodes
// appended to it; what goes out at the top (here, or in the module when a
// program prints faster than the page looks) is counted in a note above.
let shownNodes = [];    // [text node, its bytes]
let outputShown = 0;    // characters in the console
let droppedBytes = 0;   // bytes of output no longer shown
const utf8Length = (text) => new TextEncoder().encode(text).length;
function clearOutput() {
  $('output').replaceChildren();
  shownNodes = [];
  outputShown = 0;
  droppedBytes = 0;
  $('output-dropped').hidden = true;
  decoder = new TextDecoder();
  if (machine && program) machine.takeOutput();
}

// `bytes`: the length of `text` in UTF-8, when known.
function appendOutput(text, bytes = null) {
  const out = $('output');
  if (text.length > OUTPUT_KEPT) {
    // Only its tail can be shown: the rest is counted, never laid out.
    const kept = text.slice(text.length - OUTPUT_KEPT);
    const keptBytes = utf8Length(kept);
    droppedBytes += (bytes ?? utf8Length(text)) - keptBytes;
    for (const [, n] of shownNodes) droppedBytes += n;
    out.replaceChildren();
    shownNodes = [];
    outputShown = 0;
    text = kept;
  }
  if (text !== '') {
    const node = document.createTextNode(text);
    out.append(node);
    shownNodes.push([node, utf8Length(text)]);
    outputShown += text.length;
  }
  while (outputShown > OUTPUT_KEPT) {
    const [first, bytes] = shownNodes[0];
    const excess = outputShown - OUTPUT_KEPT;
    if (first.data.length <= excess) {
      outputShown -= first.data.length;
      droppedBytes += bytes;
      first.remove();
      shownNodes.shift();
    } else {
      const cut = utf8Length(first.data.slice(0, excess));
      first.deleteData(0, excess);
      shownNodes[0][1] -= cut;
      outputShown -= excess;
      droppedBytes += cut;
    }
  }
  const note = $('output-dropped');
  note.hidden = droppedBytes === 0;
  if (droppedBytes > 0) note.textContent = `… ${droppedBytes.toLocaleString('en')} earlier bytes of output not shown: the console keeps the latest ${OUTPUT_KEPT.toLocaleString('en')} characters`;
  out.scrollTop = out.scrollHeight;
}

function drainOutput() {
  const bytes = machine.takeOutput();
  if (bytes.dropped > 0) {
    // The module let go of output the console never saw: all it shows is older still.
    for (const [, n] of shownNodes) droppedBytes += n;
    $('output').replaceChildren();
    shownNodes = [];
    outputShown = 0;
    droppedBytes += bytes.dropped;
    decoder = new TextDecoder();
  }
  if (bytes.length > 0 || bytes.dropped > 0) {
    const text = decoder.decode(bytes, { stream: true });
    // A character cut between two takes counts with the second.
    appendOutput(text, text.length > OUTPUT_KEPT && bytes.at(-1) < 0x80 ? bytes.length : null);
  }
}

function typed(text, className = '') {
  const div = document.createElement('div');
  div.textContent = text;
  if (className) div.className = className;
  $('typed-lines').append(div);
  $('typed-lines').scrollTop = $('typed-lines').scrollHeight;
}

function supplyLine(line) {
  if (!machine) return;
  if (!program && !ensureAssembled()) return;
  machine.supplyLine(line);
  typed(`› ${line}`);
  if (lastStop === 'input-needed' && !running) resumeAfterInput();
  else if (!running) render();
}

$('input').closest('form').addEventListener('submit', guard((e) => {
  e.preventDefault();
  const input = $('input');
  supplyLine(input.value);
  input.value = '';
}));
$('end-input').addEventListener('click', guard(() => {
  if (!machine) return;
  if (!program && !ensureAssembled()) return;
  machine.endInput();
  typed('› (end of input)');
  if (lastStop === 'input-needed' && !running) resumeAfterInput();
}));
$('sample-input').addEventListener('click', guard(() => {
  if (!sampleInput || !machine) return;
  if (!ensureAssembled()) return;
  const lines = sampleInput;
  for (const line of lines) supplyLine(line);
  machine.endInput();
  typed('› (end of input)');
  showSample(null);
  if (lastStop === 'input-needed' && !running) resumeAfterInput();
}));

// The picked example's sample input, a line to a line, with a button to type it.
function showSample(lines) {
  sampleInput = lines;
  const box = $('sample');
  box.hidden = lines === null;
  if (lines === null) return;
  $('sample-lines').replaceChildren(...lines.map((line) => {
    const div = document.createElement('div');
    div.textContent = line;
    return div;
  }));
}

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

function drawHeatmap(memory, changed) {
  const px = heatImage.data;
  for (let i = 0; i < 65536; i++) {
    const v = memory[i];
    px[i * 4] = PALETTE[v * 3];
    px[i * 4 + 1] = PALETTE[v * 3 + 1];
    px[i * 4 + 2] = PALETTE[v * 3 + 2];
    px[i * 4 + 3] = 255;
  }
  for (const cell of changed) {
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

function list(ol, items) {
  ol.replaceChildren(...items.map((text) => {
    const li = document.createElement('li');
    li.textContent = text;
    return li;
  }));
}

// The machine's panel as it is before any program: no pointer, no steps,
// no next line, every cell 0.
const ZERO_MEMORY = new Uint8Array(65536);
function clearPanel() {
  $('pointer').textContent = '0';
  $('chunk').textContent = '0';
  $('memory-chunk').textContent = '0';
  $('steps').textContent = '0';
  $('current-instruction').textContent = '';
  editor.showCurrentLine(null);
  showCells(ZERO_MEMORY, 0, new Set());
  drawHeatmap(ZERO_MEMORY, []);
  chunkMarker.style.top = '0px';
  list($('data-stack'), []);
  list($('call-stack'), []);
}

function showCells(memory, chunk, changed) {
  const base = chunk * 256;
  for (let i = 0; i < 256; i++) {
    const v = memory[base + i];
    const td = cellViews[i];
    const text = String(v);
    if (td.textContent !== text) td.textContent = text;
    td.classList.toggle('nonzero', v !== 0);
    td.classList.toggle('changed', changed.has(base + i));
  }
}

function render() {
  lastRender = performance.now();
  updateControls();
  if (!machine || !program) {
    clearPanel();
    return;
  }
  drainOutput();
  const state = machine.state();
  state.linesTyped = $('typed-lines').childElementCount;
  const memory = machine.memory();
  $('pointer').textContent = String(state.pointer);
  $('chunk').textContent = String(state.chunk);
  $('memory-chunk').textContent = String(state.chunk);
  $('steps').textContent = String(state.steps);
  const at = program.instructions[state.pointer];
  $('current-instruction').textContent = at ? `next: ${at.text}` : state.finished !== 'none' ? '' : 'next: past the end';
  if (!running || speed() !== Infinity) editor.showCurrentLine(state.finished === 'none' ? lineOf(state.pointer) : null);
  else editor.showCurrentLine(null);

  showCells(memory, state.chunk, new Set(state.changed));
  drawHeatmap(memory, state.changed);
  chunkMarker.style.top = `${state.chunk}px`;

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
  $('status').dataset.stop = running ? 'running' : state.finished !== 'none' ? state.finished : lastStop === 'ready' ? 'none' : lastStop;
  updateControls();
}

// ---- downloads, examples, speed, seed ---------------------------------------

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
addOptions(picker, examples);
// The list names the example the editor holds, "—" for any other listing.
function selectExampleOf(text) {
  const example = examples.find((e) => e.listing === text);
  picker.value = example ? example.name : '';
  showSample(example && example.input ? example.input.replace(/\n$/, '').split('\n') : null);
}
picker.addEventListener('change', guard(() => {
  const example = examples.find((e) => e.name === picker.value);
  if (!example) return;
  newListing(example.listing);
  setStatus(example.input ? `example ${example.name}: it reads input (its sample input is below)` : `example ${example.name}`);
}));

$('speed').addEventListener('input', () => {
  const s = speed();
  $('speed-value').textContent = s === Infinity ? 'full' : `${s}/s`;
});
$('seed').addEventListener('change', () => {
  // The next load uses it; the link keeps it.
  if (program) assembledText = null;
  saveListing();
});

$('assemble').addEventListener('click', guard(() => assemble()));
$('run').addEventListener('click', guard(run));
$('pause').addEventListener('click', guard(pause));
$('step').addEventListener('click', guard(step));
$('step-over').addEventListener('click', guard(stepOver));
$('step-back').addEventListener('click', guard(stepBack));
$('reset').addEventListener('click', guard(reset));
$('download-b21').addEventListener('click', () => program && download('program.b21', program.bits, 'text/plain'));
$('download-listing').addEventListener('click', () => download('program.asm', editor.text, 'text/plain'));

// For automation: the listing as text, the machine for the tests.
window.b21playground = {
  get listing() { return editor.text; },
  set listing(text) { editor.text = text; },
  toggleBreakpoint: (line) => editor.toggleBreakpoint(line),
  get conditions() { return editor.conditions(); },
  get cursor() { return editor.cursor; },
  get breakpoints() { return editor.breakpointLines(); },
  get machine() { return machine; },
};

setUpTests({ $, exercises, newMachine, listing: () => editor.text });
setUpProfile({ $, machine: () => machine, ensureAssembled, editor, guard });

// ---- start-up -------------------------------------------------------------------

if (initialSeed !== null) $('seed').value = String(initialSeed);
selectExampleOf(editor.text);
clearPanel();
if (linkProblem) showNotice(`This link could not be opened: ${linkProblem}. The editor holds the listing saved before.`, 'error', 'link');
writtenHash = location.hash;
newMachine().then((m) => {
  machine = m;
  editor.setLanguage(listingLanguage(machine.words()));
  document.body.dataset.ready = 'true';
  setStatus('ready: Assemble or Run');
  updateControls();
}, (error) => {
  setStatus(`the machine could not be loaded: ${error}`);
});
