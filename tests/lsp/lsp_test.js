// Drives b21lsp as an editor does, over the real protocol, and checks every
// answer: node lsp_test.js B21LSP B21ASM EXAMPLES
'use strict';
const assert = require('node:assert/strict');
const cp = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const rpc = require('vscode-jsonrpc/node');
const P = require('vscode-languageserver-protocol');

const [server, b21asm, examples] = process.argv.slice(2);
if (!server || !b21asm || !examples) {
  console.error('usage: node lsp_test.js B21LSP B21ASM EXAMPLES');
  process.exit(2);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'b21lsp-test-'));
process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));

const uriOf = (file) => 'file://' + file.split('/').map(encodeURIComponent).join('/');
const example = (name) => fs.readFileSync(path.join(examples, name), 'utf8');

// One server, one connection; diagnostics gathered by URI as they come.
function start() {
  const child = cp.spawn(server, ['--stdio'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const connection = P.createProtocolConnection(new rpc.StreamMessageReader(child.stdout), new rpc.StreamMessageWriter(child.stdin));
  const diagnostics = new Map();
  const waiters = [];
  connection.onNotification(P.PublishDiagnosticsNotification.type, (params) => {
    diagnostics.set(params.uri, params.diagnostics);
    for (const w of waiters.splice(0)) w();
  });
  connection.listen();
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  // The diagnostics of a URI once `ready` holds for them.
  async function diagnosticsOf(uri, ready = () => true) {
    for (let i = 0; i < 100; i++) {
      const list = diagnostics.get(uri);
      if (list && ready(list)) return list;
      await new Promise((resolve) => { waiters.push(resolve); setTimeout(resolve, 50); });
    }
    assert.fail('no diagnostics for ' + uri);
  }
  return { child, connection, diagnostics, diagnosticsOf, exited };
}

const position = (line, character) => ({ line, character });
// Where a word first occurs in a text (after `after`, when given), as a position inside it.
function find(text, word, after = '') {
  const lines = text.split('\n');
  let started = after === '';
  for (let l = 0; l < lines.length; l++) {
    if (!started) {
      if (lines[l].includes(after)) started = true;
      else continue;
    }
    const code = lines[l].replace(/;.*$/, '');
    const m = new RegExp('(^|[^\\w@])(' + word.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + ')(?![\\w])').exec(code);
    if (m) return position(l, m.index + m[1].length + 1);
  }
  assert.fail('no ' + word + ' in the text');
}
// Every occurrence of a name in the code (comments and strings apart), counted from the text.
function occurrences(text, word) {
  let n = 0;
  for (const line of text.split('\n')) {
    const code = line.replace(/"([^"\\]|\\.)*"/g, '""').replace(/[;#](?![A-Za-z_0-9(]).*$|;.*$/, '');
    n += (code.match(new RegExp('(^|[^\\w@])' + word + '(?!\\w)', 'g')) || []).length;
  }
  return n;
}
function applyEdits(text, edits) {
  const lines = text.split('\n');
  const offset = (p) => lines.slice(0, p.line).reduce((n, l) => n + l.length + 1, 0) + p.character;
  const sorted = [...edits].sort((a, b) => offset(b.range.start) - offset(a.range.start));
  for (const e of sorted) text = text.slice(0, offset(e.range.start)) + e.newText + text.slice(offset(e.range.end));
  return text;
}
function assembled(text, name) {
  const file = path.join(tmp, name);
  fs.writeFileSync(file, text);
  const r = cp.spawnSync(b21asm, ['-o', '-', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

const tests = [];
const test = (name, body) => tests.push({ name, body });

test('initialize announces what the server answers', async ({ connection }, init) => {
  const c = init.capabilities;
  assert.equal(c.textDocumentSync.change, 1);
  for (const p of ['hoverProvider', 'definitionProvider', 'referencesProvider', 'documentSymbolProvider', 'foldingRangeProvider', 'documentFormattingProvider']) {
    assert.equal(c[p], true, p);
  }
  assert.deepEqual(c.completionProvider.triggerCharacters, ['@', '.']);
  assert.ok(c.semanticTokensProvider.legend.tokenTypes.includes('keyword'));
  assert.equal(init.serverInfo.name, 'b21lsp');
});

test('a mistyped mnemonic: diagnostic, quick fix, then diagnostics clear', async ({ connection, diagnosticsOf }) => {
  const uri = uriOf(path.join(tmp, 'typo.asm'));
  const text = '.cell n 0\nSET n, 3\nPRNTNUM n\n';
  connection.sendNotification(P.DidOpenTextDocumentNotification.type, { textDocument: { uri, languageId: 'b21', version: 1, text } });
  const [d] = await diagnosticsOf(uri);
  assert.equal(d.message, "unknown mnemonic 'PRNTNUM'; did you mean 'PRINTNUM'?");
  assert.equal(d.severity, 1);
  assert.deepEqual(d.range, { start: position(2, 0), end: position(2, 7) });
  const actions = await connection.sendRequest(P.CodeActionRequest.type, { textDocument: { uri }, range: d.range, context: { diagnostics: [d] } });
  assert.equal(actions.length, 1);
  assert.equal(actions[0].kind, 'quickfix');
  const fixed = applyEdits(text, actions[0].edit.changes[uri]);
  assert.equal(fixed, '.cell n 0\nSET n, 3\nPRINTNUM n\n');
  connection.sendNotification(P.DidChangeTextDocumentNotification.type, { textDocument: { uri, version: 2 }, contentChanges: [{ text: fixed }] });
  assert.deepEqual(await diagnosticsOf(uri, (list) => list.length === 0), []);
});

test('notes become related information: first definitions and macro expansions', async ({ connection, diagnosticsOf }) => {
  const uri = uriOf(path.join(tmp, 'notes.asm'));
  const text = [
    '.cell total 1',
    '.cell total 2',
    '.macro BUMP c',
    '  INCR c, 1',
    '  GOTO @nowhere',
    '.endmacro',
    'BUMP total',
    '',
  ].join('\n');
  connection.sendNotification(P.DidOpenTextDocumentNotification.type, { textDocument: { uri, languageId: 'b21', version: 1, text } });
  const list = await diagnosticsOf(uri);
  const duplicate = list.find((d) => d.message.startsWith('duplicate cell name'));
  assert.deepEqual(duplicate.range, { start: position(1, 6), end: position(1, 11) });
  assert.deepEqual(duplicate.relatedInformation.map((r) => [r.location.range.start.line, r.message]), [[0, "'total' is first defined here"]]);
  const unknown = list.find((d) => d.message.startsWith("unknown label '@nowhere'"));
  assert.deepEqual(unknown.range, { start: position(4, 7), end: position(4, 15) });
  assert.deepEqual(unknown.relatedInformation.map((r) => [r.location.uri, r.location.range.start.line, r.message]), [[uri, 6, "in expansion of macro 'BUMP'"]]);
});

test('included files: found beside the listing; open documents win over disk', async ({ connection, diagnosticsOf }) => {
  const dir = path.join(tmp, 'with space');
  fs.mkdirSync(dir);
  const lib = path.join(dir, 'lib.asm');
  fs.writeFileSync(lib, '.const TEN 10\nSETT 0, TEN\n');
  const main = path.join(dir, 'main.asm');
  const uri = uriOf(main);
  connection.sendNotification(P.DidOpenTextDocumentNotification.type, { textDocument: { uri, languageId: 'b21', version: 1, text: '; uses the library\n.include "lib.asm"\nSET 1, TEN\n' } });
  const here = await diagnosticsOf(uri);
  assert.equal(here.length, 1);
  assert.deepEqual(here[0].range, { start: position(1, 0), end: position(1, 8) });
  assert.match(here[0].message, /^unknown mnemonic 'SETT'; did you mean 'SET'\? \(in .*lib\.asm:2\)$/);
  const inLib = await diagnosticsOf(uriOf(lib));
  assert.deepEqual(inLib.map((d) => [d.range.start.line, d.message]), [[1, "unknown mnemonic 'SETT'; did you mean 'SET'?"]]);
  assert.equal(inLib[0].relatedInformation[0].message, 'in file included from here');
  // The library opened and mended in the editor, not saved: the listing is clean.
  connection.sendNotification(P.DidOpenTextDocumentNotification.type, { textDocument: { uri: uriOf(lib), languageId: 'b21', version: 1, text: '.const TEN 10\nSET 0, TEN\n' } });
  assert.deepEqual(await diagnosticsOf(uri, (list) => list.length === 0), []);
  const definition = await connection.sendRequest(P.DefinitionRequest.type, { textDocument: { uri }, position: position(2, 8) });
  assert.deepEqual(definition.map((l) => [l.uri, l.range.start.line, l.range.start.character]), [[uriOf(lib), 0, 7]]);
  const fileLink = await connection.sendRequest(P.DefinitionRequest.type, { textDocument: { uri }, position: position(1, 12) });
  assert.equal(fileLink[0].uri, uriOf(lib));
});

async function openExample(connection, diagnosticsOf, name) {
  const text = example(name);
  const uri = uriOf(path.join(examples, name));
  connection.sendNotification(P.DidOpenTextDocumentNotification.type, { textDocument: { uri, languageId: 'b21', version: 1, text } });
  assert.deepEqual(await diagnosticsOf(uri), [], name + ' has no diagnostics');
  return { uri, text };
}

const hoverText = async (connection, uri, at) => {
  const h = await connection.sendRequest(P.HoverRequest.type, { textDocument: { uri }, position: at });
  return h ? h.contents.value : null;
};

test('hover: instructions, names with their values and places, macros, expressions', async ({ connection, diagnosticsOf }) => {
  const { uri, text } = await openExample(connection, diagnosticsOf, 'fibonacci.asm');
  const printnum = await hoverText(connection, uri, find(text, 'PRINTNUM'));
  assert.match(printnum, /PRINTNUM a/);
  assert.match(printnum, /Opcode 5: writes cell a in decimal/);
  assert.match(printnum, /writes output/);
  const call = await hoverText(connection, uri, find(text, 'CALL'));
  assert.match(call, /Opcode 26/);
  assert.match(call, /`@k`: a label key/);
  const n = await hoverText(connection, uri, find(text, 'n', 'MOV n'));
  assert.match(n, /\(cell\) n/);
  assert.match(n, /Cell 0\b/);
  assert.match(n, /Defined at .*fibonacci\.asm:5:7/);
  assert.match(await hoverText(connection, uri, find(text, 'LAST', 'WHILE')), /\(constant\) LAST[^]*Value 13 \(0xD\)/);
  assert.match(await hoverText(connection, uri, find(text, '@fib', 'CALL')), /\(label\) @fib[^]*Label key \d+/);
  assert.match(await hoverText(connection, uri, find(text, 'WHILE')), /as long as COND holds/);
  assert.equal(await hoverText(connection, uri, position(0, 3)), null, 'a comment has no hover');

  const table = await openExample(connection, diagnosticsOf, 'table.asm');
  const padded = await hoverText(connection, table.uri, find(table.text, 'PADDED', 'MUL'));
  assert.match(padded, /\(macro\) PADDED/);
  assert.match(padded, /Parameters: value/);
  assert.match(padded, /Expands here to:[^]*IF product < #100[^]*PRINTNUM product/);
  assert.match(await hoverText(connection, table.uri, find(table.text, 'value', 'PRINTNUM')), /\(parameter\) value[^]*macro `PADDED`/);

  const uri2 = uriOf(path.join(tmp, 'expr.asm'));
  connection.sendNotification(P.DidOpenTextDocumentNotification.type, { textDocument: { uri: uri2, languageId: 'b21', version: 1, text: '.const SIZE 12\nSET 1, (SIZE + 1) * 2\nSET 2, 0x41\n' } });
  await diagnosticsOf(uri2);
  assert.match(await hoverText(connection, uri2, position(1, 15)), /= 26 \(0x1A\)/);
  assert.match(await hoverText(connection, uri2, position(2, 8)), /= 65 \(0x41, 'A'\)/);
});

test('definition and references agree with the text on every example name', async ({ connection, diagnosticsOf }) => {
  const { uri, text } = await openExample(connection, diagnosticsOf, 'fibonacci.asm');
  const def = await connection.sendRequest(P.DefinitionRequest.type, { textDocument: { uri }, position: find(text, '@fib', 'CALL') });
  assert.deepEqual(def.map((l) => [l.uri, l.range]), [[uri, { start: position(find(text, 'LABEL @fib').line, 6), end: position(find(text, 'LABEL @fib').line, 10) }]]);
  for (const name of ['n', 'result', 'i', 'saved', 'LAST', '@fib']) {
    const at = find(text, name, name.startsWith('@') ? 'LABEL' : '.c');
    const refs = await connection.sendRequest(P.ReferencesRequest.type, { textDocument: { uri }, position: at, context: { includeDeclaration: true } });
    assert.equal(refs.length, occurrences(text, name), name);
    for (const r of refs) {
      const line = text.split('\n')[r.range.start.line];
      assert.equal(line.slice(r.range.start.character, r.range.end.character), name);
    }
  }
  const none = await connection.sendRequest(P.ReferencesRequest.type, { textDocument: { uri }, position: find(text, 'PUSH'), context: { includeDeclaration: true } });
  assert.deepEqual(none, []);
});

test('rename: every use and the definition change, and the program stays the same', async ({ connection, diagnosticsOf }) => {
  for (const [name, from, to, after] of [['fibonacci.asm', 'result', 'value', '.cell'], ['fibonacci.asm', '@fib', 'fibonacci', 'LABEL'], ['table.asm', 'PADDED', 'RIGHT4', 'MUL'], ['guess.asm', 'HIGH', 'MOST', '.const']]) {
    const { uri, text } = await openExample(connection, diagnosticsOf, name);
    const at = find(text, from, after);
    const prepared = await connection.sendRequest(P.PrepareRenameRequest.type, { textDocument: { uri }, position: at });
    assert.equal(prepared.placeholder, from);
    const edit = await connection.sendRequest(P.RenameRequest.type, { textDocument: { uri }, position: at, newName: to });
    assert.deepEqual(Object.keys(edit.changes), [uri]);
    assert.equal(edit.changes[uri].length, occurrences(text, from));
    const renamed = applyEdits(text, edit.changes[uri]);
    assert.equal(occurrences(renamed, from), 0);
    assert.equal(assembled(renamed, 'renamed-' + name), fs.readFileSync(path.join(examples, name.replace('.asm', '.b21')), 'utf8'));
  }
  const { uri, text } = await openExample(connection, diagnosticsOf, 'fibonacci.asm');
  await assert.rejects(connection.sendRequest(P.RenameRequest.type, { textDocument: { uri }, position: find(text, 'result', '.cell'), newName: 'ADD' }), /not a name/);
  await assert.rejects(connection.sendRequest(P.RenameRequest.type, { textDocument: { uri }, position: find(text, 'result', '.cell'), newName: 'saved' }), /already defined/);
});

test('completion: words at the head, names in operands, labels after @, parameters in a macro', async ({ connection, diagnosticsOf }) => {
  const uri = uriOf(path.join(tmp, 'complete.asm'));
  const text = '.cell total 1\n.const SIZE 12\nLABEL @top\n.macro TWICE c\n  INCR \n.endmacro\nPRI\nMOV \nGOTO @\n.\n';
  connection.sendNotification(P.DidOpenTextDocumentNotification.type, { textDocument: { uri, languageId: 'b21', version: 1, text } });
  await diagnosticsOf(uri);
  const labels = async (line, character) => {
    const items = await connection.sendRequest(P.CompletionRequest.type, { textDocument: { uri }, position: position(line, character) });
    return new Map(items.map((i) => [i.label, i]));
  };
  const head = await labels(6, 3);
  for (const w of ['PRINT', 'PRINTNUM', 'PRINTS', 'WHILE', 'TWICE', '.cell']) assert.ok(head.has(w), w);
  assert.equal(head.get('PRINTNUM').detail, 'a');
  assert.equal(head.get('TWICE').kind, P.CompletionItemKind.Function);
  const operand = await labels(7, 4);
  assert.equal(operand.get('total').kind, P.CompletionItemKind.Variable);
  assert.equal(operand.get('total').detail, 'cell 1');
  assert.equal(operand.get('SIZE').kind, P.CompletionItemKind.Constant);
  assert.ok(!operand.has('c'), 'a parameter only inside its macro');
  const label = await labels(8, 6);
  assert.ok(label.has('@top'));
  assert.ok(!label.has('total'));
  const inMacro = await labels(4, 7);
  assert.equal(inMacro.get('c').kind, P.CompletionItemKind.TypeParameter);
  const directives = await labels(9, 1);
  assert.deepEqual([...directives.keys()].sort(), ['.cell', '.const', '.endmacro', '.include', '.macro', '.scratch', '.tail']);
});

test('signature help for instructions, pseudo-instructions and macros', async ({ connection, diagnosticsOf }) => {
  const uri = uriOf(path.join(tmp, 'signature.asm'));
  const text = '.macro PAIR a, b\n.endmacro\nJUMP 1, \nMOV \nPAIR 1, 2\n';
  connection.sendNotification(P.DidOpenTextDocumentNotification.type, { textDocument: { uri, languageId: 'b21', version: 1, text } });
  await diagnosticsOf(uri);
  const help = (line, character) => connection.sendRequest(P.SignatureHelpRequest.type, { textDocument: { uri }, position: position(line, character) });
  const jump = await help(2, 8);
  assert.equal(jump.signatures[0].label, 'JUMP a, @k');
  assert.equal(jump.activeParameter, 1);
  const mov = await help(3, 4);
  assert.equal(mov.signatures[0].label, 'MOV a, b');
  assert.equal(mov.activeParameter, 0);
  const pair = await help(4, 8);
  assert.equal(pair.signatures[0].label, 'PAIR a, b');
  assert.equal(pair.activeParameter, 1);
});

test('document symbols list each definition with its kind and value', async ({ connection, diagnosticsOf }) => {
  const { uri } = await openExample(connection, diagnosticsOf, 'fibonacci.asm');
  const symbols = await connection.sendRequest(P.DocumentSymbolRequest.type, { textDocument: { uri } });
  assert.deepEqual(symbols.map((s) => [s.name, s.kind, s.detail]), [
    ['n', P.SymbolKind.Variable, 'cell 0'], ['result', P.SymbolKind.Variable, 'cell 1'], ['i', P.SymbolKind.Variable, 'cell 2'],
    ['saved', P.SymbolKind.Variable, 'cell 3'], ['LAST', P.SymbolKind.Constant, 'constant 13'], ['@fib', P.SymbolKind.Function, symbols[5].detail],
  ]);
  assert.match(symbols[5].detail, /^label \d+$/);
  const table = await openExample(connection, diagnosticsOf, 'table.asm');
  const macro = (await connection.sendRequest(P.DocumentSymbolRequest.type, { textDocument: { uri: table.uri } })).find((s) => s.name === 'PADDED');
  assert.equal(macro.kind, P.SymbolKind.Module);
  const lines = table.text.split('\n');
  assert.equal(lines[macro.range.start.line].trim(), '.macro PADDED value');
  assert.equal(lines[macro.range.end.line].trim(), '.endmacro');
});

test('folding ranges: IF, ELSE, WHILE, LOOP and macros', async ({ connection, diagnosticsOf }) => {
  const { uri, text } = await openExample(connection, diagnosticsOf, 'guess.asm');
  const ranges = await connection.sendRequest(P.FoldingRangeRequest.type, { textDocument: { uri } });
  const lines = text.split('\n');
  const shown = ranges.map((r) => lines[r.startLine].trim().split(' ')[0] + '..' + lines[r.endLine + 1].trim()).sort();
  assert.deepEqual(shown, ['ELSE..END', 'IF..ELSE', 'IF..END', 'IF..END', 'WHILE..END']);
  const table = await openExample(connection, diagnosticsOf, 'table.asm');
  const macros = (await connection.sendRequest(P.FoldingRangeRequest.type, { textDocument: { uri: table.uri } })).filter((r) => table.text.split('\n')[r.startLine].startsWith('.macro'));
  assert.equal(macros.length, 1);
  assert.equal(table.text.split('\n')[macros[0].endLine + 1], '.endmacro');
});

test('formatting leaves the examples as they are and aligns a messy listing', async ({ connection, diagnosticsOf }) => {
  for (const name of fs.readdirSync(examples).filter((f) => f.endsWith('.asm'))) {
    const { uri } = await openExample(connection, diagnosticsOf, name);
    const edits = await connection.sendRequest(P.DocumentFormattingRequest.type, { textDocument: { uri }, options: { tabSize: 2, insertSpaces: true } });
    assert.deepEqual(edits, [], name);
  }
  const uri = uriOf(path.join(tmp, 'messy.asm'));
  const text = '.cell   n 0 ; counter\nWHILE n<#3\nINCR   n ,1  ; one more\n   IF n == #2\nPRINTNUM n\n      END\nEND   \n';
  connection.sendNotification(P.DidOpenTextDocumentNotification.type, { textDocument: { uri, languageId: 'b21', version: 1, text } });
  await diagnosticsOf(uri);
  const edits = await connection.sendRequest(P.DocumentFormattingRequest.type, { textDocument: { uri }, options: { tabSize: 2, insertSpaces: true } });
  assert.equal(applyEdits(text, edits), [
    '.cell n 0                   ; counter',
    'WHILE n<#3',
    '  INCR n, 1                 ; one more',
    '  IF n == #2',
    '    PRINTNUM n',
    '  END',
    'END',
    '',
  ].join('\n'));
});

test('semantic tokens: mnemonics, names by kind, numbers and comments', async ({ connection, diagnosticsOf }, init) => {
  const uri = uriOf(path.join(tmp, 'tokens.asm'));
  const text = '.const TEN 10 ; ten\nSET 0, TEN\n';
  connection.sendNotification(P.DidOpenTextDocumentNotification.type, { textDocument: { uri, languageId: 'b21', version: 1, text } });
  await diagnosticsOf(uri);
  const { data } = await connection.sendRequest(P.SemanticTokensRequest.type, { textDocument: { uri } });
  const types = init.capabilities.semanticTokensProvider.legend.tokenTypes;
  const tokens = [];
  let line = 0, start = 0;
  for (let i = 0; i < data.length; i += 5) {
    line += data[i];
    start = data[i] ? data[i + 1] : start + data[i + 1];
    tokens.push([text.split('\n')[line].substr(start, data[i + 2]), types[data[i + 3]], data[i + 4]]);
  }
  assert.deepEqual(tokens, [
    ['.const', 'keyword', 0], ['TEN', 'enumMember', 3], ['10', 'number', 0], ['; ten', 'comment', 0],
    ['SET', 'keyword', 0], ['0', 'number', 0], ['TEN', 'enumMember', 2],
  ]);
});

test('hostile input: errors per JSON-RPC, and the server goes on', async ({ child, connection }) => {
  const replies = [];
  // Raw frames, written past the client: not JSON, not a request, a huge length.
  for (const body of ['{"jsonrpc":"2.0","id":', '[1,2]', '{"jsonrpc":"2.0","id":{"x":1},"method":"x"}']) {
    child.stdin.write('Content-Length: ' + Buffer.byteLength(body) + '\r\n\r\n' + body);
  }
  child.stdin.write('Content-Type: text/plain\r\n\r\n');
  await assert.rejects(connection.sendRequest('textDocument/unknown', {}), (e) => e.code === -32601);
  await assert.rejects(connection.sendRequest(P.HoverRequest.type, { textDocument: { uri: 'file:///not/open.asm' }, position: position(0, 0) }), (e) => e.code === -32602);
  await assert.rejects(connection.sendRequest(P.HoverRequest.type, { textDocument: { uri: 'file:///x' } }), (e) => e.code === -32602);
  void replies;
});

async function main() {
  let failed = 0;
  for (const t of tests) {
    const s = start();
    // Raw replies the client cannot match to a request (errors with a null id) are counted.
    let orphans = 0;
    s.connection.onUnhandledNotification(() => {});
    s.connection.onError(() => { orphans++; });
    try {
      const init = await s.connection.sendRequest(P.InitializeRequest.type, { processId: process.pid, rootUri: null, capabilities: {} });
      s.connection.sendNotification(P.InitializedNotification.type, {});
      await t.body(s, init);
      await s.connection.sendRequest(P.ShutdownRequest.type);
      s.connection.sendNotification(P.ExitNotification.type);
      assert.equal(await s.exited, 0, 'exit after shutdown gives status 0');
      console.log('ok   ' + t.name);
    } catch (e) {
      failed++;
      console.log('FAIL ' + t.name + '\n' + (e.stack || e));
      s.child.kill();
    }
    s.connection.dispose();
  }
  // Exit without shutdown is status 1, and so is input that ends.
  for (const how of ['exit', 'eof']) {
    const s = start();
    await s.connection.sendRequest(P.InitializeRequest.type, { processId: null, rootUri: null, capabilities: {} });
    if (how === 'exit') s.connection.sendNotification(P.ExitNotification.type);
    else s.child.stdin.end();
    const code = await s.exited;
    if (code !== 1) { failed++; console.log('FAIL status after ' + how + ': ' + code); } else console.log('ok   status 1 after ' + how + ' without shutdown');
    s.connection.dispose();
  }
  process.exitCode = failed ? 1 : 0;
}

main();
