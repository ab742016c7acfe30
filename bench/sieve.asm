; Memory through COP: the primes below 200 by the sieve of Eratosthenes, the
; flag of number n in cell 50 + n, read and written only through COP, done
; 250 x (cell sets) times; prints how many primes (46). bench/sieve.c is the
; same in C.
.scratch 30, 31
.cell one 10            ; holds 1, at position oneAt
.cell oneAt 11
.cell flagAt 12         ; the position of flag
.cell flag 13
.cell nought 14         ; holds 0, at position noughtAt
.cell noughtAt 15
.cell pos 16
.cell n 17
.cell m 18
.cell previous 19
.cell count 20
.cell rounds 21
.cell sets 22
SET sets, 200           ; scale
SET one, 1
SET oneAt, one
SET flagAt, flag
SET nought, 0
SET noughtAt, nought
WHILE sets
SET rounds, 250
WHILE rounds
  SET pos, 52
  WHILE pos < #250
    COP oneAt, pos      ; the flag at pos := 1
    INCR pos, 1
  END
  SET count, 0
  SET pos, 52
  WHILE pos < #250
    COP pos, flagAt     ; flag := the flag at pos
    IF flag
      INCR count, 1
      MOV n, pos
      DECR n, 50
      MOV m, pos
      LOOP              ; every multiple of n below 200 loses its flag
        MOV previous, m
        ADD m, n
        IF m < previous
          BREAK
        END
        IF m >= #250
          BREAK
        END
        COP noughtAt, m
      END
    END
    INCR pos, 1
  END
  DECR rounds, 1
END
DECR sets, 1
END
PRINTNUM count
