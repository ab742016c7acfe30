// b21dbg: the debugger, behind a thin main.
//
//   b21dbg [OPTIONS] PROGRAM
//
// PROGRAM is a program file, read as b21 reads it, or a listing (a name
// ending in .asm) assembled in memory so that source lines and names are
// known. With --trace, --max-steps, --seed, --dump or --input (and neither
// -x nor --batch) the program runs straight through; otherwise commands are
// read, gdb's names and abbreviations. The program's output and status are
// b21's; whatever the debugger adds goes to standard error.
#pragma once

// The whole command: returns the exit status.
int debuggerMain(int argc, char** argv);
