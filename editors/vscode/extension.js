// The b21 extension: starts the language server b21lsp for listings, and
// runs the debug adapter b21dap for launch configurations of type "b21".
'use strict';
const vscode = require('vscode');
const { LanguageClient, TransportKind } = require('vscode-languageclient/node');
const { findProgram, notFound, resolveLaunch } = require('./servers');

let client;

function setting(key) {
  return vscode.workspace.getConfiguration('b21').get(key);
}

async function startServer(output) {
  const configured = setting('languageServer.path');
  const command = findProgram(configured);
  if (!command) {
    vscode.window.showErrorMessage(notFound(configured, 'b21.languageServer.path', 'the language server'));
    return;
  }
  client = new LanguageClient('b21', 'b21 language server',
    { command, transport: TransportKind.stdio },
    {
      documentSelector: [{ scheme: 'file', language: 'b21' }, { scheme: 'untitled', language: 'b21' }],
      outputChannel: output,
    });
  try {
    await client.start();
  } catch (e) {
    vscode.window.showErrorMessage(`b21: ${command} did not start: ${e.message || e}`);
  }
}

async function stopServer() {
  const running = client;
  client = undefined;
  if (running) await running.stop().catch(() => {});
}

const adapterFactory = {
  createDebugAdapterDescriptor() {
    const configured = setting('debugAdapter.path');
    const command = findProgram(configured);
    if (!command) throw new Error(notFound(configured, 'b21.debugAdapter.path', 'the debug adapter'));
    return new vscode.DebugAdapterExecutable(command, []);
  },
};

const configurationProvider = {
  resolveDebugConfiguration(folder, config) {
    const editor = vscode.window.activeTextEditor;
    const answer = resolveLaunch(config, editor && editor.document.fileName, editor && editor.document.languageId);
    if (answer.error) {
      vscode.window.showErrorMessage(answer.error);
      return undefined;  // the launch is given up
    }
    return answer.config;
  },
};

async function activate(context) {
  const output = vscode.window.createOutputChannel('b21');
  context.subscriptions.push(
    output,
    vscode.debug.registerDebugAdapterDescriptorFactory('b21', adapterFactory),
    vscode.debug.registerDebugConfigurationProvider('b21', configurationProvider),
    vscode.commands.registerCommand('b21.restartLanguageServer', async () => {
      await stopServer();
      await startServer(output);
    }),
    vscode.workspace.onDidChangeConfiguration(async (e) => {
      if (!e.affectsConfiguration('b21.languageServer.path')) return;
      await stopServer();
      await startServer(output);
    }),
  );
  await startServer(output);
}

function deactivate() {
  return stopServer();
}

module.exports = { activate, deactivate };
