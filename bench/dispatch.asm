; Dispatch-bound: three nested counting loops of arithmetic, comparison and JUMP.
; 256 x 256 x (cell 2) passes of the inner loop, 9 instructions each.
.include "loops.asm"
.cell inner 0
.cell middle 1
.cell outer 2
.cell t 9
.cell zero 20
SET outer, 0        ; scale (0 means 256)
SET 4, 3
NESTED_LOOPS
  ADD 3, 4
  MUL 5, 3
  XOR 6, 5
  INCR 7, 3
END_NESTED_LOOPS
PRINTNUM 6
