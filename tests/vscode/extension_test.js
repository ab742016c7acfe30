// extension.js under plain Node, with VS Code and the language client
// replaced by recorders: what it registers, which programs it starts, and
// what it says when one is missing.
//   node --test extension_test.js   with B21DAP naming the adapter
'use strict';
const { test, beforeEach } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Module = require('node:module');

const EXTENSION = path.join(__dirname, '..', '..', 'editors', 'vscode');
const manifest = JSON.parse(fs.readFileSync(path.join(EXTENSION, 'package.json'), 'utf8'));
const declared = manifest.contributes.configuration.properties;

// What the fakes saw, afresh for each test.
let seen;
let settings;
let activeFile;

const disposable = () => ({ dispose() {} });
const vscode = {
  workspace: {
    getConfiguration(section) {
      return {
        get(key) {
          const full = `${section}.${key}`;
          assert.ok(full in declared, `the extension reads ${full}, which package.json does not declare`);
          return full in settings ? settings[full] : declared[full].default;
        },
      };
    },
    onDidChangeConfiguration(listener) { seen.onConfig = listener; return disposable(); },
  },
  window: {
    createOutputChannel(name) { return { name, dispose() {} }; },
    showErrorMessage(message) { seen.errors.push(message); },
    get activeTextEditor() {
      return activeFile && { document: { fileName: activeFile, languageId: activeFile.endsWith('.asm') ? 'b21' : 'plaintext' } };
    },
  },
  debug: {
    registerDebugAdapterDescriptorFactory(type, factory) { seen.factories[type] = factory; return disposable(); },
    registerDebugConfigurationProvider(type, provider) { seen.providers[type] = provider; return disposable(); },
  },
  commands: {
    registerCommand(id, run) { seen.commands[id] = run; return disposable(); },
  },
  DebugAdapterExecutable: class { constructor(command, args) { this.command = command; this.args = args; } },
};
const client = {
  TransportKind: { stdio: 0 },
  LanguageClient: class {
    constructor(id, name, serverOptions, clientOptions) {
      Object.assign(this, { id, name, serverOptions, clientOptions, running: false });
      seen.clients.push(this);
    }
    async start() { this.running = true; }
    async stop() { this.running = false; }
  },
};
const load = Module._load;
Module._load = function fake(request, ...rest) {
  if (request === 'vscode') return vscode;
  if (request === 'vscode-languageclient/node') return client;
  return load.call(this, request, ...rest);
};
const extension = require(path.join(EXTENSION, manifest.main));

const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'b21-vscode-'));
process.on('exit', () => fs.rmSync(bin, { recursive: true, force: true }));
const server = path.join(bin, 'b21lsp');
fs.writeFileSync(server, '#!/bin/sh\n', { mode: 0o755 });
process.env.PATH = [bin, path.dirname(process.env.B21DAP)].join(path.delimiter);

beforeEach(() => {
  seen = { clients: [], errors: [], factories: {}, providers: {}, commands: {} };
  settings = {};
  activeFile = undefined;
});

async function activate() {
  const context = { subscriptions: [] };
  await extension.activate(context);
  return context;
}

test('activation starts b21lsp from PATH for b21 listings, and registers the debugger', async () => {
  const context = await activate();
  assert.deepStrictEqual(seen.errors, []);
  const [lc] = seen.clients;
  assert.strictEqual(seen.clients.length, 1);
  assert.strictEqual(lc.running, true);
  assert.strictEqual(lc.serverOptions.command, server);
  // The client's id names its trace setting, b21.trace.server.
  assert.ok(`${lc.id}.trace.server` in declared);
  const [language] = manifest.contributes.languages;
  assert.deepStrictEqual([...new Set(lc.clientOptions.documentSelector.map((s) => s.language))], [language.id]);
  const [dbg] = manifest.contributes.debuggers;
  assert.deepStrictEqual(Object.keys(seen.factories), [dbg.type]);
  assert.deepStrictEqual(Object.keys(seen.providers), [dbg.type]);
  assert.deepStrictEqual(Object.keys(seen.commands).sort(), manifest.contributes.commands.map((c) => c.command).sort());
  assert.ok(context.subscriptions.length >= 4);
  await extension.deactivate();
  assert.strictEqual(lc.running, false);
});

test('the debug adapter is b21dap from PATH, or the one the setting names', async () => {
  await activate();
  const [type] = Object.keys(seen.factories);
  let run = seen.factories[type].createDebugAdapterDescriptor({ type });
  assert.strictEqual(run.command, process.env.B21DAP);
  assert.deepStrictEqual(run.args, []);
  settings['b21.debugAdapter.path'] = server;  // any program will do
  run = seen.factories[type].createDebugAdapterDescriptor({ type });
  assert.strictEqual(run.command, server);
  settings['b21.debugAdapter.path'] = path.join(bin, 'nowhere', 'b21dap');
  assert.throws(() => seen.factories[type].createDebugAdapterDescriptor({ type }), /debug adapter .*nowhere.* was not found; .*b21\.debugAdapter\.path/);
  await extension.deactivate();
});

test('F5 with no launch.json takes the starter configuration for a listing, and refuses a text file', async () => {
  await activate();
  const provider = Object.values(seen.providers)[0];
  activeFile = '/home/ada/countdown.asm';
  assert.deepStrictEqual(provider.resolveDebugConfiguration(undefined, {}), manifest.contributes.debuggers[0].initialConfigurations[0]);
  activeFile = '/home/ada/notes.txt';
  assert.strictEqual(provider.resolveDebugConfiguration(undefined, {}), undefined);
  assert.match(seen.errors.pop(), /open a listing/);
  await extension.deactivate();
});

test('a missing language server is reported once, and the extension goes on', async () => {
  settings['b21.languageServer.path'] = 'b21lsp-missing';
  await activate();
  assert.deepStrictEqual(seen.clients, []);
  assert.strictEqual(seen.errors.length, 1);
  assert.match(seen.errors[0], /language server 'b21lsp-missing' was not found on PATH; install b21 \(make install\) or set "b21\.languageServer\.path"/);
  assert.strictEqual(Object.keys(seen.factories).length, 1);
  // Setting the path starts it, without reloading the window.
  settings['b21.languageServer.path'] = server;
  await seen.onConfig({ affectsConfiguration: (key) => key === 'b21.languageServer.path' });
  assert.strictEqual(seen.clients.length, 1);
  assert.strictEqual(seen.clients[0].running, true);
  // Another setting changing leaves the server alone.
  await seen.onConfig({ affectsConfiguration: (key) => key === 'editor.tabSize' });
  assert.strictEqual(seen.clients.length, 1);
  await extension.deactivate();
});

test('restarting the language server stops the old one first', async () => {
  await activate();
  const [first] = seen.clients;
  await seen.commands['b21.restartLanguageServer']();
  assert.strictEqual(seen.clients.length, 2);
  assert.strictEqual(first.running, false);
  assert.strictEqual(seen.clients[1].running, true);
  await extension.deactivate();
  assert.strictEqual(seen.clients[1].running, false);
});
