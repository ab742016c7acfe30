; Wrong, though its output is right: it tries every divisor below n, and
; takes too many steps for the test that bounds them.
.scratch 250
.cell n 0
.cell last 1
.cell d 2
.cell rest 4
.cell prime 5

INPUTNUM last
SET n, 2
WHILE n <= last
  SET prime, 1
  SET d, 2
  WHILE d < n
    MOV rest, n
    MOD rest, d
    IF !rest
      SET prime, 0
    END
    INCR d, 1
  END
  IF prime
    PRINTNUM n
    PRINTS "\n"
  END
  INCR n, 1
END
