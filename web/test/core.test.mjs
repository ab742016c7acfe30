// The WebAssembly build against the command line: every example and every
// benchmark program gives, byte for byte, the output and exit status that
// b21 gives (b21dbg with the same seed, for a program that draws random
// numbers), from the program file that the wasm assembler makes and that
// must equal b21asm's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Machine, isFinal } from '../src/machine.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const dist = path.join(root, 'web/dist');
const build = path.resolve(root, process.env.B21_BUILD || 'build');
const b21 = path.join(build, 'b21');
const b21asm = path.join(build, 'b21asm');
const b21dbg = path.join(build, 'b21dbg');

async function loadMachine() {
  const require = createRequire(import.meta.url);
  const createB21 = require(path.join(dist, 'b21.js'));
  // Node 20's fetch cannot read a file path: hand the module its bytes.
  const module = await createB21({ wasmBinary: fs.readFileSync(path.join(dist, "b21.wasm")) });
  return new Machine(module);
}

// The opcodes of a program file, read from its digits.
const opcodes = (bits) => Array.from({ length: Math.floor(bits.length / 21) }, (_, i) => parseInt(bits.substr(i * 21, 5), 2));
const RAND = 30;

function lines(text) {
  const all = text.split('\n');
  if (all[all.length - 1] === '') all.pop();
  return all;
}

// Runs the loaded program to its end with these input lines.
function runToEnd(machine, input) {
  for (const line of lines(input)) machine.supplyLine(line);
  machine.endInput();
  const chunks = [];
  let stop = 'none';
  for (let slices = 0; !isFinal(stop); slices++) {
    assert.ok(slices < 10000000, 'the run does not end');
    // Few enough instructions that the module keeps all they write.
    stop = machine.run(10000);
    assert.notEqual(stop, 'input-needed');
    const bytes = machine.takeOutput();
    assert.equal(bytes.dropped, 0);
    chunks.push(bytes);
  }
  return { output: Buffer.concat(chunks), status: machine.state().status };
}

// The benchmarks at their smallest size: the line marked "; scale" set to 1.
const scaled = (text) => text.replace(/^(SET [a-z0-9]+, )[0-9]+( +; scale)/m, '$11$2');

function programs(tmp) {
  const list = [];
  for (const name of fs.readdirSync(path.join(root, 'examples')).filter((f) => f.endsWith('.asm')).sort()) {
    const base = path.join(root, 'examples', name.slice(0, -4));
    const input = fs.existsSync(base + '.in') ? fs.readFileSync(base + '.in', 'latin1') : '';
    const expected = fs.existsSync(base + '.out') ? fs.readFileSync(base + '.out') : null;
    list.push({ name: 'examples/' + name, listing: fs.readFileSync(base + '.asm', 'latin1'), input, expected, dir: 'examples' });
  }
  const benches = fs.readdirSync(path.join(root, 'bench')).filter((f) => f.endsWith('.asm'));
  for (const name of benches.sort()) {
    const text = fs.readFileSync(path.join(root, 'bench', name), 'latin1');
    if (!/; scale/.test(text)) continue;  // a library the programs include
    list.push({ name: 'bench/' + name, listing: scaled(text), input: '', dir: 'bench', fileName: name });
  }
  for (const p of list) p.file = path.join(tmp, p.name.replace('/', '-'));
  return list;
}

