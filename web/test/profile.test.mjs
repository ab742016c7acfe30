// The Profile panel in Chromium: counts beside the lines, heat behind them,
// and the checks' marks with their explanations, on small listings whose
// counts are known by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, id, setListing } from './browser.mjs';

const web = useBrowser();

// What the editor shows after Profile: {counts: {line: text}, heat: [class per line], marks: {line: title}, summary, findings}.
async function profile(page, listing) {
  await setListing(page, listing);
  await page.click(id('profile'));
  await page.waitForFunction(() => document.querySelector('[data-testid="profile-summary"]').textContent !== '');
  return page.evaluate(() => {
    const byLine = (selector, value) => Object.fromEntries([...document.querySelectorAll(selector)].map((e) => [e.dataset.line, value(e)]));
    return {
      counts: byLine('.cm-count-gutter [data-line]', (e) => e.textContent),
      marks: byLine('.cm-check-gutter [data-line]', (e) => e.title),
      heat: [...document.querySelectorAll('.cm-content .cm-line')].map((l) => (l.className.match(/cm-heat-(\d)/) || [null, null])[1]),
      summary: document.querySelector('[data-testid="profile-summary"]').textContent,
      findings: [...document.querySelectorAll('[data-testid="findings"] li')].map((li) => li.dataset.check),
    };
  });
}

const LOOP = [
  'SET 0, 3          ; a counter',
  'LABEL @loop',
  '  DECR 0, 1',
  '  SET 1, 0',
  '  ADD 1, 0',
  '  NOT 1',
  '  JUMP 1, @loop   ; back while the counter is not 0',
  '; nothing here',
  'PRINTNUM 7, 0     ; cell 7: nothing wrote it',
  'GOTO @never',
  'PRINTNUM 0, 0',
  'LABEL @never',
].join('\n');

test('counts, heat and a check mark, as counted by hand', async (t) => {
  const page = await web.openPage(t);
  const shown = await profile(page, LOOP);
  // The body runs three times (3, 2, 1 left); what is around it once; the
  // line jumped over never, nor the LABEL (a jump goes on after it); a
  // comment has no count.
  assert.deepEqual(shown.counts, { 1: '1', 2: '1', 3: '3', 4: '3', 5: '3', 6: '3', 7: '3', 9: '1', 10: '1', 11: '#####', 12: '#####' });
  assert.equal(shown.heat[7], null);                // the comment line
  assert.equal(shown.heat[10], '0');                // never ran
  assert.ok(Number(shown.heat[2]) > Number(shown.heat[0]), shown.heat.join());  // the body is hotter
  assert.deepEqual(Object.keys(shown.marks), ['9']);
  assert.match(shown.marks[9], /^uninitialised: .*cell 7/);
  assert.deepEqual(shown.findings, ['uninitialised']);
  assert.match(shown.summary, /^19 steps; it ended\. The checks found 1 thing to look at:$/);
  // An edit makes them stale: they go.
  await page.click('.cm-content');
  await page.keyboard.press('End');
  await page.keyboard.type(' ');
  assert.equal(await page.locator('.cm-count-gutter [data-line]').count(), 0);
  assert.equal(await page.locator('.cm-check-gutter [data-line]').count(), 0);
});

test('a loop that never ends is stopped and marked; a clean listing has no mark', async (t) => {
  const page = await web.openPage(t);
  const endless = await profile(page, 'SET 0, 1\nLABEL @spin\n  SET 1, 0\n  JUMP 1, @spin\n');
  assert.match(endless.summary, /it was stopped: it repeats itself forever/);
  assert.deepEqual(endless.findings, ['endless-loop']);
  const clean = await profile(page, 'SET 0, 2\nPRINTNUM 0, 0\n');
  assert.deepEqual(clean.counts, { 1: '1', 2: '1' });
  assert.deepEqual(clean.marks, {});
  assert.match(clean.summary, /The checks found nothing wrong\.$/);
});

test('a listing that does not assemble shows nothing', async (t) => {
  const page = await web.openPage(t);
  await profile(page, 'SET 0, 2\nPRINTNUM 0, 0\n');
  await setListing(page, 'NOSUCH 1\n');
  await page.click(id('profile'));
  await page.waitForFunction(() => document.querySelector('[data-testid="profile-summary"]').textContent === '');
  assert.equal(await page.locator('.cm-count-gutter [data-line]').count(), 0);
});
