; Writes each line it reads backwards, until an empty line or the end of
; the input. The characters go onto the data stack and come back reversed.
.scratch 250
.cell pos 1                 ; the position being read
.cell ch 2                  ; the character there
.cell chAt 3                ; holds ch's own number, for COP
.cell zero 4                ; stays 0
.cell zeroAt 5              ; holds zero's number, for COP
.cell count 6               ; characters on the stack
.const LINE 100             ; INPUT stores the line from cell 100 on
.const LONGEST 127          ; the most one INPUT stores

SET chAt, ch
SET zeroAt, zero
LOOP
  INPUT LINE, LONGEST       ; stores no end mark: the cells after it hold 0
  SET pos, LINE
  COP pos, chAt             ; ch := the cell at position pos
  IF !ch
    BREAK                   ; an empty line, or the end of the input
  END
  SET count, 0
  WHILE ch
    PUSH ch
    INCR count, 1
    COP zeroAt, pos         ; clear the cell for the next, shorter, line
    INCR pos, 1
    COP pos, chAt
  END
  WHILE count
    POP ch
    PRINT ch
    DECR count, 1
  END
  PRINTS "\n"
END
