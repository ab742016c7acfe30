// The playground's benchmark (make web-bench, after make web): the page in
// headless Chromium, driven as a user would, with a 10 ms timer in the page
// whose longest gap stands for how long the page went without answering.
// Prints instructions per second at full speed on the dispatch loop
// (bench/dispatch.asm), the longest gap while it runs, the same for a loop
// that prints all the time, and the time to assemble and run a listing of
// 100,000 lines. Wall times: they vary with the machine and its load.
import fs from 'node:fs';
import path from 'node:path';
import { serve, launch, dist, id } from '../test/browser.mjs';

const root = path.resolve(dist, '../..');
const server = await serve();
const browser = await launch();

// Runs the page's listing from the start, for `seconds` or to its end;
// gives {steps, ms, gap (the timer's longest gap, ms), stop}.
async function timedRun(page, seconds = Infinity) {
  await page.evaluate(() => {
    const gap = { last: performance.now(), max: 0 };
    window.benchGap = gap;
    clearInterval(window.benchTimer);
    window.benchTimer = setInterval(() => {
      const now = performance.now();
      gap.max = Math.max(gap.max, now - gap.last);
      gap.last = now;
    }, 10);
  });
  const started = await page.evaluate(() => {
    document.querySelector('[data-testid="run"]').click();
    window.benchGap.max = 0;
    return performance.now();
  });
  const done = (ms) => page.waitForFunction((limit) => {
    const stop = document.querySelector('[data-testid="status"]').dataset.stop;
    return ['end', 'return', 'error'].includes(stop) || performance.now() > limit;
  }, ms, { timeout: 0, polling: 100 });
  await done(Number.isFinite(seconds) ? started + seconds * 1000 : Infinity);
  return page.evaluate(([t0]) => {
    const ms = performance.now() - t0;
    if (document.querySelector('[data-testid="status"]').dataset.stop === 'running') document.querySelector('[data-testid="pause"]').click();
    clearInterval(window.benchTimer);
    return {
      steps: window.b21playground.machine.state().steps,
      ms,
      gap: window.benchGap.max,
      stop: document.querySelector('[data-testid="status"]').dataset.stop,
    };
  }, [started]);
}

const millions = (r) => (r.steps / r.ms / 1000).toFixed(0);
try {
  const page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e));
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  await page.evaluate(() => localStorage.clear());

  // The dispatch loop, at its full size, with its library.
  const library = fs.readFileSync(path.join(root, 'bench/loops.asm'), 'latin1');
  await page.evaluate((text) => window.b21playground.machine.addFile('loops.asm', text), library);
  await page.evaluate((text) => { window.b21playground.listing = text; }, fs.readFileSync(path.join(root, 'bench/dispatch.asm'), 'latin1'));
  await page.click(id('assemble'));
  const dispatch = await timedRun(page);
  if (dispatch.stop !== 'end') throw new Error(`the dispatch loop stopped with ${dispatch.stop}`);
  console.log(`full speed, bench/dispatch.asm: ${millions(dispatch)} million instructions/s `
    + `(${dispatch.steps} in ${(dispatch.ms / 1000).toFixed(2)} s); longest timer gap ${dispatch.gap.toFixed(0)} ms`);

  // A loop that prints a number and a line feed every four instructions, for 5 s.
  await page.evaluate(() => { window.b21playground.listing = '.scratch 250\nSET 1, 10\nLABEL 1\nPRINTNUM 0\nPRINT 1\nINCR 0, 1\nGOTO 1\n'; });
  await page.click(id('assemble'));
  const printing = await timedRun(page, 5);
  console.log(`full speed, printing all the time: ${millions(printing)} million instructions/s; longest timer gap ${printing.gap.toFixed(0)} ms`);

  // 100,000 lines: assembled, loaded and run by one click of Run.
  const lines = [];
  for (let i = 0; i < 100000; i++) lines.push(i % 1000 === 999 ? 'PRINTNUM 7' : `INCR ${i % 7}, 1`);
  await page.evaluate((text) => { window.b21playground.listing = text; }, lines.join('\n') + '\n');
  const big = await timedRun(page);
  if (big.stop !== 'end') throw new Error(`the 100,000-line listing stopped with ${big.stop}`);
  console.log(`a listing of 100,000 lines: assembled and run in ${(big.ms / 1000).toFixed(2)} s; longest timer gap ${big.gap.toFixed(0)} ms`);
} finally {
  await browser.close();
  await server.close();
}
