; Native code and the interpreter taking turns: loops that become hot while
; they run, calls from compiled code into code not yet compiled and back,
; returns to CALLs the interpreter ran, a jump into the middle of code that
; ran before, values on the data stack across all of it.
.scratch 30
.cell i 0
.cell j 1
.cell t 2
.cell acc 3
SET i, 6
LABEL @outer
  CALL @work
  PUSH acc
  JUMP i, @tail         ; i is 0: into the middle of the code below
  DECR i, 1
  SET j, 3
  LABEL @inner
    INCR acc, 5
    CALL @leaf
    DECR j, 1
    JNZ j, @inner
  POP t
  ADD acc, t
  GOTO @outer
LABEL @work
  MUL acc, 3
  IF acc > #100
    DECR acc, 50
  END
  RETURN
LABEL @leaf
  XOR acc, i
  PUSH acc
  POP t
  PRINTNUM t
  RETURN
POP t
LABEL @tail
PRINTNUM acc
POP t
PRINTNUM t
