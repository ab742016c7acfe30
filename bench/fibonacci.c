/* bench/fibonacci.asm in C: the same recursion, on bytes. */
#include <stdio.h>

static unsigned char fib(unsigned char n) {
    if (n < 2) return n;
    unsigned char first = fib(n - 1);
    return (unsigned char)(first + fib(n - 2));
}

int main(void) {
    volatile unsigned char scale = 27; /* the listing's SET n, 27 */
    printf("%d", fib(scale));
    return 0;
}
