PRNT 1
.cnst X 1
SET 1, 256
SET 1, (1 << 70)
SET 1, 1 / 0
.macro A
B
.endmacro
.macro B
A
.endmacro
A
IF 1 <
END
ELSE
BREAK
PRINTS "no scratch"
GOTO 99
INPUT 1, 0
LABEL 4
LABEL 4
.cell unused 3
.tail 0101
RETURN
