// The playground in Chromium: examples run to their expected output, input
// typed into the page, stepping and stepping back, breakpoints, pausing an
// endless loop, the heat map, and the listing kept in the address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useBrowser, dist, id, setListing, stopOf, text, cell, waitForStop } from './browser.mjs';

const root = path.resolve(dist, '../..');
const web = useBrowser();
const openPage = (t, url) => web.openPage(t, url);

// Runs the assembled listing with the lines of `input` typed into the
// input line beforehand, then the input ended; gives the output console's text.
async function runWithInput(page, input) {
  const lines = input === null ? [] : input.split('\n');
  if (lines.at(-1) === '') lines.pop();
  for (const line of lines) {
    await page.fill(id('input'), line);
    await page.press(id('input'), 'Enter');
  }
  await page.click(id('end-input'));
  await page.click(id('run'));
  await waitForStop(page, ['end', 'return', 'error', 'input-needed']);
  return text(page, 'output');
}

test('every example runs in the page to its expected output', async (t) => {
  const page = await openPage(t);
  const names = fs.readdirSync(path.join(root, 'examples')).filter((f) => f.endsWith('.asm')).map((f) => f.slice(0, -4)).sort();
  const options = await page.$$eval(`${id('example-picker')} option`, (os) => os.map((o) => o.value).filter(Boolean));
  assert.deepEqual(options, names);
  for (const name of names) {
    await t.test(name, async () => {
      const base = path.join(root, 'examples', name);
      const read = (ext) => (fs.existsSync(base + ext) ? fs.readFileSync(base + ext, 'utf8') : null);
      await page.selectOption(id('example-picker'), name);
      assert.equal(await page.evaluate(() => window.b21playground.listing), read('.asm'));
      // One that draws random numbers has its output for its seed, as under b21dbg --seed.
      await page.fill(id('seed'), (read('.seed') ?? '').trim());
      await page.click(id('assemble'));
      assert.equal(await page.locator(`${id('diagnostics')} li.error`).count(), 0);
      const output = await runWithInput(page, read('.in'));
      assert.equal(await stopOf(page), 'end');
      assert.equal(output, read('.out'));
    });
  }
});

test('an assembly error is shown with its line and column, and clicking it moves the cursor there', async (t) => {
  const page = await openPage(t);
  await setListing(page, 'SET 5, 1\n  FOO 3\nPRINTNUM 5\n');
  await page.click(id('assemble'));
  const error = page.locator(`${id('diagnostics')} li.error`);
  assert.equal(await error.count(), 1);
  assert.match(await error.textContent(), /^2:3: error: unknown mnemonic 'FOO'/);
  await error.click();
  assert.deepEqual(await page.evaluate(() => window.b21playground.cursor), { line: 2, column: 3 });
  assert.equal(await page.isDisabled(id('step-back')), true);
  assert.equal(await page.isDisabled(id('download-b21')), true);
  // Mnemonics are highlighted as such, in any case; an unknown word is not.
  const colour = (word) => page.evaluate((w) => {
    const span = [...document.querySelectorAll('.cm-line span')].find((s) => s.textContent === w);
    return span ? getComputedStyle(span).color : null;
  }, word);
  await setListing(page, 'printnum 5\nFOO 3\nSETCHUNK 5\n');
  assert.equal(await colour('printnum'), 'rgb(29, 78, 216)');
  assert.equal(await colour('SETCHUNK'), 'rgb(29, 78, 216)');
  assert.notEqual(await colour('FOO'), 'rgb(29, 78, 216)');
});

