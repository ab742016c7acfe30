// Drives b21dap as an editor does, over the Debug Adapter Protocol, and
// checks every answer.
//   node --test dap_test.js   with B21DAP naming the adapter
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const cp = require('node:child_process');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const ADAPTER = process.env.B21DAP;
const SUM = path.join(__dirname, 'sum.asm');  // adds 1..5 through CALL @add, prints 15
const LINE = { set: 5, incr: 7, call: 8, test: 9, print: 13, add: 16 };

// A listing written for one test, removed after it.
function scratchListing(t, name, text) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'b21dap-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const program = path.join(dir, name);
  fs.writeFileSync(program, text);
  return program;
}

// An adapter started for one test, stopped after it.
async function adapter(t) {
  const dc = new DebugClient(ADAPTER, '', 'b21');
  await dc.start();
  t.after(() => dc.stop());
  return dc;
}

async function session(t, args, setup) {
  const dc = await adapter(t);
  const initialized = dc.waitForEvent('initialized');
  const launched = await dc.launch({ program: SUM, ...args });
  assert.strictEqual(launched.success, true);
  await initialized;
  if (setup) await setup(dc);
  // The first stop may come with configurationDone's answer: wait for it first.
  dc.firstStop = dc.waitForEvent('stopped');
  await dc.configurationDoneRequest();
  if (args.stopOnEntry) assert.strictEqual((await dc.firstStop).body.reason, 'entry');
  return dc;
}

// Sends a request that runs, and gives the stopped event it ends with.
async function run(dc, request) {
  const stopped = dc.waitForEvent('stopped');
  const response = await request;
  assert.strictEqual(response.success, true);
  return (await stopped).body;
}

async function top(dc) {
  const trace = await dc.stackTraceRequest({ threadId: 1 });
  return trace.body.stackFrames;
}

async function value(dc, expression) {
  const r = await dc.evaluateRequest({ expression, context: 'watch' });
  return r.body.result;
}

async function finish(dc, output) {
  const out = dc.assertOutput('stdout', output);
  const exited = dc.waitForEvent('exited');
  const terminated = dc.waitForEvent('terminated');
  await dc.continueRequest({ threadId: 1 });
  await out;
  assert.strictEqual((await exited).body.exitCode, 0);
  await terminated;
}

test('initialize offers what an editor needs to step back and edit memory', async (t) => {
  const dc = await adapter(t);
  const r = await dc.initializeRequest();
  for (const c of ['supportsStepBack', 'supportsConditionalBreakpoints', 'supportsHitConditionalBreakpoints',
    'supportsLogPoints', 'supportsFunctionBreakpoints', 'supportsDataBreakpoints', 'supportsReadMemoryRequest',
    'supportsWriteMemoryRequest', 'supportsSetVariable', 'supportsEvaluateForHovers']) {
    assert.strictEqual(r.body[c], true, c);
  }
  await assert.rejects(dc.launchRequest({ program: path.join(__dirname, 'missing.asm') }), /No such file or directory/);
});

test('launch stops on entry at the first line, then runs to the end', async (t) => {
  const dc = await session(t, { stopOnEntry: true });
  const frames = await top(dc);
  assert.strictEqual(frames.length, 1);
  assert.strictEqual(frames[0].name, 'main');
  assert.strictEqual(frames[0].line, LINE.set);
  assert.strictEqual(frames[0].source.path, SUM);
  await finish(dc, '15');
});

test('a conditional breakpoint stops on the right pass of the loop', async (t) => {
  let ids;
  const dc = await session(t, {}, async (dc) => {
    const r = await dc.setBreakpointsRequest({
      source: { path: SUM },
      breakpoints: [{ line: LINE.call, condition: 'n == #3' }, { line: LINE.incr, hitCondition: '5' },
        { line: LINE.test, logMessage: 'n is {n}' }],
    });
    ids = r.body.breakpoints.map((b) => b.id);
    assert.deepStrictEqual(r.body.breakpoints.map((b) => [b.verified, b.line]),
      [[true, LINE.call], [true, LINE.incr], [true, LINE.test]]);
  });
  // Started running at configurationDone: the first stop is the third pass.
  const first = await dc.firstStop;
  assert.strictEqual(first.body.reason, 'breakpoint');
  assert.deepStrictEqual(first.body.hitBreakpointIds, [ids[0]]);
  assert.strictEqual((await top(dc))[0].line, LINE.call);
  assert.strictEqual(await value(dc, 'n'), '3');
  assert.strictEqual(await value(dc, 'total'), '3');  // 1 + 2
  assert.strictEqual(await value(dc, 'n < total'), 'false');
  // The fifth time the INCR line is reached, n is still 4.
  const second = await run(dc, dc.continueRequest({ threadId: 1 }));
  assert.deepStrictEqual(second.hitBreakpointIds, [ids[1]]);
  assert.strictEqual(await value(dc, 'n'), '4');
  // A breakpoint whose condition does not parse says why, and is not verified.
  const bad = await dc.setBreakpointsRequest({ source: { path: SUM }, breakpoints: [{ line: LINE.call, condition: 'n = 3' }] });
  assert.strictEqual(bad.body.breakpoints[0].verified, false);
  assert.match(bad.body.breakpoints[0].message, /did you mean '=='/);
  await finish(dc, '15');
});

