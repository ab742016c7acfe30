#!/usr/bin/env bash
# The language server's latency: from an edit sent to b21lsp to its
# diagnostics received, for a listing of 2,000 lines (names, a macro,
# labels, nested IF and WHILE), over the real protocol on pipes. Each edit
# changes one line (the last one brings an error, then takes it back);
# prints the median and the slowest of EDITS edits (the goal: 50 ms).
#   bench/lsp.sh [BUILD_DIR]      (part of make bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
EDITS=${EDITS:-40}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/b21-lsp-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cmake --build "$BUILD" --target b21lsp -j "${JOBS:-2}" >/dev/null
if [ ! -x "$BUILD/b21lsp" ]; then
  echo "lsp.sh: no b21lsp in $BUILD (it needs nlohmann-json3-dev)"
  exit 0
fi
if ! command -v python3 >/dev/null; then
  echo "lsp.sh: skipped: the driver needs python3"
  exit 0
fi

# 2,000 lines: 16 names, a macro, then blocks of 48 lines with a label each.
awk 'BEGIN {
  print ".scratch 250"
  for (i = 0; i < 8; i++) printf ".cell c%d %d\n.const K%d %d\n", i, i, i, i * 3
  print ".macro BUMP cell, by"; print "  INCR cell, by"; print "  PRINTNUM cell"; print ".endmacro"
  for (n = 21; n + 48 <= 2000; n += 48) {
    b = (n - 21) / 48
    printf "LABEL @block%d\n", b
    printf "SET c%d, K%d + %d      ; block %d\n", b % 8, (b + 1) % 8, b % 50, b
    printf "WHILE c%d < #K%d\n", b % 8, (b + 3) % 8
    printf "  BUMP c%d, 1\n", b % 8
    printf "  IF c%d == c%d\n", b % 8, (b + 1) % 8
    printf "    PRINTS \"equal\\n\"\n"
    printf "  ELSE\n"
    printf "    MOV c%d, c%d\n", (b + 1) % 8, b % 8
    printf "  END\n"
    printf "END\n"
    printf "JZ c%d, @block%d\n", b % 8, b
    for (k = 0; k < 37; k++) printf "%s c%d, c%d\n", (k % 3 == 0 ? "ADD" : k % 3 == 1 ? "SUB" : "XOR"), (b + k) % 8, (b + k + 1) % 8
    last = n + 48
  }
  for (; last < 2000; last++) print "; filler"
}' >"$WORK/long.asm"

python3 - "$BUILD/b21lsp" "$WORK/long.asm" "$EDITS" <<'PY'
import json, subprocess, sys, time
server, listing, edits = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = open(listing).read()
p = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def send(message):
    body = json.dumps(message).encode()
    p.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    p.stdin.flush()
def receive():
    length = 0
    while True:
        line = p.stdout.readline()
        if line in (b"\r\n", b""):
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return json.loads(p.stdout.read(length))
def diagnostics():
    while True:
        m = receive()
        if m.get("method") == "textDocument/publishDiagnostics":
            return m["params"]["diagnostics"]
uri = "file://" + listing
send({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})
receive()
send({"jsonrpc": "2.0", "method": "initialized", "params": {}})
send({"jsonrpc": "2.0", "method": "textDocument/didOpen", "params": {"textDocument": {"uri": uri, "languageId": "b21", "version": 1, "text": text}}})
first = diagnostics()
assert first == [], "the listing has diagnostics: %s" % first[:2]
lines = text.split("\n")
times = []
for k in range(edits):
    changed = list(lines)
    at = 30 + (k * 97) % 1900
    changed[at] = changed[at] + " ; edited" if k % 2 == 0 else "PRNTNUM c1"
    start = time.perf_counter()
    send({"jsonrpc": "2.0", "method": "textDocument/didChange", "params": {"textDocument": {"uri": uri, "version": k + 2}, "contentChanges": [{"text": "\n".join(changed)}]}})
    found = diagnostics()
    times.append((time.perf_counter() - start) * 1000)
    assert (len(found) > 0) == (k % 2 == 1), "unexpected diagnostics after edit %d" % k
send({"jsonrpc": "2.0", "id": 2, "method": "shutdown"})
receive()
send({"jsonrpc": "2.0", "method": "exit"})
p.wait()
times.sort()
print("%-40s %6s %10s %10s" % ("b21lsp", "lines", "median ms", "max ms"))
print("%-40s %6d %10.1f %10.1f" % ("diagnostics after an edit", len(lines) - 1, times[len(times) // 2], times[-1]))
PY
