// The Tests panel: an exercise file (one of the project's, a file, or a
// link: ?exercise=URL) read as b21test reads it, and its visible tests run
// on the listing in the editor, each verdict with what a failure shows.
// It runs on a machine of its own, so the page's run is left as it was.

const SLICE = 100000;  // instructions between two looks at the output

// The lines a test's input gives, as b21test splits them.
function inputLines(input) {
  const lines = input.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

const decoder = new TextDecoder();
const shown = (bytes) => decoder.decode(bytes);

// Runs one test on the loaded program: {passed, report}.
async function runTest(m, program, test) {
  const message = m.load(program.bits, test.seed);
  if (message) return { passed: false, report: message };
  for (const line of inputLines(test.input)) m.supplyLine(line);
  m.endInput();
  const kept = [];
  let written = 0;
  let stop = 'none';
  let steps = 0;
  let limit = null;
  while (true) {
    const count = Math.min(SLICE, test.steps - steps);
    stop = m.run(count);
    const bytes = m.takeOutput();
    written += bytes.length + bytes.dropped;
    if (written <= test.outputLimit + 1) kept.push(bytes);
    steps = m.state().steps;
    if (stop !== 'none') break;
    if (written > test.outputLimit) { limit = 'the output limit'; break; }
    if (steps >= test.steps) { limit = 'the step limit'; break; }
    await new Promise((resolve) => setTimeout(resolve, 0));  // the page goes on answering
  }
  if (!limit && written > test.outputLimit) limit = 'the output limit';
  const all = new Uint8Array(kept.reduce((n, b) => n + b.length, 0));
  kept.reduce((at, b) => { all.set(b, at); return at + b.length; }, 0);
  const output = all.subarray(0, Math.min(all.length, test.outputLimit));
  const status = stop === 'error' ? 1 : 0;
  const report = [];
  let passed = true;
  const check = m.check(test.match, test.expected, output);
  if (!check.passed) {
    passed = false;
    if (test.match === 'regex') {
      report.push(`the output does not match the regular expression ${test.expected}`, `output: ${shown(output)}`);
    } else {
      report.push(`the output differs from the expected one${test.match === 'trimmed' ? ' (trailing blanks aside)' : ''} at byte ${check.firstDifference}`,
        check.diff.replace(/\n$/, ''));
    }
  }
  if (limit) {
    passed = false;
    const at = program.instructions[m.state().pointer];
    report.push(`stopped at ${limit}${at ? ` at line ${at.line}` : ''} after ${steps} steps`);
  } else if (status !== test.status) {
    passed = false;
    report.push(`ended with status ${status}, expected status ${test.status}`);
  }
  const memory = m.memory();
  for (const [key, index, name, value] of test.cells) {
    const named = index >= 0 ? index : (program.cells.find(([n]) => n === name) || [])[1];
    if (named === undefined) {
      passed = false;
      report.push(`cell '${name}' is not named in the listing (no .cell ${name})`);
    } else if (memory[named] !== value) {
      passed = false;
      report.push(`cell ${key} holds ${memory[named]}, expected ${value}`);
    }
  }
  if (test.maxSteps >= 0 && steps > test.maxSteps) {
    passed = false;
    report.push(`took ${steps} steps, at most ${test.maxSteps} allowed`);
  }
  if (!passed) report.unshift(`input:\n${inputLines(test.input).map((l) => `  | ${l}`).join('\n') || '  (none)'}`);
  return { passed, report: report.join('\n') };
}

// A <select>'s options, one for each named item.
export function addOptions(select, items) {
  for (const { name } of items) {
    const option = document.createElement('option');
    option.value = name;
    option.textContent = name;
    select.append(option);
  }
}

export function setUpTests({ $, exercises, newMachine, listing }) {
  // A fault of the panel's machine is said in the panel, and a fresh
  // machine is made for the next try.
  const guard = (work) => (...args) => Promise.resolve().then(() => work(...args)).catch((error) => {
    machine = null;
    $('tests-summary').textContent = `the tests could not run: ${error.message || error}`;
    $('tests-summary').dataset.state = 'error';
    $('run-tests').disabled = exercise === null;
  });
  let exercise = null;
  let machine = null;
  const picker = $('exercise-picker');
  addOptions(picker, exercises);

  async function use(text, fileName) {
    machine = machine || await newMachine();
    const read = machine.exercise(text, fileName);
    $('test-results').replaceChildren();
    if (read.errors) {
      exercise = null;
      $('tests-summary').textContent = read.errors.join('');
      $('tests-summary').dataset.state = 'error';
    } else {
      exercise = read;
      const hidden = read.tests.filter((t) => t.hidden).length;
      $('tests-summary').textContent = `${read.name}: ${read.tests.length - hidden} tests to run` +
        (hidden ? ` (${hidden} hidden, graded by b21test only)` : '');
      $('tests-summary').dataset.state = 'loaded';
    }
    $('run-tests').disabled = exercise === null;
  }

  picker.addEventListener('change', guard(async () => {
    const e = exercises.find((x) => x.name === picker.value);
    if (e) await use(e.toml, `${e.name}/exercise.toml`);
  }));
  $('exercise-file').addEventListener('change', guard(async (event) => {
    const file = event.target.files[0];
    if (file) {
      picker.value = '';
      await use(await file.text(), file.name);
    }
  }));
  $('run-tests').addEventListener('click', guard(async () => {
    if (!exercise) return;
    $('run-tests').disabled = true;
    const results = $('test-results');
    results.replaceChildren();
    machine = machine || await newMachine();
    const program = machine.assemble(listing());
    let score = 0, most = 0;
    for (const test of exercise.tests.filter((t) => !t.hidden)) {
      most += test.points;
      const verdict = program.bits === ''
        ? { passed: false, report: program.diagnostics.map((d) => d.text).join('') || 'the listing does not assemble' }
        : await runTest(machine, program, test);
      if (verdict.passed) score += test.points;
      const item = document.createElement('li');
      item.dataset.verdict = verdict.passed ? 'pass' : 'fail';
      item.dataset.testid = 'test-result';
      const head = document.createElement('div');
      head.textContent = `${verdict.passed ? 'PASS' : 'FAIL'} ${test.name} (${verdict.passed ? test.points : 0}/${test.points})`;
      item.append(head);
      if (!verdict.passed) {
        const pre = document.createElement('pre');
        for (const line of verdict.report.split('\n')) {
          const span = document.createElement('span');
          span.textContent = `${line}\n`;
          if (/^[-+](?![-+]{2} )/.test(line)) span.className = line[0] === '-' ? 'removed' : 'added';
          pre.append(span);
        }
        item.append(pre);
      }
      results.append(item);
    }
    $('tests-summary').textContent = `${exercise.name}: ${score}/${most} points on the visible tests`;
    $('run-tests').disabled = false;
  }));

  // ?exercise=URL: an exercise file from a link.
  const url = new URLSearchParams(location.search).get('exercise');
  if (url) {
    fetch(url).then((r) => (r.ok ? r.text() : Promise.reject(new Error(`${r.status} ${r.statusText}`))))
      .then((text) => use(text, url.split('/').pop() || 'exercise.toml'))
      .catch((error) => { $('tests-summary').textContent = `the exercise at ${url} could not be read: ${error.message}`; });
  }
}
