/* bench/fib.asm in C: the same recursion, with n and the first result
   kept on a data stack of bytes, as the listing keeps them. */
#include <stdio.h>

static unsigned char stack[64];
static unsigned top;
static unsigned char n, r, first;

static void fib(void) { /* r := fib(n), n kept */
    if (n < 2) {
        r = n;
        return;
    }
    stack[top++] = n;
    n -= 1;
    fib();
    n = stack[--top];
    stack[top++] = n;
    stack[top++] = r;
    n -= 2;
    fib();
    first = stack[--top];
    r += first;
    n = stack[--top];
}

int main(void) {
    volatile unsigned char scale = 32; /* the listing's SET n, 32 */
    n = scale;
    fib();
    printf("%d", r);
    return 0;
}