test('step in to a CALL, back over it, and over it again', async (t) => {
  const dc = await session(t, {}, async (dc) => {
    await dc.setBreakpointsRequest({ source: { path: SUM }, breakpoints: [{ line: LINE.test, condition: 'n == #2' }] });
  });
  assert.strictEqual((await dc.firstStop).body.reason, 'breakpoint');
  assert.strictEqual(await value(dc, 'total'), '3');
  // Back over the CALL: its subroutine's ADD is undone, the frame is main's again.
  assert.strictEqual((await run(dc, dc.stepBackRequest({ threadId: 1 }))).reason, 'step');
  let frames = await top(dc);
  assert.deepStrictEqual(frames.map((f) => [f.name, f.line]), [['main', LINE.call]]);
  assert.strictEqual(await value(dc, 'total'), '1');
  // In: the subroutine's frame over main's.
  await run(dc, dc.stepInRequest({ threadId: 1 }));
  frames = await top(dc);
  assert.deepStrictEqual(frames.map((f) => [f.name, f.line]), [['@add', LINE.add], ['main', LINE.call]]);
  const calls = await dc.variablesRequest({ variablesReference: 4 });
  assert.strictEqual(calls.body.variables.length, 1);
  assert.match(calls.body.variables[0].value, /^CALL @add at instruction \d+, line 8$/);
  // Out, back to the CALL's line... and back in reverse over the whole CALL.
  await run(dc, dc.stepOutRequest({ threadId: 1 }));
  assert.strictEqual(await value(dc, 'total'), '3');
  assert.strictEqual((await top(dc)).length, 1);
  await run(dc, dc.stepBackRequest({ threadId: 1 }));
  assert.strictEqual(await value(dc, 'total'), '1');
  // Over the CALL: one step, the subroutine run whole.
  await run(dc, dc.nextRequest({ threadId: 1 }));
  assert.deepStrictEqual((await top(dc)).map((f) => [f.name, f.line]), [['main', LINE.test]]);
  assert.strictEqual(await value(dc, 'total'), '3');
  await finish(dc, '15');
});

test('write memory, see it in the variables, and continue with it', async (t) => {
  const dc = await session(t, { stopOnEntry: true });
  const w = await dc.customRequest('writeMemory', { memoryReference: '0', offset: 2, data: Buffer.from([100]).toString('base64') });
  assert.strictEqual(w.body.bytesWritten, 1);
  const r = await dc.customRequest('readMemory', { memoryReference: '0', offset: 0, count: 4 });
  assert.deepStrictEqual([...Buffer.from(r.body.data, 'base64')], [0, 0, 100, 0]);
  const tail = await dc.customRequest('readMemory', { memoryReference: '65534', count: 4 });
  assert.deepStrictEqual([...Buffer.from(tail.body.data, 'base64')], [0, 0]);
  assert.strictEqual(tail.body.unreadableBytes, 2);
  const scopes = await dc.scopesRequest({ frameId: 0 });
  assert.deepStrictEqual(scopes.body.scopes.map((s) => s.name), ['Registers', 'Cells', 'Data stack', 'Call stack', 'Chunk 0']);
  const cells = await dc.variablesRequest({ variablesReference: 2 });
  assert.deepStrictEqual(cells.body.variables.map((v) => [v.name, v.value]), [['n', '0'], ['total', '100']]);
  const chunk = await dc.variablesRequest({ variablesReference: 5 });
  assert.strictEqual(chunk.body.variables.length, 256);
  const set = await dc.setVariableRequest({ variablesReference: 2, name: 'n', value: "'A' - 65" });
  assert.strictEqual(set.body.value, '0');
  await finish(dc, '115');
});

