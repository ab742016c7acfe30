// The VS Code extension's launch configurations against b21dap itself: every
// attribute package.json declares does what it says in a real launch, every
// starter configuration starts, the snippets assemble, and the extension's
// own decisions (which program, which configuration) hold.
//   node --test launch_test.js   with B21DAP, B21ASM, B21_EXAMPLES set
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const cp = require('node:child_process');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const ADAPTER = process.env.B21DAP;
const ASM = process.env.B21ASM;
const EXAMPLES = process.env.B21_EXAMPLES;
const EXTENSION = path.join(__dirname, '..', '..', 'editors', 'vscode');
const manifest = JSON.parse(fs.readFileSync(path.join(EXTENSION, 'package.json'), 'utf8'));
const [debuggerEntry] = manifest.contributes.debuggers;
const { findProgram, resolveLaunch } = require(path.join(EXTENSION, 'servers.js'));

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'b21-vscode-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function adapter(t) {
  const dc = new DebugClient(ADAPTER, '', debuggerEntry.type);
  await dc.start();
  t.after(() => dc.stop());
  return dc;
}

// Launches as VS Code does after resolving a configuration; gives the
// client, with the program's whole output and first stop (or end) awaited
// by finish().
async function launch(t, config) {
  const dc = await adapter(t);
  let output = '';
  dc.on('output', (e) => { if (e.body.category === 'stdout') output += e.body.output; });
  const first = Promise.race([
    dc.waitForEvent('stopped').then((e) => e.body.reason),
    dc.waitForEvent('terminated').then(() => 'ended'),
  ]);
  const r = await dc.launch(config);
  assert.strictEqual(r.success, true, JSON.stringify(r));
  await dc.configurationDoneRequest();
  dc.first = await first;
  dc.finish = async () => {
    if (dc.first !== 'ended') {
      const ended = dc.waitForEvent('terminated');
      await dc.continueRequest({ threadId: 1 });
      await ended;
    }
    return output;
  };
  return dc;
}

async function register(dc, name) {
  const r = await dc.variablesRequest({ variablesReference: 1 });
  return Number(r.body.variables.find((v) => v.name === name).value);
}

function expected(name) {
  return fs.readFileSync(path.join(EXAMPLES, name), 'utf8');
}

// For each launch attribute, a launch that shows it taken: what b21dap
// does with it, seen over the protocol.
const probes = {
  async program(t) {
    const dc = await adapter(t);
    await assert.rejects(dc.launch({}), /launch needs "program"/);
    assert.strictEqual(await (await launch(t, { program: path.join(EXAMPLES, 'hello.asm') })).finish(), expected('hello.out'));
  },
  async stopOnEntry(t) {
    const program = path.join(EXAMPLES, 'countdown.asm');
    assert.strictEqual((await launch(t, { program, stopOnEntry: true })).first, 'entry');
    assert.strictEqual((await launch(t, { program, stopOnEntry: false })).first, 'ended');
  },
  async input(t) {
    const dc = await launch(t, { program: path.join(EXAMPLES, 'echo.asm'), input: path.join(EXAMPLES, 'echo.in') });
    assert.strictEqual(await dc.finish(), expected('echo.out'));
  },
  async seed(t) {
    const program = path.join(EXAMPLES, 'guess.asm');
    const input = path.join(EXAMPLES, 'guess.in');
    const seed = Number(expected('guess.seed'));
    assert.strictEqual(await (await launch(t, { program, input, seed })).finish(), expected('guess.out'));
    assert.notStrictEqual(await (await launch(t, { program, input, seed: seed + 1 })).finish(), expected('guess.out'));
  },
  async includeDirs(t) {
    const dir = scratch(t);
    fs.mkdirSync(path.join(dir, 'lib'));
    fs.writeFileSync(path.join(dir, 'lib', 'say.asm'), '.macro SAY c\n  PRINT c\n.endmacro\n');
    const program = path.join(dir, 'main.asm');
    fs.writeFileSync(program, '.include "say.asm"\nSET 0, \'k\'\nSAY 0\n');
    const dc = await adapter(t);
    await assert.rejects(dc.launch({ program }), /say\.asm/);
    assert.strictEqual(await (await launch(t, { program, includeDirs: [path.join(dir, 'lib')] })).finish(), 'k');
  },
  async history(t) {
    // Eight steps in, reverse continue goes back as far as the history holds.
    const program = path.join(EXAMPLES, 'countdown.asm');
    const back = async (history) => {
      const dc = await launch(t, { program, stopOnEntry: true, ...(history === undefined ? {} : { history }) });
      for (let i = 0; i < 8; ++i) {
        const stopped = dc.waitForEvent('stopped');
        await dc.stepInRequest({ threadId: 1 });
        await stopped;
      }
      assert.strictEqual(await register(dc, 'steps'), 8);
      const stopped = dc.waitForEvent('stopped');
      await dc.customRequest('reverseContinue', { threadId: 1 });
      await stopped;
      return register(dc, 'steps');
    };
    assert.strictEqual(await back(3), 5);
    assert.strictEqual(await back(undefined), 0);
  },
};

