// The listing editor: CodeMirror with the listing language highlighted, a
// gutter of breakpoints and the line of the next instruction marked.
import { EditorState, StateEffect, StateField, RangeSet, Compartment } from '@codemirror/state';
import { EditorView, Decoration, GutterMarker, gutter, keymap, lineNumbers, drawSelection } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { StreamLanguage, HighlightStyle, syntaxHighlighting, bracketMatching } from '@codemirror/language';
import { tags } from '@lezer/highlight';

// The listing language's highlighting, for the words the assembler knows
// (given by the module, from the machine's opcode list).
export function listingLanguage(words) {
  const set = (list) => new Set(list.map((w) => w.toLowerCase()));
  const mnemonics = set(words.mnemonics);
  const pseudo = set(words.pseudoInstructions);
  const control = set(words.controlWords);
  const directives = set(words.directives);
  return StreamLanguage.define({
    name: 'b21',
    startState: () => ({ afterCompare: false }),
    token(stream, state) {
      if (stream.eatSpace()) return null;
      const afterCompare = state.afterCompare;
      state.afterCompare = false;
      if (stream.match(/^(==|!=|<=|>=|<<|>>|<|>)/)) {
        state.afterCompare = true;
        return 'operator';
      }
      if (stream.peek() === '#' && afterCompare) {
        stream.next();
        return 'operator';
      }
      if (stream.peek() === ';' || stream.peek() === '#') {
        stream.skipToEnd();
        return 'comment';
      }
      if (stream.match(/^"(?:[^"\\]|\\.)*"?/)) return 'string';
      if (stream.match(/^'(?:\\x[0-9A-Fa-f]{2}|\\.|[^\\'])'/)) return 'character';
      if (stream.match(/^@@?[A-Za-z_]\w*/)) return 'labelName';
      if (stream.match(/^(0[xX][0-9A-Fa-f]+|0[bB][01]+|[0-9]+)\b/)) return 'number';
      const directive = stream.match(/^\.[A-Za-z_]\w*/);
      if (directive) return directives.has(directive[0].toLowerCase()) ? 'meta' : null;
      const word = stream.match(/^[A-Za-z_]\w*/);
      if (word) {
        const w = word[0].toLowerCase();
        if (mnemonics.has(w)) return 'keyword';
        if (pseudo.has(w)) return 'macroName';
        if (control.has(w)) return 'controlKeyword';
        return 'variableName';
      }
      stream.next();
      return 'operator';
    },
    tokenTable: { character: tags.character, macroName: tags.macroName },
  });
}

const highlight = HighlightStyle.define([
  { tag: tags.keyword, color: '#1d4ed8', fontWeight: 'bold' },
  { tag: tags.macroName, color: '#7c3aed', fontWeight: 'bold' },
  { tag: tags.controlKeyword, color: '#be185d', fontWeight: 'bold' },
  { tag: tags.meta, color: '#0f766e' },
  { tag: tags.comment, color: '#6b7280', fontStyle: 'italic' },
  { tag: tags.string, color: '#15803d' },
  { tag: tags.character, color: '#15803d' },
  { tag: tags.labelName, color: '#b45309' },
  { tag: tags.number, color: '#9333ea' },
  { tag: tags.operator, color: '#374151' },
]);

// Breakpoints: a set of markers on lines, moved along as the text changes;
// a breakpoint with a condition (in the listing language's syntax, `n == #3`)
// stops the run only where it holds, and its marker says so.
const toggleBreakpoint = StateEffect.define();
const clearBreakpoints = StateEffect.define();
const setCondition = StateEffect.define();  // {at, condition}: '' for none
class BreakpointMarker extends GutterMarker {
  constructor(condition) {
    super();
    this.condition = condition;
  }
  eq(other) { return other.condition === this.condition; }
  toDOM() {
    const span = document.createElement('span');
    span.className = this.condition ? 'breakpoint-marker conditional' : 'breakpoint-marker';
    span.textContent = this.condition ? '◆' : '●';
    span.title = this.condition ? `stops where ${this.condition} holds` : 'a breakpoint (Shift+click or right-click: a condition)';
    return span;
  }
}
const breakpointMarker = new BreakpointMarker('');
const breakpoints = StateField.define({
  create: () => RangeSet.empty,
  update(set, tr) {
    set = set.map(tr.changes);
    for (const e of tr.effects) {
      if (e.is(clearBreakpoints)) set = RangeSet.empty;
      if (e.is(setCondition)) {
        const { at, condition } = e.value;
        set = set.update({ filter: (from) => from !== at, add: [new BreakpointMarker(condition).range(at)] });
      }
      if (!e.is(toggleBreakpoint)) continue;
      let on = false;
      set.between(e.value, e.value, () => { on = true; });
      set = on
        ? set.update({ filter: (from) => from !== e.value })
        : set.update({ add: [breakpointMarker.range(e.value)] });
    }
    return set;
  },
});

// The line of the next instruction.
const setCurrentLine = StateEffect.define();
const currentLineDecoration = Decoration.line({ class: 'cm-current-line' });
const currentLine = StateField.define({
  create: () => Decoration.none,
  update(deco, tr) {
    deco = deco.map(tr.changes);
    for (const e of tr.effects) {
      if (e.is(setCurrentLine)) deco = e.value === null ? Decoration.none : Decoration.set([currentLineDecoration.range(e.value)]);
    }
    return deco;
  },
  provide: (f) => EditorView.decorations.from(f),
});

