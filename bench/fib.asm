; Calls and the data stack: Fibonacci of (cell n) by plain recursion, each
; call keeping its n and the first result on the data stack; prints the
; result modulo 256 (fib(32) = 2,178,309: 5). bench/fib.c is the same in C.
.scratch 30
.cell n 0
.cell r 1
.cell first 2
SET n, 32               ; scale
CALL @fib
PRINTNUM r
RETURN                  ; nothing pending: the end
LABEL @fib              ; r := fib(n), n kept
  IF n < #2
    MOV r, n
    RETURN
  END
  PUSH n
  DECR n, 1
  CALL @fib
  POP n
  PUSH n
  PUSH r
  DECR n, 2
  CALL @fib
  POP first
  ADD r, first
  POP n
  RETURN
