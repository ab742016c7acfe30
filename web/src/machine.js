// The machine as the page sees it: a thin wrapper around the WebAssembly
// build of the interpreter's own core (see glue.cpp). Nothing here runs an
// instruction; it only passes calls and decodes the answers.

export class Machine {
  constructor(module) {
    this.m = module;
    const fn = (name, ret, args) => module.cwrap(name, ret, args);
    this.c = {
      words: fn('b21_words', 'string', []),
      addFile: fn('b21_add_file', null, ['string', 'string']),
      assemble: fn('b21_assemble', 'string', ['string', 'string']),
      load: fn('b21_load', 'string', ['string', 'number']),
      reset: fn('b21_reset', null, []),
      supplyLine: fn('b21_supply_line', null, ['string']),
      endInput: fn('b21_end_input', null, []),
      step: fn('b21_step', 'string', []),
      run: fn('b21_run', 'string', ['number', 'number']),
      stepBack: fn('b21_step_back', 'number', []),
      setBreakpoint: fn('b21_set_breakpoint', null, ['number', 'number']),
      memory: fn('b21_memory', 'number', []),
      outputData: fn('b21_output_data', 'number', []),
      outputSize: fn('b21_output_size', 'number', []),
      outputClear: fn('b21_output_clear', null, []),
      state: fn('b21_state', 'string', []),
    };
  }

  // {mnemonics, directives, pseudoInstructions, controlWords}
  words() { return JSON.parse(this.c.words()); }
  addFile(path, text) { this.c.addFile(path, text); }
  // {bits, diagnostics, instructions, labels, cells}; bits is '' on an error.
  assemble(source, fileName = '') {
    const result = JSON.parse(this.c.assemble(source, fileName));
    // Instructions name their line's text by number, shared by all of them.
    for (const at of result.instructions) at.text = result.texts[at.text];
    return result;
  }
  // '' when loaded, else the interpreter's message.
  load(bits, seed) { return this.c.load(bits, seed >>> 0); }
  reset() { this.c.reset(); }
  supplyLine(line) { this.c.supplyLine(line); }
  endInput() { this.c.endInput(); }
  // Each gives the reason the machine stopped: none, end, return, error,
  // step-limit, breakpoint, watch or input-needed.
  step() { return this.c.step(); }
  run(count, callDepth = -1) { return this.c.run(count, callDepth); }
  stepBack() { return this.c.stepBack() !== 0; }
  setBreakpoint(index, on) { this.c.setBreakpoint(index, on ? 1 : 0); }
  state() { return JSON.parse(this.c.state()); }
  // All 65,536 cells; a view into the module's heap, valid until it grows.
  memory() { return this.m.HEAPU8.subarray(this.c.memory(), this.c.memory() + 65536); }
  // The bytes written since the last call.
  takeOutput() {
    const size = this.c.outputSize();
    if (size === 0) return new Uint8Array(0);
    const at = this.c.outputData();
    const bytes = this.m.HEAPU8.slice(at, at + size);
    this.c.outputClear();
    return bytes;
  }
}

// Is this stop the end of the run?
export const isFinal = (stop) => stop === 'end' || stop === 'return' || stop === 'error';
