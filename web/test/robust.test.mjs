// The playground under programs and links that broke it: much output, long
// and huge listings, module faults, endless recursion, a new listing after
// an old run, shared links pasted or damaged or too large, NUL characters,
// Reset and input, breakpoints by keyboard, the phone layout, the seed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useBrowser, dist, id, setListing, stopOf, text, cell, waitForStop } from './browser.mjs';

const root = path.resolve(dist, '../..');
const build = path.resolve(root, process.env.B21_BUILD || 'build');
const web = useBrowser();
const openPage = (t, url) => web.openPage(t, url);

const COUNTING = '.scratch 250\nSET 1, 10\nLABEL 1\nPRINTNUM 0\nPRINT 1\nINCR 0, 1\nGOTO 1\n';
const noticeText = (page) => page.evaluate(() => {
  const n = document.querySelector('[data-testid="notice"]');
  return n.hidden ? null : n.textContent;
});
const machineCall = (page, what, ...args) => page.evaluate(([w, a]) => window.b21playground.machine[w](...a), [what, args]);

// A tool of the build on a listing: {out, err, status}.
function tool(name, args, input = '') {
  const r = spawnSync(path.join(build, name), args, { input, maxBuffer: 1 << 28 });
  return { out: r.stdout.toString('latin1'), err: r.stderr.toString('latin1'), status: r.status };
}

test('a program that prints without end keeps the console to its latest text, and Pause stops it', async (t) => {
  const page = await openPage(t);
  await setListing(page, COUNTING);
  await page.click(id('run'));
  await page.waitForFunction(() => !document.querySelector('[data-testid="output-dropped"]').hidden, null, { timeout: 60000 });
  await page.click(id('pause'));
  await waitForStop(page, ['none']);
  const shown = (await text(page, 'output')).length;
  const note = await text(page, 'output-dropped');
  const number = (pattern) => Number(note.match(pattern)[1].replace(/,/g, ''));
  const dropped = number(/([\d,]+) earlier bytes/);
  const kept = number(/keeps the latest ([\d,]+) characters/);
  const written = (await machineCall(page, 'state')).written;
  assert.ok(kept >= 1000);
  assert.equal(shown, kept);
  assert.equal(shown + dropped, written, 'every character written is shown or counted as dropped');
  // The text shown is the tail of the count: its last line is the last number.
  const tail = (await text(page, 'output')).split('\n');
  const last = Number(tail.at(-1) === '' ? tail.at(-2) : tail.at(-1));
  assert.ok(last >= 0 && last <= 255);
  // Output is appended to the console, not written anew: at 250
  // instructions a second, the first text node stays as more come.
  await page.click(id('reset'));
  await page.fill(id('speed'), '3');
  await page.click(id('run'));
  await page.waitForFunction(() => document.querySelector('[data-testid="output"]').childNodes.length >= 2);
  await page.$eval(id('output'), (pre) => { pre.firstChild.marked = true; });
  await page.waitForFunction(() => document.querySelector('[data-testid="output"]').childNodes.length >= 6);
  assert.equal(await page.$eval(id('output'), (pre) => pre.firstChild.marked === true), true);
  await page.click(id('pause'));
});

test('a long PRINTS and a listing of 100,000 lines assemble and run; a failure is a message', async (t) => {
  const page = await openPage(t);
  // A call into the module that fails (here made to) is said, and the page goes on.
  await page.evaluate(() => {
    const m = window.b21playground.machine;
    m.c.assemble = () => { throw new Error('bad_alloc'); };
  });
  await setListing(page, '.scratch 10\nPRINTS "x"\n');
  await page.click(id('assemble'));
  assert.match(await noticeText(page), /The machine failed \(Error: bad_alloc\)/);
  await page.waitForFunction(() => document.querySelector('[data-testid="status"]').dataset.stop !== 'fault');
  await page.click(id('run'));
  assert.equal(await waitForStop(page, ['end']), 'end');
  assert.equal(await text(page, 'output'), 'x');

  // 20,000 characters: the console shows the latest 5,000 and counts the rest.
  await setListing(page, `.scratch 250\nPRINTS "${'x'.repeat(20000)}"\n`);
  await page.click(id('run'));
  await waitForStop(page, ['end'], 300000);
  assert.equal(await text(page, 'output'), 'x'.repeat(5000));
  assert.match(await text(page, 'output-dropped'), /^… 15,000 earlier bytes/);
  assert.equal(await noticeText(page), null);

  const lines = [];
  for (let i = 0; i < 100000; i++) lines.push(i % 1000 === 999 ? 'PRINTNUM 7' : `INCR ${i % 7}, 1`);
  await setListing(page, lines.join('\n') + '\n');
  await page.click(id('run'));
  assert.equal(await waitForStop(page, ['end'], 120000), 'end');
  assert.equal(await text(page, 'steps'), '100000');
  // Cell 7 is never changed: 100 times 0.
  assert.equal(await text(page, 'output'), '0'.repeat(100));
});

