; FizzBuzz from 1 to the number read.
.scratch 250
.cell n 0
.cell last 1
.cell rest 4
.cell said 5                ; a word was written for this number
.cell three 10
.cell five 11

INPUTNUM last
SET three, 3
SET five, 5
SET n, 1
WHILE n <= last
  SET said, 0
  MOV rest, n
  MOD rest, three
  IF !rest
    PRINTS "Fizz"
    SET said, 1
  END
  MOV rest, n
  MOD rest, five
  IF !rest
    PRINTS "Buzz"
    SET said, 1
  END
  IF !said
    PRINTNUM n
  END
  PRINTS "\n"
  INCR n, 1
END
