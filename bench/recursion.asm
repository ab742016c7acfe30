; Deep recursion: 256 x 256 x (cell 2) pending calls, then a full unwind.
.include "loops.asm"
.cell inner 0
.cell middle 1
.cell outer 2
.cell t 5
.cell unwinding 6
.cell zero 20
SET outer, 64       ; scale
LABEL @deeper
CALL @level
LABEL @level
JUMP unwinding, @count
RETURN              ; unwinding: back to the CALL below, or the end
LABEL @count
  COUNT_DOWN inner, @deeper
  COUNT_DOWN middle, @deeper
  COUNT_DOWN outer, @deeper
SET unwinding, 1
RETURN