test('a fault of the module is shown, and a fresh module runs the next program', async (t) => {
  const page = await openPage(t);
  // A real trap: the module reads far past its memory.
  await page.evaluate(() => {
    const m = window.b21playground.machine;
    m.c.run = () => m.m._b21_load(0x7ffffff0, 100, 1);
  });
  await page.selectOption(id('example-picker'), 'hello');
  await page.click(id('run'));
  await page.waitForFunction(() => !document.querySelector('[data-testid="notice"]').hidden);
  assert.match(await noticeText(page), /The machine failed \(RuntimeError: memory access out of bounds\)\. A fresh one/);
  await page.waitForFunction(() => document.querySelector('[data-testid="status"]').dataset.stop !== 'fault');
  assert.equal(await text(page, 'steps'), '0');
  await page.click(id('run'));
  assert.equal(await waitForStop(page, ['end']), 'end');
  assert.equal(await text(page, 'output'), fs.readFileSync(path.join(root, 'examples/hello.out'), 'utf8'));
});

test('an endless recursion ends as an exhausted memory does, and Reset gives the memory back', async (t) => {
  const page = await openPage(t);
  const heap = () => page.evaluate(() => window.b21playground.machine.heapBytes);
  const start = await heap();
  await setListing(page, 'LABEL @down\nPUSH 0\nCALL @down\n');
  for (let round = 0; round < 2; round++) {
    await page.click(id('run'));
    assert.equal(await waitForStop(page, ['error'], 60000), 'error');
    assert.equal(await text(page, 'output'), 'Memory allocation failed!\n');
    assert.match(await text(page, 'status'), /status 1\)/);
    assert.ok(await heap() < 256 << 20, `the module grew to ${await heap()} bytes`);
    // Step back from the failure: the state before the CALL that failed.
    await page.click(id('step-back'));
    assert.equal(await text(page, 'pointer'), '1');
    assert.equal(await text(page, 'output'), 'Memory allocation failed!\n');
    await page.click(id('reset'));
    await page.waitForFunction(() => document.querySelector('[data-testid="pointer"]').textContent === '0'
      && !document.querySelector('[data-testid="run"]').disabled);
    assert.equal(await heap(), start, 'Reset gives the memory back');
  }
});

test('a new listing, an assembly error or an example resets the machine panel', async (t) => {
  const page = await openPage(t);
  await setListing(page, 'SET 5, 42\nSET 6, 7\nPUSH 5\nADD 5, 6\nPRINTNUM 5\n');
  await page.click(id('assemble'));
  for (let i = 0; i < 4; i++) await page.click(id('step'));
  assert.equal(await text(page, 'pointer'), '4');
  const blank = async (why) => {
    assert.equal(await text(page, 'pointer'), '0', why);
    assert.equal(await text(page, 'steps'), '0', why);
    assert.equal(await text(page, 'current-instruction'), '', why);
    assert.equal(await page.locator(`${id('memory')} td.changed`).count(), 0, why);
    assert.equal(await page.locator(`${id('memory')} td.nonzero`).count(), 0, why);
    assert.equal(await page.locator(`${id('data-stack')} li`).count(), 0, why);
    assert.equal(await page.locator('.cm-current-line').count(), 0, why);
  };
  await setListing(page, 'SET 5, 42\nFOO\n');
  await page.click(id('assemble'));
  assert.equal(await text(page, 'status'), 'assembly failed');
  await blank('after an assembly error');

  await setListing(page, 'SET 5, 42\nSET 6, 7\nPUSH 5\n');
  await page.click(id('run'));
  await waitForStop(page, ['end']);
  await page.selectOption(id('example-picker'), 'fizzbuzz');
  await blank('after picking an example');
  assert.equal(await text(page, 'output'), '');
});

