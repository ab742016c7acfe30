; The multiplication table from 1 x 1 to 12 x 12, in aligned columns.
.scratch 250
.cell row 0
.cell col 1
.cell product 2
.const SIZE 12

; Writes cell `value` right-aligned in four columns.
.macro PADDED value
  IF value < #100
    PRINTS " "
  END
  IF value < #10
    PRINTS " "
  END
  PRINTS " "
  PRINTNUM value
.endmacro

SET row, 1
WHILE row <= #SIZE
  SET col, 1
  WHILE col <= #SIZE
    MOV product, row
    MUL product, col
    PADDED product
    INCR col, 1
  END
  PRINTS "\n"
  INCR row, 1
END