test('steps change the pointer and the cells, and step back restores them', async (t) => {
  const page = await openPage(t);
  await setListing(page, 'SET 5, 42\nSET 6, 7\nADD 5, 6\nPRINTNUM 5\n');
  await page.click(id('assemble'));
  assert.equal(await text(page, 'pointer'), '0');
  for (let i = 0; i < 3; i++) await page.click(id('step'));
  assert.equal(await text(page, 'pointer'), '3');
  assert.equal(await cell(page, 5).textContent(), '49');
  assert.equal(await cell(page, 6).textContent(), '7');
  assert.deepEqual(await page.$$eval(`${id('memory')} td.changed`, (tds) => tds.map((td) => td.dataset.cell)), ['5']);
  assert.equal(await text(page, 'output'), '');
  // The current line is the fourth.
  assert.equal(await page.textContent('.cm-current-line'), 'PRINTNUM 5');

  await page.click(id('step-back'));
  assert.equal(await text(page, 'pointer'), '2');
  assert.equal(await cell(page, 5).textContent(), '42');
  assert.equal(await cell(page, 6).textContent(), '7');
  await page.click(id('step-back'));
  await page.click(id('step-back'));
  assert.equal(await text(page, 'pointer'), '0');
  assert.equal(await cell(page, 5).textContent(), '0');
  assert.equal(await cell(page, 6).textContent(), '0');
  assert.equal(await page.isDisabled(id('step-back')), true);

  // Run from here to the end: the same result as the steps gave.
  await page.click(id('run'));
  assert.equal(await waitForStop(page, ['end']), 'end');
  assert.equal(await text(page, 'output'), '49');
  await page.click(id('reset'));
  assert.equal(await text(page, 'pointer'), '0');
  assert.equal(await cell(page, 5).textContent(), '0');
  assert.equal(await text(page, 'output'), '');
});

test('a run that fails or warns ends as b21 ends it, with its messages', async (t) => {
  const build = path.resolve(root, process.env.B21_BUILD || 'build');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'b21-web-page-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const page = await openPage(t);
  const cases = [
    { listing: 'SET 0, 7\nSET 1, 0\nPRINTNUM 0\nDIV 0, 1\nPRINTNUM 0\n', stop: 'error' },
    { listing: 'POP 0\nPRINTNUM 0\n', stop: 'end' },
    { listing: 'SET 0, 65\nPRINT 0\nRETURN\nPRINT 0\n', stop: 'return' },
  ];
  for (const c of cases) {
    fs.writeFileSync(path.join(tmp, 'p.asm'), c.listing);
    execFileSync(path.join(build, 'b21asm'), [path.join(tmp, 'p.asm'), '-o', path.join(tmp, 'p.b21')]);
    const native = spawnSync(path.join(build, 'b21'), [path.join(tmp, 'p.b21')], { input: '' });
    await setListing(page, c.listing);
    await page.click(id('run'));
    assert.equal(await waitForStop(page, ['end', 'return', 'error']), c.stop);
    assert.equal(await text(page, 'output'), native.stdout.toString());
    assert.match(await text(page, 'status'), new RegExp(`status ${native.status}\\)`));
  }
});

test('a program that reads a line gets the text typed into the input, after its prompt is shown', async (t) => {
  const page = await openPage(t);
  await page.selectOption(id('example-picker'), 'echo');
  await page.click(id('run'));
  assert.equal(await waitForStop(page, ['input-needed']), 'input-needed');
  assert.equal(await text(page, 'output'), 'Name? ');
  await page.fill(id('input'), 'Grace Hopper');
  await page.press(id('input'), 'Enter');
  assert.equal(await waitForStop(page, ['end']), 'end');
  assert.equal(await text(page, 'output'), 'Name? Hello, Grace Hopper!\n');
});

test('a read met by Step waits for its line, then runs as that one step', async (t) => {
  const page = await openPage(t);
  await page.selectOption(id('example-picker'), 'echo');
  await page.click(id('assemble'));
  for (let i = 0; i < 100 && (await stopOf(page)) !== 'input-needed'; i++) await page.click(id('step'));
  assert.equal(await stopOf(page), 'input-needed');
  assert.equal(await text(page, 'output'), 'Name? ');
  const pointer = Number(await text(page, 'pointer'));
  await page.fill(id('input'), 'Ada');
  await page.press(id('input'), 'Enter');
  await page.waitForFunction((p) => document.querySelector('[data-testid="pointer"]').textContent === String(p + 1), pointer);
  assert.equal(await stopOf(page), 'none');
  assert.equal(await cell(page, 100).textContent(), String('A'.charCodeAt(0)));
  await page.click(id('run'));
  await waitForStop(page, ['end']);
  assert.equal(await text(page, 'output'), 'Name? Hello, Ada!\n');
});

