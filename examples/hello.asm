; Writes Hello, world! and a line end, one character at a time through
; cell 0, the scratch cell that PRINTS sets and writes.
.scratch 0
PRINTS "Hello, world!\n"
