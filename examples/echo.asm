; Asks for a name and greets it: reads one line, writes it back.
.scratch 30
.cell pos 7                 ; the position being read
.cell ch 8                  ; the character there
.cell chAt 9                ; holds ch's own number, for COP
.const LINE 100             ; the line goes to cells 100 on

PRINTS "Name? "
INPUT LINE, 100             ; up to 100 characters, no end mark after them
PRINTS "Hello, "
SET chAt, ch
SET pos, LINE
COP pos, chAt               ; ch := the cell at position pos
WHILE ch                    ; a 0: the line is over
  PRINT ch
  INCR pos, 1
  COP pos, chAt
END
PRINTS "!\n"