test('the stacks show their entries, the call stack with label names, and Step over runs a whole call', async (t) => {
  const page = await openPage(t);
  await setListing(page, [
    'SET 1, 9', 'PUSH 1', 'CALL @twice', 'PRINTNUM 1', 'HALT',
    'LABEL @twice', 'INCR 1, 1', 'CALL @inner', 'RETURN',
    'LABEL @inner', 'PUSH 1', 'RETURN', ''].join('\n'));
  await page.click(id('assemble'));
  for (let i = 0; i < 2; i++) await page.click(id('step'));
  assert.deepEqual(await page.$$eval(`${id('data-stack')} li`, (lis) => lis.map((li) => li.textContent)), ['9']);
  await page.click(id('step'));  // CALL @twice
  await page.click(id('step'));  // LABEL @twice
  await page.click(id('step'));  // INCR
  await page.click(id('step'));  // CALL @inner
  const calls = await page.$$eval(`${id('call-stack')} li`, (lis) => lis.map((li) => li.textContent));
  assert.equal(calls.length, 2);
  assert.match(calls[0], /^@inner\b/);
  assert.match(calls[1], /^@twice\b/);
  // Back at the top, Step over the first CALL: the data stack gets 10 on top of 9.
  await page.click(id('reset'));
  await page.click(id('step'));
  await page.click(id('step'));
  await page.click(id('step-over'));
  await page.waitForFunction(() => document.querySelector('[data-testid="pointer"]').textContent === '3');
  assert.deepEqual(await page.$$eval(`${id('data-stack')} li`, (lis) => lis.map((li) => li.textContent)), ['10', '9']);
  assert.equal(await page.$$eval(`${id('call-stack')} li`, (lis) => lis.length), 0);
});

test('a breakpoint set in the gutter stops the run on its line', async (t) => {
  const page = await openPage(t);
  await setListing(page, 'SET 0, 0\nLABEL @loop\nINCR 0, 1\nPRINTNUM 0\nGOTO @loop\n');
  // Click the breakpoint gutter beside line 4.
  const line = page.locator('.cm-line').nth(3);
  const box = await line.boundingBox();
  const gutter = await page.locator('.cm-breakpoint-gutter').boundingBox();
  await page.mouse.click(gutter.x + gutter.width / 2, box.y + box.height / 2);
  assert.deepEqual(await page.evaluate(() => window.b21playground.breakpoints), [4]);
  await page.click(id('run'));
  assert.equal(await waitForStop(page, ['breakpoint']), 'breakpoint');
  assert.equal(await text(page, 'pointer'), '3');
  assert.equal(await cell(page, 0).textContent(), '1');
  assert.equal(await text(page, 'output'), '');
  await page.click(id('run'));
  assert.equal(await waitForStop(page, ['breakpoint']), 'breakpoint');
  assert.equal(await cell(page, 0).textContent(), '2');
  assert.equal(await text(page, 'output'), '1');
  // Another listing starts with no breakpoints.
  await page.selectOption(id('example-picker'), 'hello');
  assert.deepEqual(await page.evaluate(() => window.b21playground.breakpoints), []);
});

