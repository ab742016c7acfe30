// b21dbg [OPTIONS] PROGRAM: runs a program or a listing under the debugger.
#include "dbg/debugger.hpp"

int main(int argc, char** argv) { return debuggerMain(argc, argv); }
