; Guess the number: the machine draws a number from 1 to 100 and answers
; each guess with "Higher." or "Lower." until it is found. An empty line or
; the end of the input gives up.
.scratch 250
.cell secret 0
.cell top 1
.cell guess 2
.cell tries 3
.const LOW 1
.const HIGH 100

SET secret, LOW
SET top, HIGH
RAND secret, top            ; LOW to HIGH
PRINTS "I have a number from 1 to 100. Guess it!\n"
SET tries, 0
SET guess, 0
WHILE guess != secret
  PRINTS "Your guess? "
  INPUTNUM guess
  IF !guess
    PRINTS "\nGiving up? It was "
    PRINTNUM secret
    PRINTS ".\n"
    HALT
  END
  INCR tries, 1
  IF guess < secret
    PRINTS "Higher.\n"
  ELSE
    IF guess > secret
      PRINTS "Lower.\n"
    END
  END
END
PRINTS "Right, in "
PRINTNUM tries
PRINTS " tries!\n"
