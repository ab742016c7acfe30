/* bench/nested.asm in C: the same loops and arithmetic on bytes. */
#include <stdio.h>

int main(void) {
    volatile unsigned char scale = 0; /* the listing's SET outer, 0 (256 passes) */
    unsigned char c3 = 0, c4 = 0, c5 = 0, c6 = 0;
    unsigned char outer = scale, middle = 0, inner = 0;
    do {
        do {
            do {
                c3 += inner;
                c4 ^= c3;
                c5 += c4;
                c6 += 7;
                --inner;
            } while (inner != 0);
            --middle;
        } while (middle != 0);
        --outer;
    } while (outer != 0);
    printf("%d", c5 + (c6 & 0));
    return 0;
}
