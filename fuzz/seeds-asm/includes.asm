; an include that is missing, and one that names itself
.include "macros.asm"
.include "includes.asm"
.include "no-such-file.asm"
SKIP_IF_ZERO 3
