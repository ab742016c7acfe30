.scratch 9
.macro SAY text_cell, times
  SET 8, times
  WHILE 8
    PRINT text_cell
    DECR 8, 1
  END
.endmacro
.macro SKIP_IF_ZERO c
  JZ c, @@over
  SAY c, 2 + 1
  LABEL @@over
.endmacro
SET 1, 'x'
SKIP_IF_ZERO 1
SKIP_IF_ZERO 2
JNZ 1, @done
PRINTS "never; # , \"quoted\"\n"
LABEL @done
MOV 3, 1
