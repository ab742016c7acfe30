// Step back after a run at full speed, in Chromium: the page's run loop and
// its snapshots against the debugger's stepping engine, which runs one
// instruction at a time with its undo log. After a run in slices of odd
// sizes, each step back must give the state the stepping engine has after
// as many steps: cells, chunk, pointer, both stacks, the output written
// so far and the draws taken. On every example and on random programs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, dist } from './browser.mjs';

const root = path.resolve(dist, '../..');
const web = useBrowser();
const openPage = (t, url) => web.openPage(t, url);

// In the page: loads `bits` with `seed` and the input lines, runs up to
// `steps` instructions in slices of the given sizes (round and round), then
// compares with the stepping engine after each of the steps back listed
// (each a count of steps back from where the last one left off), and after
// stepping forward again one at a time. Gives the mismatches.
function checkInPage({ bits, seed, lines, steps, slices, backs }) {
  const m = window.b21playground.machine;
  const mismatches = [];
  if (m.load(bits, seed) !== '') return ['not loaded'];
  for (const line of lines) m.supplyLine(line);
  m.endInput();
  const compare = (what) => {
    const here = m.fingerprint();
    const there = m.reference(here.steps);
    if (JSON.stringify(here) !== JSON.stringify(there)) mismatches.push({ what, here, there });
  };
  let stop = 'none';
  for (let i = 0; m.state().steps < steps; i++) {
    stop = m.run(Math.min(slices[i % slices.length], steps - m.state().steps));
    if (stop === 'end' || stop === 'return' || stop === 'error' || stop === 'input-needed') break;
  }
  compare(`after the run (${stop})`);
  for (const back of backs) {
    for (let i = 0; i < back && m.stepBack(); i++);
    compare(`after ${back} more steps back`);
  }
  for (let i = 0; i < 5; i++) m.step();
  compare('after 5 steps forward again');
  return mismatches;
}

test('steps back after a full-speed run agree with the stepping engine on every example', async (t) => {
  const page = await openPage(t);
  for (const name of fs.readdirSync(path.join(root, 'examples')).filter((f) => f.endsWith('.asm')).sort()) {
    const base = path.join(root, 'examples', name.slice(0, -4));
    const input = fs.existsSync(base + '.in') ? fs.readFileSync(base + '.in', 'latin1') : '';
    const lines = input.split('\n');
    if (lines.at(-1) === '') lines.pop();
    const bits = fs.readFileSync(base + '.b21', 'latin1').trim();
    const mismatches = await page.evaluate(checkInPage, {
      bits, seed: 25, lines, steps: 1e9, slices: [7, 1000, 1, 33], backs: [1, 1, 2, 17, 150],
    });
    assert.deepEqual(mismatches, [], name);
  }
});

// A random program: every opcode, operands mostly among a few cells and
// label keys so that they meet, and labels enough for jumps and calls.
function randomProgram(random, length) {
  const field = (value, width) => value.toString(2).padStart(width, '0');
  const pick = (n) => Math.floor(random() * n);
  const operand = () => (random() < 0.8 ? pick(12) : pick(256));
  let bits = '';
  for (let i = 0; i < length; i++) {
    let op = pick(32);
    if (random() < 0.15) op = 13;  // LABEL
    const a = op === 13 || op === 14 || op === 26 ? pick(6) : op === 31 && random() < 0.7 ? 0 : operand();
    const b = op === 25 ? pick(6) : op === 9 ? pick(20) : operand();
    bits += field(op, 5) + field(a, 8) + field(b, 8);
  }
  return bits;
}

test('steps back after a full-speed run agree with the stepping engine on random programs', async (t) => {
  const page = await openPage(t);
  let state = 2112;
  const random = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 2147483648;
  };
  for (let n = 0; n < 60; n++) {
    const bits = randomProgram(random, 8 + Math.floor(random() * 40));
    // Long runs cross several snapshots; short ones end or fail early.
    const steps = n % 6 === 0 ? 200000 : 3000;
    const mismatches = await page.evaluate(checkInPage, {
      bits, seed: n, lines: ['12', 'hello', '', '-7'], steps, slices: [1 + n, 70001, 3], backs: [1, 1, 9, 70000 + n, 3000],
    });
    assert.deepEqual(mismatches, [], `program ${n}: ${bits}`);
  }
});
