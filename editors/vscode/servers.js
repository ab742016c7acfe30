// What the extension decides without VS Code: where b21lsp and b21dap are,
// and the launch configuration F5 runs. Kept apart from extension.js so that
// it can be tried under plain Node.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

// The program a setting names: a path as it is (~ for the home folder), a
// bare name looked for on PATH. Undefined when there is no such program.
function findProgram(setting, env = process.env) {
  let name = (setting || '').trim();
  if (!name) return undefined;
  if (name === '~' || name.startsWith('~/')) name = path.join(env.HOME || '', name.slice(1));
  const runnable = (file) => {
    try {
      return fs.statSync(file).isFile() && (fs.accessSync(file, fs.constants.X_OK), true);
    } catch {
      return false;
    }
  };
  if (name.includes('/') || name.includes(path.sep)) return runnable(name) ? path.resolve(name) : undefined;
  for (const dir of (env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const file = path.join(dir, name);
    if (runnable(file)) return file;
  }
  return undefined;
}

// What to say when a setting names no program.
function notFound(setting, key, what) {
  return `b21: ${what} '${setting}' was not found${(setting || '').includes('/') ? '' : ' on PATH'}; ` +
    `install b21 (make install) or set "${key}" to its path.`;
}

const STARTER = { type: 'b21', request: 'launch', name: 'Debug listing', program: '${file}', stopOnEntry: true };

// The configuration a launch runs with: F5 with no launch.json (an empty
// configuration) debugs the file in the editor when it is a listing or a
// program file. Returns { config } or { error }.
function resolveLaunch(config, activeFile, activeLanguage) {
  const empty = !config.type && !config.request && !config.name;
  if (empty) {
    const fits = activeLanguage === 'b21' || /\.(asm|b21)$/i.test(activeFile || '');
    if (!fits) return { error: 'b21: open a listing (.asm) or a program file (.b21) to debug it, or add a launch configuration.' };
    return { config: { ...STARTER } };
  }
  if (config.request !== 'launch') return { error: `b21: the debugger only launches (request "${config.request}")` };
  if (typeof config.program !== 'string' || !config.program.trim()) {
    return { error: 'b21: the launch configuration needs "program": a listing or a program file.' };
  }
  return { config };
}

module.exports = { findProgram, notFound, resolveLaunch, STARTER };
