; Writes the primes up to the number read: n is prime when no d with
; d * d <= n divides it.
.scratch 250
.cell n 0
.cell last 1
.cell d 2
.cell square 3              ; d * d, kept below 256 by the test on d
.cell rest 4
.cell prime 5

INPUTNUM last
SET n, 2
WHILE n <= last
  SET prime, 1
  SET d, 2
  LOOP
    IF d > #15              ; 16 * 16 is past every n
      BREAK
    END
    MOV square, d
    MUL square, d
    IF square > n
      BREAK
    END
    MOV rest, n
    MOD rest, d
    IF !rest
      SET prime, 0
      BREAK
    END
    INCR d, 1
  END
  IF prime
    PRINTNUM n
    PRINTS "\n"
  END
  INCR n, 1
END
