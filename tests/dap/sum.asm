; Adds 1 + 2 + ... + 5 through a subroutine, and prints the total.
.cell n 1
.cell total 2
.scratch 250
SET n, 0
LOOP
  INCR n, 1
  CALL @add
  IF n >= #5
    BREAK
  END
END
PRINTNUM total
HALT
LABEL @add
  ADD total, n
  RETURN