export class ListingEditor {
  // onChange() after each edit; onBreakpoints() when the breakpoints change;
  // onEditCondition(line, condition) when a condition is asked for (a
  // Shift+click or a right-click in the gutter).
  constructor(parent, text, { onChange, onBreakpoints, onAssemble, onEditCondition }) {
    this.language = new Compartment();
    const breakpointGutter = gutter({
      class: 'cm-breakpoint-gutter',
      markers: (v) => v.state.field(breakpoints),
      initialSpacer: () => breakpointMarker,
      domEventHandlers: {
        mousedown: (view, line, event) => {
          if (event.button !== 0) return true;
          if (event.shiftKey) onEditCondition(view.state.doc.lineAt(line.from).number, this.conditionAt(line.from));
          else view.dispatch({ effects: toggleBreakpoint.of(line.from) });
          return true;
        },
        contextmenu: (view, line, event) => {
          event.preventDefault();
          onEditCondition(view.state.doc.lineAt(line.from).number, this.conditionAt(line.from));
          return true;
        },
      },
    });
    this.view = new EditorView({
      parent,
      state: EditorState.create({
        doc: text,
        extensions: [
          breakpoints,
          breakpointGutter,
          lineNumbers(),
          currentLine,
          history(),
          drawSelection(),
          bracketMatching(),
          this.language.of([]),
          syntaxHighlighting(highlight),
          keymap.of([
            { key: 'Mod-Enter', run: () => { onAssemble(); return true; } },
            // F9, as in most debuggers: a breakpoint on the cursor's line, or none.
            { key: 'F9', run: (view) => { view.dispatch({ effects: toggleBreakpoint.of(view.state.doc.lineAt(view.state.selection.main.head).from) }); return true; } },
            indentWithTab, ...defaultKeymap, ...historyKeymap]),
          EditorView.updateListener.of((update) => {
            if (update.docChanged) onChange();
            if (update.docChanged || update.transactions.some((t) => t.effects.some((e) => e.is(toggleBreakpoint) || e.is(clearBreakpoints) || e.is(setCondition)))) onBreakpoints();
          }),
        ],
      }),
    });
  }

  setLanguage(language) { this.view.dispatch({ effects: this.language.reconfigure(language) }); }
  get text() { return this.view.state.doc.toString(); }
  set text(text) {
    this.view.dispatch({
      changes: { from: 0, to: this.view.state.doc.length, insert: text },
      effects: [setCurrentLine.of(null), clearBreakpoints.of(null)],
    });
  }

  // 1-based numbers of the lines that carry a breakpoint.
  breakpointLines() {
    const lines = [];
    const doc = this.view.state.doc;
    for (const cursor = this.view.state.field(breakpoints).iter(); cursor.value; cursor.next()) lines.push(doc.lineAt(cursor.from).number);
    return lines;
  }
  toggleBreakpoint(lineNumber) {
    this.view.dispatch({ effects: toggleBreakpoint.of(this.view.state.doc.line(lineNumber).from) });
  }
  // The condition of the breakpoint at a position ('' for none or no breakpoint).
  conditionAt(position) {
    let condition = '';
    this.view.state.field(breakpoints).between(position, position, (from, to, marker) => { condition = marker.condition; });
    return condition;
  }
  // {line: condition} for the breakpoints that have one.
  conditions() {
    const out = {};
    const doc = this.view.state.doc;
    for (const cursor = this.view.state.field(breakpoints).iter(); cursor.value; cursor.next()) {
      if (cursor.value.condition) out[doc.lineAt(cursor.from).number] = cursor.value.condition;
    }
    return out;
  }
  // A breakpoint on the line, with this condition ('' for none).
  setCondition(lineNumber, condition) {
    this.view.dispatch({ effects: setCondition.of({ at: this.view.state.doc.line(lineNumber).from, condition: condition.trim() }) });
  }

  // Marks a 1-based line as the next to run, or none, and keeps it in view.
  showCurrentLine(lineNumber) {
    const doc = this.view.state.doc;
    if (!lineNumber || lineNumber > doc.lines) {
      if (this.view.state.field(currentLine).size > 0) this.view.dispatch({ effects: setCurrentLine.of(null) });
      return;
    }
    const line = doc.line(lineNumber);
    this.view.dispatch({ effects: [setCurrentLine.of(line.from), EditorView.scrollIntoView(line.from, { y: 'nearest' })] });
  }

  // The cursor's 1-based line and column.
  get cursor() {
    const at = this.view.state.selection.main.head;
    const line = this.view.state.doc.lineAt(at);
    return { line: line.number, column: at - line.from + 1 };
  }

  // Puts the cursor at a 1-based line and column.
  moveCursor(lineNumber, column) {
    const doc = this.view.state.doc;
    const line = doc.line(Math.min(Math.max(lineNumber, 1), doc.lines));
    const at = Math.min(line.from + Math.max(column - 1, 0), line.to);
    this.view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
    this.view.focus();
  }
}
