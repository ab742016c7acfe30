.scratch 250, 251
.cell i 0
.cell j 1
SET i, 0
WHILE i < #10
  INCR i, 1
  IF i == #3
    CONTINUE
  ELSE
    IF !i
      BREAK
    END
  END
  LOOP
    INCR j, 1
    IF j >= i
      BREAK
    END
  END
  IF 250 <= #4
    PRINTNUM i
  END
  IF i != 251
    PRINTNUM j
  END
END
HALT
