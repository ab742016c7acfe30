; numbers, characters and expressions
.const N 0x10
.const M 0b101 + N * 2 << 1
.cell c (M & 0xff) % 7
SET c, 'A'
SET c '\n'
SET 1 -1
SET 2, '\x41' ^ ~N | 3
INCR c, -128
SET 3, ';'
SET 4, '#'
SET 5, ','
SET 6, '\''
INPUT 10, N - 1
PRINT c
