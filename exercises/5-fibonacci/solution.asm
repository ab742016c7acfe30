; Writes fib(n) for the n read, by a recursive subroutine that keeps its n
; on the data stack while it calls itself.
.scratch 250
.cell n 0                   ; the argument
.cell result 1              ; fib(n)
.cell saved 3

INPUTNUM n
CALL @fib
PRINTNUM result
PRINTS "\n"
HALT

; result := fib(n), n unchanged.
LABEL @fib
  IF n < #2
    MOV result, n           ; fib(0) = 0, fib(1) = 1
    RETURN
  END
  PUSH n
  DECR n, 1
  CALL @fib                 ; fib(n - 1)
  PUSH result
  DECR n, 1
  CALL @fib                 ; fib(n - 2)
  POP saved
  ADD result, saved
  POP n
  RETURN