test('shared links: pasted into an open page, damaged, or too large for an address', async (t) => {
  const page = await openPage(t);
  const link = (listing) => '#listing=' + Buffer.from(listing).toString('base64url');
  // A second link pasted into the same tab replaces the listing, and stays.
  await page.evaluate((h) => { location.hash = h; }, link('.scratch 10\nPRINTS "one"\n'));
  await page.waitForFunction(() => window.b21playground.listing === '.scratch 10\nPRINTS "one"\n');
  await page.evaluate((h) => { location.hash = h; }, `#seed=9&${link('.scratch 10\nPRINTS "two"\n').slice(1)}`);
  await page.waitForFunction(() => window.b21playground.listing === '.scratch 10\nPRINTS "two"\n');
  assert.equal(await page.inputValue(id('seed')), '9');
  await page.waitForTimeout(400);
  assert.equal(await page.evaluate(() => window.b21playground.listing), '.scratch 10\nPRINTS "two"\n');
  assert.match(await page.evaluate(() => location.hash), /^#bytes=25&seed=9&listing=/);
  await page.click(id('run'));
  await waitForStop(page, ['end']);
  assert.equal(await text(page, 'output'), 'two');

  // Standard base64 (with + and / and padding) reads as well.
  const standard = 'SET 0, 62 ; >>>?\n';
  assert.match(Buffer.from(standard).toString('base64'), /[+/=]/);
  await page.evaluate((h) => { location.hash = h; }, `#listing=${Buffer.from(standard).toString('base64')}`);
  await page.waitForFunction((s) => window.b21playground.listing === s, standard);

  const good = Buffer.from('PRINTS "héllo, world"\n');
  const code = good.toString('base64url');
  const damaged = [
    [`#listing=${code.slice(0, 5)}*${code.slice(6)}`, /holds '\*', which base64 does not use/],
    [`#listing=${code}==`, /wrong padding/],
    [`#listing=${code.slice(0, 9)}`, /cut short: its listing ends in the middle/],
    [`#bytes=${good.length}&listing=${code.slice(0, 12)}`, /cut short: it holds 9 of the listing's 23 bytes/],
    [`#listing=${code.slice(0, 14)}`, /not UTF-8 text/],
  ];
  for (const [hash, why] of damaged) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.waitForFunction(() => !document.querySelector('[data-testid="notice"]').hidden, null, { timeout: 5000 })
      .catch(() => assert.fail(`no notice for ${hash}`));
    assert.match(await noticeText(page), why, hash);
    assert.equal(await page.evaluate(() => window.b21playground.listing), standard, 'the editor keeps its listing');
    await page.evaluate(() => { document.querySelector('[data-testid="notice"]').hidden = true; });
  }
  // A link pasted just as the page writes the address of the listing it
  // holds: the page's write comes between the paste and its event, and the
  // pasted link still counts.
  await setListing(page, 'PRINTS "own"\n');
  await page.waitForFunction(() => /^#bytes=13&/.test(location.hash));
  await page.evaluate((h) => {
    const own = location.hash;
    location.hash = h;
    history.replaceState(null, '', own);
  }, `#listing=${Buffer.from('PRINTS "three"\n').toString('base64url')}`);
  await page.waitForFunction(() => window.b21playground.listing === 'PRINTS "three"\n', null, { timeout: 5000 })
    .catch(() => assert.fail('the pasted link was taken for the page\'s own'));
  // A page opened with a damaged link says so too.
  const opened = await openPage(t, web.server.url + damaged[0][0]);
  assert.match(await noticeText(opened), /could not be opened: the link's listing holds '\*'/);

  // Too large for an address: said, with the download at hand, and no stale link left.
  const huge = `; ${'y'.repeat(1200000)}\nPRINTS "big"\n`;
  await setListing(page, huge);
  await page.waitForFunction(() => !document.querySelector('[data-testid="notice"]').hidden);
  assert.match(await noticeText(page), /This listing \(1\.2 MB\) is too large for a link/);
  assert.equal(await page.evaluate(() => location.hash), '');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(id('notice-download'))]);
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), huge);
});

test('a NUL character in the listing is reported as b21asm reports it', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'b21-web-nul-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const listing = 'SET 0, 65\nPRINT 0\0PRINT 0\nPRINT 0\n';
  fs.writeFileSync(path.join(tmp, 'p.asm'), listing);
  const native = tool('b21asm', [path.join(tmp, 'p.asm'), '-o', path.join(tmp, 'p.b21')]);
  assert.notEqual(native.status, 0);
  const page = await openPage(t);
  await setListing(page, listing);
  await page.click(id('assemble'));
  const shown = await page.$$eval(`${id('diagnostics')} li`, (lis) => lis.map((li) => li.textContent));
  const expected = native.err.trimEnd().split('\n').filter((l) => l.startsWith(path.join(tmp, 'p.asm')))
    .map((l) => l.slice(path.join(tmp, 'p.asm').length + 1));
  assert.ok(expected.length > 0, native.err);
  assert.deepEqual(shown.map((s) => s.split('\n')[0]), expected);
  assert.equal(await page.isDisabled(id('download-b21')), true);
});