test('reverse continue goes back to the last write of a watched cell', async (t) => {
  const dc = await session(t, {}, async (dc) => {
    await dc.setBreakpointsRequest({ source: { path: SUM }, breakpoints: [{ line: LINE.print }] });
  });
  assert.strictEqual((await dc.firstStop).body.reason, 'breakpoint');
  assert.strictEqual(await value(dc, 'total'), '15');
  const info = await dc.dataBreakpointInfoRequest({ name: 'total' });
  assert.strictEqual(info.body.dataId, 'cell:2');
  const set = await dc.setDataBreakpointsRequest({ breakpoints: [{ dataId: info.body.dataId }] });
  assert.strictEqual(set.body.breakpoints[0].verified, true);
  const back = await run(dc, dc.customRequest('reverseContinue', { threadId: 1 }));
  assert.strictEqual(back.reason, 'data breakpoint');
  assert.match(back.description, /cell 0:2 went back from 15 to 10/);
  assert.deepStrictEqual((await top(dc)).map((f) => [f.name, f.line]), [['@add', LINE.add], ['main', LINE.call]]);
  assert.strictEqual(await value(dc, 'n'), '5');
  // Forward again, the watch stops on the same write.
  const fwd = await run(dc, dc.continueRequest({ threadId: 1 }));
  assert.strictEqual(fwd.reason, 'data breakpoint');
  assert.strictEqual(await value(dc, 'total'), '15');
});

test('a line typed in the debug console is the program\'s input', async (t) => {
  const program = scratchListing(t, 'echo.asm', 'INPUTNUM 0\nINCR 0, 1\nPRINTNUM 0\n');
  const dc = await adapter(t);
  const asked = dc.assertOutput('console', 'b21dap: the program reads a line');
  await dc.launch({ program });
  await dc.configurationDoneRequest();
  await asked;
  const out = dc.assertOutput('stdout', '42');
  const ended = dc.waitForEvent('terminated');
  const r = await dc.evaluateRequest({ expression: '41', context: 'repl' });
  assert.match(r.body.result, /a line for the program: 41/);
  await out;
  await ended;
});

test('malformed messages are answered or dropped, never fatal', async () => {
  const bytes = (o) => { const b = Buffer.from(JSON.stringify(o)); return `Content-Length: ${b.length}\r\n\r\n${b}`; };
  const input = 'Content-Length: x\r\n\r\n' + 'Content-Length: 3\r\n\r\n[1]' + 'Content-Length: 4\r\n\r\n{"a"' +
    bytes({ seq: 1, type: 'request', command: 'launch', arguments: { program: 7 } }) +
    bytes({ seq: 2, type: 'request', command: 'stackTrace' }) +
    bytes({ seq: 3, type: 'request', command: 'nonsense' }) +
    bytes({ seq: 4, type: 'request', command: 'initialize', arguments: {} });
  const r = cp.spawnSync(ADAPTER, [], { input, timeout: 5000 });
  assert.strictEqual(r.status, 0);
  const messages = r.stdout.toString().split(/Content-Length: \d+\r\n\r\n/).filter(Boolean).map((m) => JSON.parse(m));
  const responses = messages.filter((m) => m.type === 'response');
  assert.deepStrictEqual(responses.map((m) => [m.request_seq, m.success]), [[1, false], [2, false], [3, false], [4, true]]);
  assert.match(responses[0].message, /malformed request/);
  assert.match(responses[1].message, /no program is launched/);
  assert.match(responses[2].message, /unknown request 'nonsense'/);
});

test('a function breakpoint on a label, with a condition', async (t) => {
  const dc = await session(t, {}, async (dc) => {
    const r = await dc.setFunctionBreakpointsRequest({ breakpoints: [{ name: '@add', condition: 'n == #4' }, { name: 'nowhere' }] });
    assert.deepStrictEqual(r.body.breakpoints.map((b) => b.verified), [true, false]);
    assert.strictEqual(r.body.breakpoints[0].line, LINE.add);
    assert.match(r.body.breakpoints[1].message, /no label @nowhere/);
  });
  const stop = await dc.firstStop;
  assert.strictEqual(stop.body.reason, 'function breakpoint');
  assert.deepStrictEqual((await top(dc)).map((f) => [f.name, f.line]), [['@add', LINE.add], ['main', LINE.call]]);
  assert.strictEqual(await value(dc, 'n'), '4');
  assert.strictEqual(await value(dc, 'total'), '6');
  await finish(dc, '15');
});

test('pause stops a program that never ends', async (t) => {
  const program = scratchListing(t, 'forever.asm', 'LABEL @top\nINCR 0, 1\nGOTO @top\n');
  const dc = await adapter(t);
  await dc.launch({ program });
  await dc.configurationDoneRequest();
  const stop = await run(dc, dc.pauseRequest({ threadId: 1 }));
  assert.strictEqual(stop.reason, 'pause');
  const registers = await dc.variablesRequest({ variablesReference: 1 });
  assert.deepStrictEqual(registers.body.variables.map((v) => v.name), ['chunk', 'pointer', 'steps']);
  assert.ok(Number(registers.body.variables[2].value) > 0);
});