test('every launch attribute the extension declares is one b21dap takes', async (t) => {
  const declared = debuggerEntry.configurationAttributes.launch.properties;
  assert.deepStrictEqual(Object.keys(declared).sort(), Object.keys(probes).sort());
  assert.deepStrictEqual(debuggerEntry.configurationAttributes.launch.required, ['program']);
  const types = { program: 'string', stopOnEntry: 'boolean', input: 'string', seed: 'integer', includeDirs: 'array', history: 'integer' };
  for (const [name, probe] of Object.entries(probes)) {
    assert.strictEqual(declared[name].type, types[name], name);
    assert.ok(declared[name].description, name);
    await t.test(name, probe);
  }
});

test('b21dap(1) lists the same launch arguments as the extension declares', () => {
  const page = fs.readFileSync(path.join(__dirname, '..', '..', 'man', 'b21dap.1'), 'utf8');
  const launching = page.slice(page.indexOf('.SS Launching'), page.indexOf('.SS', page.indexOf('.SS Launching') + 1));
  const listed = [...launching.matchAll(/^\.TP\n\.BI? "?([A-Za-z]+)/gm)].map((m) => m[1]);
  assert.deepStrictEqual(listed.sort(), Object.keys(debuggerEntry.configurationAttributes.launch.properties).sort());
});

// A configuration snippet's body writes "${file}" as "^\"\\${file}\"".
function unsnippet(value) {
  if (typeof value !== 'string') return value;
  const m = /^\^"(.*)"$/.exec(value);
  return m ? m[1].replace(/\\\$/g, '$') : value;
}

// What VS Code puts for the variables of a configuration, with FILE open.
function substitute(config, file) {
  const vars = {
    file, fileDirname: path.dirname(file), workspaceFolder: path.dirname(file),
    fileBasenameNoExtension: path.basename(file, path.extname(file)),
  };
  const out = {};
  for (const [k, v] of Object.entries(config)) {
    const value = unsnippet(v);
    out[k] = typeof value === 'string' ? value.replace(/\$\{(\w+)\}/g, (all, name) => {
      assert.ok(name in vars, `${k} uses \${${name}}`);
      return vars[name];
    }) : value;
  }
  return out;
}

test('the starter launch.json and each configuration snippet start a session on an example', async (t) => {
  const starters = [...debuggerEntry.initialConfigurations, ...debuggerEntry.configurationSnippets.map((s) => s.body)];
  assert.ok(debuggerEntry.configurationSnippets.length >= 1);
  for (const config of starters) {
    assert.strictEqual(config.type, debuggerEntry.type);
    assert.strictEqual(config.request, 'launch');
    assert.ok(config.name);
    // echo.asm: it reads a line, and echo.in lies beside it.
    const resolved = substitute(config, path.join(EXAMPLES, 'echo.asm'));
    await t.test(config.name, async (t) => {
      const dc = await launch(t, resolved);
      assert.strictEqual(dc.first, config.stopOnEntry ? 'entry' : 'ended');
      if (resolved.input) assert.strictEqual(await dc.finish(), expected('echo.out'));
    });
  }
});

test('F5 with no launch.json debugs the listing or program file in the editor', async (t) => {
  const listing = path.join(EXAMPLES, 'countdown.asm');
  const { config } = resolveLaunch({}, listing, 'b21');
  assert.deepStrictEqual(config, debuggerEntry.initialConfigurations[0]);
  assert.strictEqual((await launch(t, substitute(config, listing))).first, 'entry');
  const program = path.join(EXAMPLES, 'countdown.b21');
  const fromFile = resolveLaunch({}, program, 'plaintext').config;
  const dc = await launch(t, substitute(fromFile, program));
  assert.strictEqual(dc.first, 'entry');
  assert.strictEqual(await dc.finish(), expected('countdown.out'));
  // What cannot be launched is said before the adapter starts.
  assert.match(resolveLaunch({}, '/tmp/notes.txt', 'plaintext').error, /open a listing/);
  assert.match(resolveLaunch({ type: 'b21', request: 'launch', name: 'x' }, listing, 'b21').error, /needs "program"/);
  assert.match(resolveLaunch({ type: 'b21', request: 'attach', name: 'x', program: listing }, listing, 'b21').error, /only launches/);
  const own = { type: 'b21', request: 'launch', name: 'mine', program: listing, seed: 3 };
  assert.deepStrictEqual(resolveLaunch(own, undefined, undefined).config, own);
});

test('the servers are found on PATH or where a setting says, and nowhere else', (t) => {
  const dir = scratch(t);
  const server = path.join(dir, 'b21lsp');
  fs.writeFileSync(server, '#!/bin/sh\n', { mode: 0o755 });
  fs.writeFileSync(path.join(dir, 'b21dap'), 'not runnable', { mode: 0o644 });
  fs.mkdirSync(path.join(dir, 'sub', 'b21lsp'), { recursive: true });
  const env = { PATH: ['', path.join(dir, 'sub'), dir].join(path.delimiter), HOME: dir };
  assert.strictEqual(findProgram('b21lsp', env), server);  // a folder of that name is passed over
  assert.strictEqual(findProgram(' b21lsp ', env), server);
  assert.strictEqual(findProgram('b21dap', env), undefined);  // not executable
  assert.strictEqual(findProgram(server, { PATH: '' }), server);
  assert.strictEqual(findProgram('~/b21lsp', env), server);
  assert.strictEqual(findProgram(path.join(dir, 'missing'), env), undefined);
  assert.strictEqual(findProgram('', env), undefined);
  assert.strictEqual(findProgram('b21lsp', { PATH: '' }), undefined);
  const defaults = manifest.contributes.configuration.properties;
  assert.strictEqual(findProgram(defaults['b21.debugAdapter.path'].default, { PATH: path.dirname(ADAPTER) }), ADAPTER);
});

// A snippet with each placeholder at its default, in a listing that names
// the cells the snippets use, assembles without an error.
test('every snippet assembles', (t) => {
  const snippets = JSON.parse(fs.readFileSync(path.join(EXTENSION, 'snippets', 'b21.code-snippets'), 'utf8'));
  const dir = scratch(t);
  for (const [name, s] of Object.entries(snippets)) {
    const body = s.body.join('\n')
      .replace(/\$\{\d+:([^}]*)\}/g, '$1')
      .replace(/\$\d+/g, '');
    assert.doesNotMatch(body, /\$/, name);
    const file = path.join(dir, 'snippet.asm');
    fs.writeFileSync(file, `.scratch 250\n.cell i 0\n.cell n 1\n.cell a 2\n.cell b 3\n${body}\n`);
    const r = cp.spawnSync(ASM, ['-o', path.join(dir, 'snippet.b21'), file], { encoding: 'utf8' });
    assert.strictEqual(r.status, 0, `${name}:\n${body}\n${r.stderr}`);
    assert.doesNotMatch(r.stderr, /error/, name);
  }
});
