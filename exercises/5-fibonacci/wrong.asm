; Wrong: the base case is only n = 1, so fib(0) calls itself on 255, 254,
; ... and so on without end: the stacks grow until the memory limit.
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
  IF n == #1
    MOV result, n           ; fib(1) = 1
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
