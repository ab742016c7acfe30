// The machine as the page sees it: a thin wrapper around the WebAssembly
// build of the interpreter's own core (see glue.cpp). Nothing here runs an
// instruction; it only passes calls and decodes the answers.
//
// Texts go into the module through its heap (malloc), as UTF-8 bytes and a
// length: any size, any character (NUL too). A fault of the module (a trap,
// an exception it did not catch) leaves it unusable: `failed` says so, and
// the page makes a fresh one.

export class Machine {
  constructor(module) {
    this.m = module;
    this.failed = null;
    const fn = (name, ret, args) => module.cwrap(name, ret, args);
    this.c = {
      words: fn('b21_words', 'string', []),
      addFile: fn('b21_add_file', null, ['number', 'number', 'number', 'number']),
      assemble: fn('b21_assemble', 'string', ['number', 'number', 'number', 'number']),
      load: fn('b21_load', 'string', ['number', 'number', 'number']),
      reset: fn('b21_reset', null, []),
      supplyLine: fn('b21_supply_line', null, ['number', 'number']),
      endInput: fn('b21_end_input', null, []),
      step: fn('b21_step', 'string', []),
      run: fn('b21_run', 'string', ['number', 'number']),
      stepBack: fn('b21_step_back', 'number', []),
      setBreakpoint: fn('b21_set_breakpoint', null, ['number', 'number']),
      setCondition: fn('b21_set_condition', 'string', ['number', 'number', 'number']),
      memory: fn('b21_memory', 'number', []),
      outputData: fn('b21_output_data', 'number', []),
      outputSize: fn('b21_output_size', 'number', []),
      outputClear: fn('b21_output_clear', null, []),
      outputDropped: fn('b21_output_dropped', 'number', []),
      state: fn('b21_state', 'string', []),
      fingerprint: fn('b21_fingerprint', 'string', []),
      reference: fn('b21_reference', 'string', ['number']),
      exercise: fn('b21_exercise', 'string', ['number', 'number', 'number', 'number']),
      check: fn('b21_check', 'string', ['number', 'number', 'number', 'number', 'number']),
      profile: fn('b21_profile', 'string', ['number']),
    };
  }

  // Calls into the module; a fault is kept in `failed` and thrown on.
  call(work) {
    if (this.failed) throw this.failed;
    try {
      return work();
    } catch (error) {
      this.failed = error instanceof Error ? error : new Error(`the module failed (${String(error)})`);
      throw this.failed;
    }
  }

  // Calls `work` with each text as (pointer, length) in the module's heap.
  withTexts(texts, work) {
    return this.call(() => {
      const encoder = new TextEncoder();
      const held = texts.map((t) => {
        const bytes = encoder.encode(t);
        const at = this.m._malloc(bytes.length + 1);
        if (at === 0) throw new Error('the module has no memory left for the text');
        this.m.HEAPU8.set(bytes, at);
        this.m.HEAPU8[at + bytes.length] = 0;
        return [at, bytes.length];
      });
      try {
        return work(...held.flat());
      } finally {
        for (const [at] of held) this.m._free(at);
      }
    });
  }

  // {mnemonics, directives, pseudoInstructions, controlWords}
  words() { return JSON.parse(this.call(() => this.c.words())); }
  addFile(path, text) { this.withTexts([path, text], (p, pl, t, tl) => this.c.addFile(p, pl, t, tl)); }
  // The assembler's reply as it comes, JSON.
  rawAssemble(source, fileName = '') {
    return this.withTexts([source, fileName], (s, sl, f, fl) => this.c.assemble(s, sl, f, fl));
  }
  // {bits, diagnostics, instructions, labels, cells}; bits is '' on an error.
  assemble(source, fileName = '') {
    const result = JSON.parse(this.rawAssemble(source, fileName));
    // Instructions name their line's text by number, shared by all of them.
    for (const at of result.instructions) at.text = result.texts[at.text];
    return result;
  }
  // '' when loaded, else the interpreter's message.
  load(bits, seed) { return this.withTexts([bits], (b, bl) => this.c.load(b, bl, seed >>> 0)); }
  reset() { this.call(() => this.c.reset()); }
  supplyLine(line) { this.withTexts([line], (l, ll) => this.c.supplyLine(l, ll)); }
  endInput() { this.call(() => this.c.endInput()); }
  // Each gives the reason the machine stopped: none, end, return, error,
  // breakpoint, input-needed or returned (Step over's call is done).
  step() { return this.call(() => this.c.step()); }
  run(count, callDepth = -1) { return this.call(() => this.c.run(count === Infinity ? 1e15 : count, callDepth)); }
  stepBack() { return this.call(() => this.c.stepBack()) !== 0; }
  setBreakpoint(index, on) { this.call(() => this.c.setBreakpoint(index, on ? 1 : 0)); }
  // The condition of the breakpoint on an instruction ('' for none): '' when
  // set, else why it cannot be read.
  setCondition(index, condition) { return this.withTexts([condition], (c, cl) => this.c.setCondition(index, c, cl)); }
  state() { return JSON.parse(this.call(() => this.c.state())); }
  // The whole state in short, for comparing runs; and the same as the
  // stepping engine has it after `steps` instructions.
  fingerprint() { return JSON.parse(this.call(() => this.c.fingerprint())); }
  reference(steps) { return JSON.parse(this.call(() => this.c.reference(steps))); }
  // The program run from its start on a machine of its own, with the lines
  // typed so far, watched by the profile and the checks for at most `steps`
  // instructions: {steps, stop, counts, lines: [{file, line, count, steps}],
  // findings: [{check, instruction, file, line, step, message, hint}]}.
  profile(steps) { return JSON.parse(this.call(() => this.c.profile(steps))); }
  // An exercise file as b21test reads it: {name, tests} or {errors}.
  exercise(text, fileName) {
    return JSON.parse(this.withTexts([text, fileName], (t, tl, f, fl) => this.c.exercise(t, tl, f, fl)));
  }
  // An output against a test's expectation, as b21test compares them:
  // {passed, firstDifference, diff}. The output comes as bytes.
  check(match, expected, output) {
    const code = { none: 0, exact: 1, trimmed: 2, regex: 3 }[match];
    return JSON.parse(this.call(() => {
      const want = new TextEncoder().encode(expected);
      const at = this.m._malloc(want.length + output.length + 1);
      if (at === 0) throw new Error('the module has no memory left for the output');
      try {
        this.m.HEAPU8.set(want, at);
        this.m.HEAPU8.set(output, at + want.length);
        return this.c.check(code, at, want.length, at + want.length, output.length);
      } finally {
        this.m._free(at);
      }
    }));
  }
  // All 65,536 cells; a view into the module's heap, valid until it grows.
  memory() { return this.call(() => this.m.HEAPU8.subarray(this.c.memory(), this.c.memory() + 65536)); }
  // The module's memory in bytes.
  get heapBytes() { return this.m.HEAPU8.length; }
  // The bytes written since the last call; when the program wrote more
  // than the module keeps, the latest of them, with the count of those let
  // go before them in `dropped`.
  takeOutput() {
    return this.call(() => {
      const size = this.c.outputSize();
      const at = this.c.outputData();
      const bytes = this.m.HEAPU8.slice(at, at + size);
      bytes.dropped = this.c.outputDropped();
      this.c.outputClear();
      return bytes;
    });
  }
}

// Is this stop the end of the run?
export const isFinal = (stop) => stop === 'end' || stop === 'return' || stop === 'error';
