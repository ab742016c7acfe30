; The loop skeleton the benchmarks share: three nested loops that run their
; body 256 x 256 x (cell outer) times, counting cells inner, middle and outer
; down. The including listing names the cells inner, middle, outer, t (a
; scratch cell) and zero (a cell left at 0).

; Counts cell `counter` down by one and goes back to `again` until it is 0.
.macro COUNT_DOWN counter, again
  DECR counter, 1
  SET t, 0
  ADD t, counter
  EQ t, zero
  JUMP t, again       ; not yet 0: again
.endmacro

.macro NESTED_LOOPS
LABEL @outer
LABEL @middle
LABEL @inner
.endmacro

.macro END_NESTED_LOOPS
  COUNT_DOWN inner, @inner
  COUNT_DOWN middle, @middle
  COUNT_DOWN outer, @outer
.endmacro
