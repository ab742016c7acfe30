.scratch 200
.cell n 0
.cell r 1
.cell s 2
SET n, 10
CALL @fib
PRINTNUM r
HALT
LABEL @fib
  IF n < #2
    MOV r, n
    RETURN
  END
  PUSH n
  DECR n, 1
  CALL @fib
  PUSH r
  DECR n, 1
  CALL @fib
  POP s
  ADD r, s
  POP n
  RETURN
