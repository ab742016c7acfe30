// The Profile panel: the program run from its start on a machine of its
// own (the page's run is left as it was) with the lines typed so far,
// watched by the same profile and checks as b21dbg --profile --check. The
// editor then shows how often each line ran, as a count beside it and as
// heat behind it, and a mark on each line a check points at, with its
// explanation. An edit makes them stale, and they go.
import { StateEffect, StateField, RangeSet } from '@codemirror/state';
import { EditorView, Decoration, GutterMarker, gutter } from '@codemirror/view';

// Instructions a profile run watches at most: watched one at a time, a
// million take about a quarter of a second, which the page waits out.
export const PROFILE_STEPS = 1000000;
export const HEAT_LEVELS = 5;

const setShown = StateEffect.define();  // {counts: Map, heat: Map, marks: Map} by 1-based line, or null

const shown = StateField.define({
  create: () => null,
  update(value, tr) {
    for (const e of tr.effects) if (e.is(setShown)) return e.value;
    return tr.docChanged ? null : value;
  },
});

class CountMarker extends GutterMarker {
  constructor(count, line) { super(); this.count = count; this.line = line; }
  eq(other) { return other.count === this.count && other.line === this.line; }
  toDOM() {
    const span = document.createElement('span');
    span.dataset.line = this.line;
    span.className = this.count === 0 ? 'profile-count never' : 'profile-count';
    // as gcov marks a line that never ran
    span.textContent = this.count === 0 ? '#####' : String(this.count);
    return span;
  }
}

class CheckMarker extends GutterMarker {
  constructor(findings, line) { super(); this.findings = findings; this.line = line; }
  eq(other) { return other.findings === this.findings && other.line === this.line; }
  toDOM() {
    const span = document.createElement('span');
    span.dataset.line = this.line;
    span.className = 'check-marker';
    span.textContent = '⚠';
    span.title = this.findings.map((f) => `${f.check}: ${f.message}\n${f.hint}`).join('\n\n');
    return span;
  }
}

function markers(view, byLine, make) {
  const value = view.state.field(shown);
  if (!value) return RangeSet.empty;
  const doc = view.state.doc;
  const ranges = [];
  for (const [line, what] of [...value[byLine]].sort((a, b) => a[0] - b[0])) {
    if (line >= 1 && line <= doc.lines) ranges.push(make(what, line).range(doc.line(line).from));
  }
  return RangeSet.of(ranges);
}

const heatDecorations = [...Array(HEAT_LEVELS + 1).keys()].map((level) => Decoration.line({ class: `cm-heat-${level}` }));

const extensions = [
  shown,
  gutter({ class: 'cm-check-gutter', markers: (v) => markers(v, 'marks', (f, line) => new CheckMarker(f, line)) }),
  gutter({ class: 'cm-count-gutter', markers: (v) => markers(v, 'counts', (n, line) => new CountMarker(n, line)) }),
  EditorView.decorations.compute([shown], (state) => {
    const value = state.field(shown);
    if (!value) return Decoration.none;
    const ranges = [];
    for (const [line, level] of [...value.heat].sort((a, b) => a[0] - b[0])) {
      if (line >= 1 && line <= state.doc.lines) ranges.push(heatDecorations[level].range(state.doc.line(line).from));
    }
    return Decoration.set(ranges);
  }),
];

// A line's heat: 0 for a line that never ran, else 1 to HEAT_LEVELS by the
// share of the steps it took, on a logarithmic scale (a loop's body and the
// line run once both stay visible).
export function heatOf(steps, most) {
  if (steps <= 0 || most <= 0) return 0;
  const share = Math.log1p(steps) / Math.log1p(most);
  return Math.max(1, Math.min(HEAT_LEVELS, Math.ceil(share * HEAT_LEVELS)));
}

// Wires the panel: $ finds an element by its data-testid; machine() is the
// page's machine (null until it is ready); ensureAssembled() assembles and
// loads the listing when it changed (false on an error); editor is the
// listing editor; guard(work) reports a fault of the module instead of
// throwing it.
export function setUpProfile({ $, machine, ensureAssembled, editor, guard }) {
  editor.view.dispatch({ effects: StateEffect.appendConfig.of(extensions) });
  const summary = $('profile-summary');
  const list = $('findings');

  function clear() {
    editor.view.dispatch({ effects: setShown.of(null) });
    summary.textContent = '';
    list.replaceChildren();
  }

  function show(result) {
    const counts = new Map();
    const steps = new Map();
    for (const l of result.lines) {
      if (l.file !== '') continue;  // an included file's lines are not in the editor
      counts.set(l.line, l.count);
      steps.set(l.line, l.steps);
    }
    const most = Math.max(0, ...steps.values());
    const heat = new Map([...steps].map(([line, s]) => [line, heatOf(s, most)]));
    const marks = new Map();
    for (const f of result.findings) {
      if (f.file !== '' || f.line <= 0) continue;
      if (!marks.has(f.line)) marks.set(f.line, []);
      marks.get(f.line).push(f);
    }
    editor.view.dispatch({ effects: setShown.of({ counts, heat, marks }) });
    const ended = { end: 'it ended', return: 'it ended by RETURN', error: 'it stopped on an error',
      'step-limit': `it was stopped after ${PROFILE_STEPS.toLocaleString('en')} steps`,
      'endless-loop': 'it was stopped: it repeats itself forever' }[result.stop] ?? `it stopped (${result.stop})`;
    const found = result.findings.length;
    summary.textContent = `${result.steps.toLocaleString('en')} steps; ${ended}. ` +
      (found === 0 ? 'The checks found nothing wrong.' : `The checks found ${found} thing${found === 1 ? '' : 's'} to look at:`);
    list.replaceChildren(...result.findings.map((f) => {
      const li = document.createElement('li');
      li.dataset.check = f.check;
      const head = document.createElement('div');
      const where = f.line > 0 ? `${f.file === '' ? 'line' : f.file + ':'}${f.file === '' ? ' ' : ''}${f.line}` : `instruction ${f.instruction}`;
      head.textContent = `${where}: ${f.check}: ${f.message}`;
      const hint = document.createElement('div');
      hint.className = 'hint';
      hint.textContent = f.hint;
      li.append(head, hint);
      if (f.file === '' && f.line > 0) li.addEventListener('click', () => editor.moveCursor(f.line, 1));
      return li;
    }));
  }

  $('profile').addEventListener('click', guard(() => {
    const m = machine();
    if (!m || !ensureAssembled()) { clear(); return; }
    const result = m.profile(PROFILE_STEPS);
    if (!result) { clear(); return; }
    if (result.error) {
      clear();
      summary.textContent = `the profile could not be made: ${result.error}`;
      return;
    }
    show(result);
  }));
  return { clear };
}
