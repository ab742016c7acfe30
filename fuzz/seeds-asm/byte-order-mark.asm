; a byte-order mark first, as some editors write
.cell n 2
SET n, 0x41
PRINT n
