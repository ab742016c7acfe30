/* bench/sieve.asm in C: the same sieve over the same cells, as bytes. */
#include <stdio.h>

int main(void) {
    unsigned char cell[256] = {0};
    volatile unsigned char scale = 200; /* the listing's SET sets, 200 */
    unsigned char count = 0;
    for (unsigned char sets = scale; sets != 0; --sets)
    for (unsigned char rounds = 250; rounds != 0; --rounds) {
        for (unsigned char pos = 52; pos < 250; ++pos) cell[pos] = 1;
        count = 0;
        for (unsigned char pos = 52; pos < 250; ++pos) {
            if (!cell[pos]) continue;
            ++count;
            unsigned char n = pos - 50, m = pos;
            for (;;) {
                unsigned char previous = m;
                m += n;
                if (m < previous || m >= 250) break;
                cell[m] = 0;
            }
        }
    }
    printf("%d", count);
    return 0;
}
