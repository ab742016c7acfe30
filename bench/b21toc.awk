# Translates a program file into C, one statement per instruction, for the
# benchmarks' reference: what gcc -O2 makes of a program is the limit that
# native code is measured against. Cells are bytes behind a chunk pointer,
# jumps are gotos to the first LABEL of their key, RETURN goes through a table
# of the places after each CALL; the stacks are arrays. Input is read the way
# b21 reads it, closely enough for the benchmarks, which read none.
#   awk -f bench/b21toc.awk PROGRAM.b21 > program.c
function field(text, start, width,    v, j) {
    v = 0
    for (j = 0; j < width; j++) v = 2 * v + (substr(text, start + j, 1) == "1")
    return v
}
{ text = text $0 }
END {
    n = int(length(text) / 21)
    for (i = 0; i < n; i++) {
        op[i] = field(text, 21 * i + 1, 5)
        a[i] = field(text, 21 * i + 6, 8)
        b[i] = field(text, 21 * i + 14, 8)
        if (op[i] == 13 && !((a[i]) in label)) label[a[i]] = i
    }
    print "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>"
    print "static unsigned char M[65536];"
    print "static int *S, *K;\nstatic long ns, nk, cs, ck;"
    print "static void grow(int **s, long *cap) {"
    print "    *cap = *cap ? 2 * *cap : 4096;"
    print "    *s = realloc(*s, *cap * sizeof **s);"
    print "    if (!*s) { puts(\"Memory allocation failed!\"); exit(1); }"
    print "}"
    print "static int line(char *buf) {"
    print "    int c, k = 0;"
    print "    fflush(stdout);"
    print "    while ((c = getchar()) != '\\n' && c != EOF) if (k < 255) buf[k++] = (char)c;"
    print "    buf[k] = 0;\n    return (int)strlen(buf);"
    print "}"
    print "int main(void) {"
    print "    unsigned char *C = M;\n    char buf[256];\n    int x, y, m, k;"
    printf "    static void *const AFTER[%d] = {", n + 1
    for (i = 0; i < n; i++) if (op[i] == 26) printf "[%d] = &&after%d, ", i, i
    print "};"
    print "    (void)x; (void)y; (void)m; (void)k; (void)buf;"
    for (i = 0; i < n; i++) {
        A = "C[" a[i] "]"; B = "C[" b[i] "]"; o = op[i]
        if (o == 0) s = A " += " B ";"
        else if (o == 1) s = A " -= " B ";"
        else if (o == 2) s = A " *= " B ";"
        else if (o == 3 || o == 4) s = "if (!" B ") { printf(\"Division by zero at instruction " i "\\n\"); return 1; } " A " " (o == 3 ? "/" : "%") "= " B ";"
        else if (o == 5) s = "printf(\"%d\", " A ");"
        else if (o == 6) s = "putchar(" A ");"
        else if (o == 7) s = A " = " b[i] ";"
        else if (o == 8) s = "x = " A "; y = " B "; C[y] = C[x];"
        else if (o == 9) s = "m = line(buf); k = (signed char)" b[i] "; if (m > k) m = k; for (x = 0; x < m && (C - M) + " a[i] " + x < 65536; x++) C[" a[i] " + x] = (unsigned char)buf[x];"
        else if (o == 10) s = "line(buf); " A " = (unsigned char)atoi(buf);"
        else if (o == 11) s = "if (ns == cs) grow(&S, &cs); S[ns++] = " A ";"
        else if (o == 12) s = "if (ns) " A " = (unsigned char)S[--ns]; else { puts(\"Stack is empty!\"); " A " = 255; }"
        else if (o == 13) s = (label[a[i]] == i ? "L" a[i] ":;" : ";")
        else if (o == 14) s = ((a[i]) in label ? "goto L" a[i] ";" : ";")
        else if (o >= 15 && o <= 20) {
            cmp = o == 15 ? ">" : o == 16 ? "<" : o == 17 ? ">=" : o == 18 ? "<=" : o == 19 ? "==" : "!="
            s = A " = " A " " cmp " " B ";"
        }
        else if (o == 21) s = A " = " A " && " B ";"
        else if (o == 22) s = A " = " A " || " B ";"
        else if (o == 23) s = A " ^= " B ";"
        else if (o == 24) s = A " = !" A ";"
        else if (o == 25) s = ((b[i]) in label ? "if (!" A ") goto L" b[i] ";" : ";")
        else if (o == 26) s = "if (nk == ck) grow(&K, &ck); K[nk++] = " i ";" ((a[i]) in label ? " goto L" a[i] ";" : "") " after" i ":;"
        else if (o == 27) s = "if (!nk) return 0; goto *AFTER[K[--nk]];"
        else if (o == 28) s = A " += " b[i] ";"
        else if (o == 29) s = A " -= " b[i] ";"
        else if (o == 30) s = "k = rand(); x = " A "; m = " B " - x + 1; " A " = (unsigned char)(x + (m == 0 ? k % 256 : k % m));"
        else s = "C = M + 256 * " A ";"
        print "    " s
    }
    print "    return 0;\n}"
}
