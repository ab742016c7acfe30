; Wrong: forgets the line end after the sum, which only the test that
; ignores trailing blanks lets pass.
.cell a 0
.cell b 1

INPUTNUM a
INPUTNUM b
ADD a, b
PRINTNUM a
