; Writes the line it reads backwards: its characters go onto the data stack
; and come off in the opposite order.
.scratch 250
.cell pos 1                 ; the position being read
.cell ch 2                  ; the character there
.cell chAt 3                ; holds ch's own number, for COP
.cell count 4               ; characters on the stack
.const LINE 100             ; INPUT stores the line from cell 100 on

SET chAt, ch
INPUT LINE, 127             ; the cells after the line hold 0
SET pos, LINE
COP pos, chAt               ; ch := the cell at position pos
WHILE ch
  PUSH ch
  INCR count, 1
  INCR pos, 1
  COP pos, chAt
END
WHILE count
  POP ch
  PRINT ch
  DECR count, 1
END
PRINTS "\n"
