; Writes the sum of the two numbers read, modulo 256, and a line end.
.scratch 250
.cell a 0
.cell b 1

INPUTNUM a
INPUTNUM b
ADD a, b
PRINTNUM a
PRINTS "\n"
