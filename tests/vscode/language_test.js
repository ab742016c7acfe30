// The extension's language configuration against what b21lsp reads in the
// examples and exercises: the folding markers (used while the server is not
// running) start where the server's folds start, and the word pattern takes
// each name the server reports whole, so that a double click, a hover or a
// rename picks the same word as the server.
//   node --test language_test.js   with B21LSP, B21_EXAMPLES set
'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const cp = require('node:child_process');

const EXTENSION = path.join(__dirname, '..', '..', 'editors', 'vscode');
const config = JSON.parse(fs.readFileSync(path.join(EXTENSION, 'language-configuration.json'), 'utf8'));
const top = path.join(__dirname, '..', '..');
const listings = [
  ...fs.readdirSync(path.join(top, 'examples')).filter((f) => f.endsWith('.asm')).map((f) => path.join(top, 'examples', f)),
  ...fs.readdirSync(path.join(top, 'exercises')).flatMap((d) => ['solution.asm', 'wrong.asm']
    .map((f) => path.join(top, 'exercises', d, f)).filter((f) => fs.existsSync(f))),
];

// A language server client of the smallest kind: requests in order, each
// answer matched by its id.
const server = cp.spawn(process.env.B21LSP, [], { stdio: ['pipe', 'pipe', 'inherit'] });
after(() => server.kill());
let pending = Buffer.alloc(0);
const waiting = new Map();
let nextId = 0;
server.stdout.on('data', (bytes) => {
  pending = Buffer.concat([pending, bytes]);
  for (;;) {
    const end = pending.indexOf('\r\n\r\n');
    if (end < 0) return;
    const length = Number(/Content-Length: (\d+)/i.exec(pending.subarray(0, end).toString())[1]);
    if (pending.length < end + 4 + length) return;
    const message = JSON.parse(pending.subarray(end + 4, end + 4 + length).toString());
    pending = pending.subarray(end + 4 + length);
    if (waiting.has(message.id)) {
      waiting.get(message.id)(message);
      waiting.delete(message.id);
    }
  }
});
function send(message) {
  const body = Buffer.from(JSON.stringify({ jsonrpc: '2.0', ...message }));
  server.stdin.write(`Content-Length: ${body.length}\r\n\r\n`);
  server.stdin.write(body);
}
function request(method, params) {
  const id = ++nextId;
  return new Promise((resolve) => {
    waiting.set(id, (m) => resolve(m.result));
    send({ id, method, params });
  });
}
async function open(file) {
  const uri = `file://${file}`;
  send({ method: 'textDocument/didOpen', params: { textDocument: { uri, languageId: 'b21', version: 1, text: fs.readFileSync(file, 'utf8') } } });
  return uri;
}
const ready = request('initialize', { processId: process.pid, rootUri: null, capabilities: {} })
  .then(() => send({ method: 'initialized', params: {} }));

test('the folding markers start where b21lsp starts a fold, and end where it ends one', async () => {
  await ready;
  const start = new RegExp(config.folding.markers.start);
  const end = new RegExp(config.folding.markers.end);
  let folds = 0;
  for (const file of listings) {
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    const ranges = await request('textDocument/foldingRange', { textDocument: { uri: await open(file) } });
    // The server folds an IF at its ELSE and the ELSE on to the END; the
    // markers fold the IF to the END.
    const starts = ranges.map((r) => r.startLine).filter((l) => !/^\s*else\b/i.test(lines[l]));
    const marked = lines.map((l, i) => (start.test(l) ? i : -1)).filter((i) => i >= 0);
    assert.deepStrictEqual(marked, starts.sort((a, b) => a - b), path.relative(top, file));
    for (const r of ranges) {
      assert.ok(end.test(lines[r.endLine + 1]) || /^\s*else\b/i.test(lines[r.endLine + 1]),
        `${path.relative(top, file)}:${r.endLine + 2} ends a fold: ${lines[r.endLine + 1]}`);
    }
    folds += ranges.length;
  }
  assert.ok(folds > 10, `only ${folds} folds in the examples`);
  // In any case, as the assembler reads them; never inside a longer word.
  for (const line of ['if a', '  While n', 'Loop', '.MACRO TWICE c']) assert.match(line, start);
  for (const line of ['IFZERO a', 'LOOPS', '; IF a', 'LABEL @while']) assert.doesNotMatch(line, start);
  for (const line of ['end', '  .EndMacro']) assert.match(line, end);
  for (const line of ['ENDING', 'SEND 1']) assert.doesNotMatch(line, end);
});

test('the word pattern takes each name b21lsp reports whole', async () => {
  await ready;
  const word = new RegExp(`^(?:${config.wordPattern})$`);
  const names = new Set();
  for (const file of listings) {
    const symbols = await request('textDocument/documentSymbol', { textDocument: { uri: await open(file) } });
    for (const s of symbols) names.add(s.name);
  }
  assert.ok([...names].some((n) => n.startsWith('@')), 'no label among the names');
  for (const name of names) assert.match(name, word, name);
  for (const w of ['@@again', '.scratch', '0x2A', '0b101', '42']) assert.match(w, word);
});
