; Output-bound: 256 x 256 x (cell 2) passes, each writing 4 characters and 4 numbers.
.include "loops.asm"
.cell inner 0
.cell middle 1
.cell outer 2
.cell t 9
.cell zero 20
SET outer, 8        ; scale
SET 10, 10
SET 11, 120
SET 12, 200
NESTED_LOOPS
  PRINT 11
  PRINTNUM 12
  PRINT 10
  PRINTNUM 0
  PRINT 11
  PRINTNUM 11
  PRINT 10
  PRINTNUM 1
END_NESTED_LOOPS