test('the wasm build runs every program as b21 does', async (t) => {
  assert.ok(fs.existsSync(b21), `${b21} is missing: run make build`);
  const machine = await loadMachine();
  for (const name of fs.readdirSync(path.join(root, 'bench')).filter((f) => f.endsWith('.asm'))) {
    machine.addFile(name, fs.readFileSync(path.join(root, 'bench', name), 'latin1'));
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'b21-web-core-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  let compared = 0;
  for (const p of programs(tmp)) {
    await t.test(p.name, () => {
      fs.writeFileSync(p.file + '.asm', p.listing, 'latin1');
      execFileSync(b21asm, ['-w', '-I', path.join(root, p.dir), p.file + '.asm', '-o', p.file + '.b21']);
      const native = fs.readFileSync(p.file + '.b21', 'latin1');
      const assembled = machine.assemble(p.listing, p.fileName ?? '');
      assert.equal(assembled.diagnostics.filter((d) => d.severity === 'error').length, 0, JSON.stringify(assembled.diagnostics));
      assert.equal(assembled.bits, native, 'the wasm assembler and b21asm disagree');
      // A program that draws runs against the debugger with the same seed:
      // b21 seeds from the clock.
      const draws = opcodes(native).includes(RAND);
      assert.equal(machine.load(assembled.bits, 25), '');
      const wasm = runToEnd(machine, p.input);
      fs.writeFileSync(p.file + '.in', p.input, 'latin1');
      const run = draws
        ? spawnSync(b21dbg, ['--seed', '25', '--input', p.file + '.in', p.file + '.b21'], { maxBuffer: 1 << 28 })
        : spawnSync(b21, [p.file + '.b21'], { input: Buffer.from(p.input, 'latin1'), maxBuffer: 1 << 28 });
      if (p.expected) assert.ok(run.stdout.equals(p.expected), `b21 does not write ${p.name}'s .out`);
      assert.equal(wasm.status, run.status);
      assert.ok(wasm.output.equals(run.stdout), `output differs:\nwasm: ${wasm.output.toString('latin1').slice(0, 400)}\nb21:  ${run.stdout.toString('latin1').slice(0, 400)}`);
      compared++;
    });
  }
  assert.ok(compared >= 8, `only ${compared} programs compared`);
});

test('a long run keeps its snapshots within their budget, and still steps back exactly', async () => {
  const machine = await loadMachine();
  machine.addFile('loops.asm', fs.readFileSync(path.join(root, 'bench/loops.asm'), 'latin1'));
  const listing = fs.readFileSync(path.join(root, 'bench/dispatch.asm'), 'latin1').replace(/^(SET outer, )[0-9]+/m, '$1100');
  const { bits } = machine.assemble(listing, 'dispatch.asm');
  // Run in slices of 65,536 instructions, each starting a snapshot, to the end.
  const runTo = (steps) => {
    while (machine.state().steps < steps && !isFinal(machine.run(Math.min(65536, steps - machine.state().steps))));
    return machine.fingerprint();
  };
  assert.equal(machine.load(bits, 1), '');
  const end = runTo(Infinity);
  assert.ok(end.steps > 50e6, `${end.steps} steps`);
  const { snapshots } = machine.state();
  // 48 MB of 64 KiB snapshots at most, and thinned to half when full.
  assert.ok(snapshots <= 768 && snapshots >= 300, `${snapshots} snapshots`);
  const back = [];
  for (const count of [1, 1, 1000]) {
    for (let i = 0; i < count; i++) assert.ok(machine.stepBack());
    back.push(machine.fingerprint());
  }
  // The same steps run afresh, one call each.
  for (const at of back) {
    assert.equal(machine.load(bits, 1), '');
    assert.deepEqual(runTo(at.steps), at);
  }
});

// Each instruction carries the text of its statement; the reply holds each
// line's text once, so a long PRINTS costs its length, not its square.
test('instructions name their statement, a long PRINTS sent once', async () => {
  const machine = await loadMachine();
  const listing = '.scratch 9\nPRINTS "' + 'ab'.repeat(5000) + '"\nHALT\n';
  const raw = machine.rawAssemble(listing, '');
  assert.ok(raw.length < 100 * 20002, `the reply has ${raw.length} characters`);  // some 50 a line; its square would be 10^8
  const assembled = machine.assemble(listing, '');
  assert.equal(assembled.instructions.length, 20002);  // SET and PRINT per character, HALT's GOTO and LABEL
  assert.equal(assembled.instructions[0].text, 'PRINTS "' + 'ab'.repeat(5000) + '"');
  assert.equal(assembled.instructions[19999].text, assembled.instructions[0].text);
  assert.deepEqual([assembled.instructions[20000].text, assembled.instructions[20000].line], ['HALT', 3]);
});
