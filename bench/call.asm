; Call-bound: 256 x 256 x (cell 2) CALL/RETURN pairs, with PUSH and POP inside.
.include "loops.asm"
.cell inner 0
.cell middle 1
.cell outer 2
.cell t 9
.cell zero 20
SET outer, 32       ; scale
NESTED_LOOPS
  CALL @work
END_NESTED_LOOPS
PRINTNUM 3
RETURN              ; nothing pending: the end
LABEL @work
  PUSH 3
  PUSH 4
  POP 3
  POP 4
  INCR 3, 1
  RETURN