test('a breakpoint with a condition stops on the pass where it holds; one that cannot be read says why', async (t) => {
  const page = await openPage(t);
  await setListing(page, '.cell n 0\n.const LAST 3\nSET n, 0\nLABEL @loop\nINCR n, 1\nPRINTNUM n\nGOTO @loop\n');
  await page.click(id('assemble'));
  // The condition is typed where the page asks for it.
  const answers = [];
  page.on('dialog', (dialog) => dialog.accept(answers.shift()));
  const gutterBeside = async (n) => {
    const box = await page.locator('.cm-line').nth(n - 1).boundingBox();
    const gutter = await page.locator('.cm-breakpoint-gutter').boundingBox();
    return [gutter.x + gutter.width / 2, box.y + box.height / 2];
  };
  // Right-click: a breakpoint with a condition, on a line without one yet.
  answers.push('n == #LAST');
  const [x, y] = await gutterBeside(6);
  await page.mouse.click(x, y, { button: 'right' });
  assert.deepEqual(await page.evaluate(() => window.b21playground.breakpoints), [6]);
  assert.deepEqual(await page.evaluate(() => window.b21playground.conditions), { 6: 'n == #LAST' });
  assert.equal(await page.locator('.breakpoint-marker.conditional').count(), 1);
  assert.match(await page.locator('.breakpoint-marker.conditional').getAttribute('title'), /n == #LAST/);
  await page.click(id('run'));
  assert.equal(await waitForStop(page, ['breakpoint']), 'breakpoint');
  assert.equal(await cell(page, 0).textContent(), '3');
  assert.equal(await text(page, 'output'), '12');
  // A condition that cannot be read: the reason is shown, the breakpoint keeps its own.
  answers.push('n = #4');
  await page.keyboard.down('Shift');
  await page.mouse.click(x, y);
  await page.keyboard.up('Shift');
  assert.match(await text(page, 'status'), /line 6: condition 'n = #4': column 3: '=' is no comparison; did you mean '=='\?/);
  assert.deepEqual(await page.evaluate(() => window.b21playground.conditions), { 6: 'n == #LAST' });
  answers.push('nothing < #4');
  await page.mouse.click(x, y, { button: 'right' });
  assert.match(await text(page, 'status'), /no cell named 'nothing'/);
  // Another condition, on the next pass where it holds; then none: every pass.
  answers.push('n >= #5');
  await page.mouse.click(x, y, { button: 'right' });
  await page.click(id('run'));
  assert.equal(await waitForStop(page, ['breakpoint']), 'breakpoint');
  assert.equal(await cell(page, 0).textContent(), '5');
  answers.push('');
  await page.mouse.click(x, y, { button: 'right' });
  assert.deepEqual(await page.evaluate(() => window.b21playground.conditions), {});
  assert.equal(await page.locator('.breakpoint-marker.conditional').count(), 0);
  await page.click(id('run'));
  assert.equal(await waitForStop(page, ['breakpoint']), 'breakpoint');
  assert.equal(await cell(page, 0).textContent(), '6');
});

test('an endless loop runs without freezing the page, and Pause stops it', async (t) => {
  const page = await openPage(t);
  await setListing(page, 'LABEL @forever\nINCR 0, 1\nGOTO @forever\n');
  await page.click(id('run'));
  await page.waitForFunction(() => Number(document.querySelector('[data-testid="steps"]').textContent) > 100000, null, { timeout: 30000 });
  // The page still answers while the machine runs.
  assert.equal(await stopOf(page), 'running');
  assert.equal(await page.isEnabled(id('pause')), true);
  await page.click(id('pause'));
  await waitForStop(page, ['none'], 5000);
  const steps = await text(page, 'steps');
  await page.waitForTimeout(300);
  assert.equal(await text(page, 'steps'), steps);
  assert.equal(await page.isEnabled(id('run')), true);

  // At 10 instructions a second, the next line is marked as it goes.
  await page.click(id('reset'));
  await page.fill(id('speed'), '1');
  assert.equal(await text(page, 'speed-value'), '10/s');
  const started = Date.now();
  await page.click(id('run'));
  await page.waitForFunction(() => Number(document.querySelector('[data-testid="steps"]').textContent) >= 3);
  assert.equal(await page.locator('.cm-current-line').count(), 1);
  await page.waitForTimeout(500);
  const slow = Number(await text(page, 'steps'));
  assert.ok(slow <= 10 * (Date.now() - started) / 1000 + 10, `${slow} steps at 10 a second`);
  await page.click(id('pause'));
});

test('the heat map shows every cell of memory, a row per chunk', async (t) => {
  const page = await openPage(t);
  await setListing(page, 'SET 0, 200\nSET 1, 3\nSET 2, 255\nSETCHUNK 1\nSET 255, 77\nSET 40, 1\n');
  await page.click(id('run'));
  await waitForStop(page, ['end']);
  assert.equal(await text(page, 'chunk'), '3');
  const pixels = await page.evaluate(() => {
    const context = document.querySelector('[data-testid="heatmap"]').getContext('2d');
    const at = (x, y) => Array.from(context.getImageData(x, y, 1, 1).data);
    return { cell0: at(0, 0), cell1: at(1, 0), zero: at(3, 0), chunk3cell255: at(255, 3), chunk3cell40: at(40, 3), chunk3cell41: at(41, 3), far: at(100, 200) };
  });
  const black = [0, 0, 0, 255];
  assert.deepEqual(pixels.zero, black);
  assert.deepEqual(pixels.far, black);
  assert.deepEqual(pixels.chunk3cell41, black);
  for (const name of ['cell0', 'cell1', 'chunk3cell255', 'chunk3cell40']) assert.notDeepEqual(pixels[name], black, name);
  // Brighter for larger values: 200 against 3.
  const sum = (p) => p[0] + p[1] + p[2];
  assert.ok(sum(pixels.cell0) > sum(pixels.cell1));
  // The chunk view shows chunk 3.
  assert.equal(await cell(page, 255).textContent(), '77');
});

test('the downloads give the assembled program file and the listing', async (t) => {
  const page = await openPage(t);
  await page.selectOption(id('example-picker'), 'fizzbuzz');
  assert.equal(await page.isDisabled(id('download-b21')), true);
  await page.click(id('assemble'));
  const saved = async (button) => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(id(button))]);
    return { name: download.suggestedFilename(), text: fs.readFileSync(await download.path(), 'utf8') };
  };
  const program = await saved('download-b21');
  assert.match(program.name, /\.b21$/);
  assert.equal(program.text, fs.readFileSync(path.join(root, 'examples/fizzbuzz.b21'), 'utf8'));
  const listing = await saved('download-listing');
  assert.match(listing.name, /\.asm$/);
  assert.equal(listing.text, fs.readFileSync(path.join(root, 'examples/fizzbuzz.asm'), 'utf8'));
});

test('controls wait for the module, and the listing is kept in the address and in local storage', async (t) => {
  const page = await web.browser.context.newPage();
  t.after(() => page.close());
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/b21.wasm', async (route) => { await held; await route.continue(); });
  await page.goto(web.server.url);
  await page.waitForSelector('.cm-content');
  for (const name of ['assemble', 'run', 'step', 'step-back', 'reset']) assert.equal(await page.isDisabled(id(name)), true, name);
  release();
  await page.waitForSelector('body[data-ready="true"]');
  assert.equal(await page.isEnabled(id('run')), true);

  const listing = '; shared\n.scratch 10\nPRINTS "é ok\\n"\n';
  await setListing(page, listing);
  await page.waitForFunction(() => location.hash.startsWith('#bytes=') && location.hash.includes('&listing='));
  const url = page.url();
  const other = await openPage(t, url);
  assert.equal(await other.evaluate(() => window.b21playground.listing), listing);
  await other.click(id('run'));
  await waitForStop(other, ['end']);
  assert.equal(await text(other, 'output'), 'é ok\n');
  // Without a link, the last listing comes back from local storage.
  const again = await openPage(t, web.server.url);
  assert.equal(await again.evaluate(() => window.b21playground.listing), listing);
});
