; Wrong: writes the line as it came, forgetting to reverse it; only
; palindromes pass.
.scratch 250
.cell pos 1
.cell ch 2
.cell chAt 3
.const LINE 100

SET chAt, ch
INPUT LINE, 127
SET pos, LINE
COP pos, chAt
WHILE ch
  PRINT ch
  INCR pos, 1
  COP pos, chAt
END
PRINTS "\n"
