; The Fibonacci numbers up to the 13th (233, the last that fits a cell),
; each computed by a recursive subroutine: fib(n) = fib(n-1) + fib(n-2).
; A call keeps its n on the data stack while it calls itself.
.scratch 250
.cell n 0                   ; the argument
.cell result 1              ; fib(n)
.cell i 2
.cell saved 3
.const LAST 13

SET i, 0
WHILE i <= #LAST
  MOV n, i
  CALL @fib
  PRINTNUM result
  IF i < #LAST
    PRINTS ", "
  END
  INCR i, 1
END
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
