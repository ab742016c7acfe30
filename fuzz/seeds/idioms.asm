; Seed: the idioms the run loop fuses, with operands that name one cell,
; a LABEL inside one, SETCHUNK and CALL between the parts, a key with no
; LABEL, and a counter that wraps.
SET 9, 3
LABEL 1
  DECR 9, 1
  SET 5, 0
  ADD 5, 9
  EQ 5, 20
  JUMP 5, 1
SET 0, 252
LABEL 2
  INCR 0, 1
  SET 1, 0
  EQ 1, 0
  JUMP 1, 2
SET 3, 4
SET 3, 0
ADD 3, 3
NOT 3
JUMP 3, 77
SET 4, 7
EQ 4, 4
LABEL 3
JUMP 4, 3
SET 6, 1
SET 7, 0
SETCHUNK 6
ADD 7, 6
EQ 7, 8
JUMP 7, 4
SETCHUNK 7
SET 2, 0
CALL 5
EQ 2, 2
JUMP 2, 4
SET 10, 65
PRINT 10
LABEL 4
SET 11, 66
PRINT 11
RETURN
LABEL 5
  SET 2, 1
  RETURN