test('a program file is shown as its instructions', async (t) => {
  const program = path.join(process.env.B21_EXAMPLES, 'hello.b21');
  const dc = await adapter(t);
  await dc.launch({ program, stopOnEntry: true });
  const out = dc.assertOutput('stdout', fs.readFileSync(path.join(process.env.B21_EXAMPLES, 'hello.out'), 'utf8'));
  const entry = dc.waitForEvent('stopped');
  await dc.configurationDoneRequest();
  await entry;
  const [frame] = await top(dc);
  assert.strictEqual(frame.line, 1);
  const listing = await dc.sourceRequest({ sourceReference: frame.source.sourceReference });
  const lines = listing.body.content.split('\n');
  assert.ok(lines.length > 10);
  assert.match(lines[0], /^[A-Z]+/);
  const bp = await dc.setBreakpointsRequest({ source: frame.source, breakpoints: [{ line: 3 }] });
  assert.strictEqual(bp.body.breakpoints[0].verified, true);
  const stop = await run(dc, dc.continueRequest({ threadId: 1 }));
  assert.strictEqual(stop.reason, 'breakpoint');
  assert.strictEqual((await top(dc))[0].line, 3);
  await dc.setBreakpointsRequest({ source: frame.source, breakpoints: [] });
  const exited = dc.waitForEvent('exited');
  await dc.continueRequest({ threadId: 1 });
  await out;
  assert.strictEqual((await exited).body.exitCode, 0);
});

// Lines of several instructions: a PRINTS, a macro's use, an IF.
const LINES = `; Lines of several instructions each, for stepping back
.scratch 250
.cell n 0
.macro twice c
  INCR c, 1
  INCR c, 1
.endmacro
SET n, 1
PRINTS "hi"
twice n
CALL @bump
IF n >= #3
  INCR n, 1
END
PRINTNUM n
HALT
LABEL @bump
  INCR n, 1
  RETURN
`;

test('step back stops where step over stopped: at the start of each line, a CALL taken back whole', async (t) => {
  const program = scratchListing(t, 'lines.asm', LINES);
  const dc = await session(t, { program, stopOnEntry: true });
  // The line and the instruction the run stands at.
  const where = async () => {
    const [frame] = await top(dc);
    const registers = await dc.variablesRequest({ variablesReference: 1 });
    return [frame.line, Number(registers.body.variables.find((v) => v.name === 'pointer').value)];
  };
  const forward = [await where()];
  while (forward[forward.length - 1][0] !== 15) {
    await run(dc, dc.nextRequest({ threadId: 1 }));
    forward.push(await where());
  }
  // SET; PRINTS (3 more instructions); the macro's two lines; the CALL, run
  // whole; the IF (3 instructions); its INCR; END; PRINTNUM.
  assert.deepStrictEqual(forward, [[8, 0], [9, 1], [5, 5], [6, 6], [11, 7], [12, 8], [13, 11], [14, 12], [15, 13]]);
  assert.strictEqual(await value(dc, 'n'), '5');
  for (let i = forward.length - 2; i >= 0; --i) {
    assert.strictEqual((await run(dc, dc.stepBackRequest({ threadId: 1 }))).reason, 'step');
    assert.deepStrictEqual(await where(), forward[i], `back to line ${forward[i][0]}`);
  }
  assert.strictEqual(await value(dc, 'n'), '0');
  const start = await run(dc, dc.stepBackRequest({ threadId: 1 }));
  assert.strictEqual(start.description, 'No more reverse-execution history');
  // Reverse continue to a breakpoint on the IF stops where its line begins,
  // where continuing forward stopped, and only where its condition holds.
  await dc.setBreakpointsRequest({ source: { path: program }, breakpoints: [{ line: 12, condition: 'n == #4' }, { line: 15 }] });
  assert.strictEqual((await run(dc, dc.continueRequest({ threadId: 1 }))).reason, 'breakpoint');
  const ahead = await where();
  assert.deepStrictEqual(ahead, [12, 8]);
  assert.deepStrictEqual((await run(dc, dc.continueRequest({ threadId: 1 }))).reason, 'breakpoint');
  assert.deepStrictEqual(await where(), [15, 13]);
  assert.strictEqual((await run(dc, dc.customRequest('reverseContinue', { threadId: 1 }))).reason, 'breakpoint');
  assert.deepStrictEqual(await where(), ahead);
  await dc.setBreakpointsRequest({ source: { path: program }, breakpoints: [{ line: 12, condition: 'n == #3' }] });
  const none = await run(dc, dc.customRequest('reverseContinue', { threadId: 1 }));
  assert.strictEqual(none.description, 'No more reverse-execution history');
});