test('Reset and input, Reset while running, sample input, F9 breakpoints, the example shown', async (t) => {
  const page = await openPage(t);
  // The listing loaded at first is hello, and the list says so.
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  assert.equal(await page.inputValue(id('example-picker')), 'hello');

  // Reset while a read waits: ready, and a line typed then is read when Run is pressed.
  await page.selectOption(id('example-picker'), 'echo');
  await page.click(id('run'));
  await waitForStop(page, ['input-needed']);
  await page.click(id('reset'));
  assert.equal(await stopOf(page), 'none');
  assert.doesNotMatch(await text(page, 'status'), /paused/);
  assert.equal(await page.$eval(id('input'), (i) => i.classList.contains('waiting')), false);
  await page.fill(id('input'), 'Ada');
  await page.press(id('input'), 'Enter');
  assert.match(await text(page, 'status'), /ready \(1 line typed ahead\)/);
  await page.click(id('run'));
  assert.equal(await waitForStop(page, ['end']), 'end');
  assert.equal(await text(page, 'output'), 'Name? Hello, Ada!\n');

  // Reset stops a run that never ends.
  await setListing(page, 'LABEL @forever\nINCR 0, 1\nGOTO @forever\n');
  await page.click(id('run'));
  await page.waitForFunction(() => Number(document.querySelector('[data-testid="steps"]').textContent) > 0);
  assert.equal(await page.isEnabled(id('reset')), true);
  await page.click(id('reset'));
  await page.waitForFunction(() => document.querySelector('[data-testid="status"]').dataset.stop === 'none');
  assert.equal(await text(page, 'steps'), '0');

  // An example's sample input, a line to a line, typed by a button.
  await page.selectOption(id('example-picker'), 'reverse');
  const input = fs.readFileSync(path.join(root, 'examples/reverse.in'), 'utf8');
  assert.deepEqual(await page.$$eval(`${id('sample-lines')} div`, (ds) => ds.map((d) => d.textContent)), input.replace(/\n$/, '').split('\n'));
  await page.click(id('sample-input'));
  await page.click(id('run'));
  await waitForStop(page, ['end']);
  assert.equal(await text(page, 'output'), fs.readFileSync(path.join(root, 'examples/reverse.out'), 'utf8'));

  // F9 sets and clears a breakpoint on the cursor's line.
  await setListing(page, 'SET 0, 0\nLABEL @loop\nINCR 0, 1\nPRINTNUM 0\nGOTO @loop\n');
  await page.click('.cm-line >> nth=3');
  await page.keyboard.press('F9');
  assert.deepEqual(await page.evaluate(() => window.b21playground.breakpoints), [4]);
  await page.click(id('run'));
  assert.equal(await waitForStop(page, ['breakpoint']), 'breakpoint');
  assert.equal(await text(page, 'pointer'), '3');
  await page.click('.cm-line >> nth=3');
  await page.keyboard.press('F9');
  assert.deepEqual(await page.evaluate(() => window.b21playground.breakpoints), []);
  await page.click(id('reset'));
});

test('on a phone-size screen the page is as wide as the screen, with the editor, the output and the memory', async (t) => {
  const page = await web.browser.context.newPage();
  t.after(() => page.close());
  await page.setViewportSize({ width: 375, height: 667 });
  await page.goto(web.server.url);
  await page.waitForSelector('body[data-ready="true"]');
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 375);
  for (const name of ['source', 'output', 'memory', 'run']) {
    const box = await page.locator(id(name)).boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 375, `${name} is within the screen: ${JSON.stringify(box)}`);
  }
  const editor = await page.locator(id('source')).boundingBox();
  assert.ok(editor.y + 40 < 667, 'the editor starts on the first screen');
  await page.locator(id('output')).scrollIntoViewIfNeeded();
  assert.ok(await page.locator(id('output')).isVisible());
});

test('a seed set on the page gives the draws b21dbg --seed gives, and the link keeps it', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'b21-web-seed-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const listing = 'SET 9, 32\nSET 1, 255\nSET 2, 10\nLABEL @again\nSET 0, 0\nRAND 0, 1\nPRINTNUM 0\nPRINT 9\nDECR 2, 1\nJUMP 2, @done\nGOTO @again\nLABEL @done\n';
  fs.writeFileSync(path.join(tmp, 'dice.asm'), listing);
  const page = await openPage(t);
  await setListing(page, listing);
  for (const seed of [1, 42, 4000000000]) {
    await page.fill(id('seed'), String(seed));
    await page.dispatchEvent(id('seed'), 'change');
    await page.click(id('run'));
    await waitForStop(page, ['end']);
    const native = tool('b21dbg', ['--seed', String(seed), path.join(tmp, 'dice.asm')]);
    assert.equal(native.status, 0, native.err);
    assert.equal(await text(page, 'output'), native.out, `seed ${seed}`);
  }
  await page.waitForFunction(() => location.hash.includes('seed=4000000000&'));
  const again = await openPage(t, page.url());
  assert.equal(await again.inputValue(id('seed')), '4000000000');
  await again.click(id('run'));
  await waitForStop(again, ['end']);
  assert.equal(await text(again, 'output'), await text(page, 'output'));
});
