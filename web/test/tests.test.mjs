// The Tests panel in Chromium: each exercise of the project run on its
// solution and on its wrong solution, with the same verdicts on the visible
// tests as b21test gives; an exercise file with an error, a file picked by
// the reader, and a link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useBrowser, dist, id, setListing } from './browser.mjs';

const root = path.resolve(dist, '../..');
const b21test = path.join(process.env.B21_BUILD || path.join(root, 'build'), 'b21test');
const web = useBrowser();

// Runs the visible tests of the exercise picked on the listing: {name: 'pass' | 'fail'}.
async function verdicts(page, listing) {
  await setListing(page, listing);
  await page.click(id('run-tests'));
  await page.waitForFunction(() => !document.querySelector('[data-testid="run-tests"]').disabled);
  return Object.fromEntries(await page.$$eval(`${id('test-results')} li`, (items) =>
    items.map((li) => [li.firstChild.textContent.replace(/^(PASS|FAIL) (.*) \(.*\)$/, '$2'), li.dataset.verdict])));
}

// b21test's verdicts on the same listing, for the tests it shows (-v).
function gradersVerdicts(exercise, listing) {
  const run = spawnSync(b21test, ['-v', exercise, listing], { encoding: 'utf8' });
  assert.ok(run.status === 0 || run.status === 1, run.stderr);
  return Object.fromEntries([...run.stdout.matchAll(/^ {2}(PASS|FAIL) (.*) \(.*\)$/gm)].map((m) => [m[2], m[1].toLowerCase()]));
}

test('each exercise gives the page the verdicts b21test gives, on its solution and its wrong one', async (t) => {
  const page = await web.openPage(t);
  const names = fs.readdirSync(path.join(root, 'exercises')).sort();
  const options = await page.$$eval(`${id('exercise-picker')} option`, (os) => os.map((o) => o.value).filter(Boolean));
  assert.deepEqual(options, names);
  for (const name of names) {
    await t.test(name, async () => {
      const dir = path.join(root, 'exercises', name);
      await page.selectOption(id('exercise-picker'), name);
      await page.waitForFunction(() => !document.querySelector('[data-testid="run-tests"]').disabled);
      for (const solution of ['solution.asm', 'wrong.asm']) {
        const listing = fs.readFileSync(path.join(dir, solution), 'utf8');
        const shown = await verdicts(page, listing);
        const graded = gradersVerdicts(path.join(dir, 'exercise.toml'), path.join(dir, solution));
        const hidden = Object.keys(graded).filter((n) => !(n in shown));
        for (const n of hidden) delete graded[n];
        assert.deepEqual(shown, graded, `${name}/${solution}`);
        const values = Object.values(shown);
        assert.ok(solution === 'solution.asm' ? values.every((v) => v === 'pass') : values.includes('fail'));
      }
    });
  }
});

test('a failure shows its input and its diff; a hidden test is not run', async (t) => {
  const page = await web.openPage(t);
  await page.selectOption(id('exercise-picker'), '1-sum');
  await page.waitForFunction(() => !document.querySelector('[data-testid="run-tests"]').disabled);
  assert.match(await page.textContent(id('tests-summary')), /5 tests to run \(1 hidden/);
  await verdicts(page, '.cell a 0\nINPUTNUM a\nPRINTNUM a\n');
  const first = page.locator(`${id('test-results')} li`).first();
  assert.equal(await first.getAttribute('data-verdict'), 'fail');
  const report = await first.locator('pre').textContent();
  assert.match(report, /input:\n {2}\| 2\n {2}\| 3\n/);
  assert.match(report, /at byte 0/);
  assert.equal(await first.locator('pre .removed').first().textContent(), '-5\n');
  assert.equal(await first.locator('pre .added').first().textContent(), '+2\n');
  assert.ok(!(await page.textContent(id('test-results'))).includes('hidden pair'));
});

test('an exercise file picked by the reader, with an error, says where; a link loads one', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'b21-tests-panel-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const bad = path.join(dir, 'bad.toml');
  fs.writeFileSync(bad, 'name = "x"\n[[test]]\nname = "a"\nouptut = "1"\n');
  const page = await web.openPage(t);
  await page.setInputFiles(id('exercise-file'), bad);
  await page.waitForFunction(() => document.querySelector('[data-testid="tests-summary"]').dataset.state === 'error');
  assert.equal(await page.textContent(id('tests-summary')), "bad.toml:4:1: error: unknown key 'ouptut' in a test\n");
  assert.equal(await page.isDisabled(id('run-tests')), true);

  // A link names the exercise file's address; here, a data address.
  const link = `data:text/plain,${encodeURIComponent('name = "linked"\n[[test]]\nname = "prints 7"\noutput = "7"\n')}`;
  const linked = await web.openPage(t, `${web.server.url}?exercise=${encodeURIComponent(link)}`);
  await linked.waitForFunction(() => !document.querySelector('[data-testid="run-tests"]').disabled);
  assert.deepEqual(await verdicts(linked, 'SET 0, 7\nPRINTNUM 0\n'), { 'prints 7': 'pass' });
});
