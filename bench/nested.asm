; Plain loops: three nested counting loops around a chain of byte arithmetic
; that no compiler can fold away, 256 x 256 x (cell outer) passes; prints
; cell 5. bench/nested.c is the same in C.
.include "loops.asm"
.cell inner 0
.cell middle 1
.cell outer 2
.cell t 9
.cell zero 20
SET outer, 0        ; scale (0 means 256)
NESTED_LOOPS
  ADD 3, inner
  XOR 4, 3
  ADD 5, 4
  INCR 6, 7
END_NESTED_LOOPS
PRINTNUM 5
