/* Drives the library from plain C through its public header alone: a round
 * trip through the stdio-style handles and the one-shot buffers. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelvo.h"

/* At level 2, used below, a block takes a little under 200000 bytes, so 300000 bytes make the
   stream cross a block boundary. */
#define DATA_SIZE 300000

static int fail(const char *what) {
    fprintf(stderr, "c_api_roundtrip: %s\n", what);
    return 1;
}

/* Fills the buffer with repeatable word text. Masking the seed to 31 bits gives the same sequence
   whether unsigned long has 32 or 64 bits; the last word is cut off at n. */
static void fillData(unsigned char *data, size_t n) {
    static const char *const words[] = {"block ", "sort ", "rotation ", "table ", "run\n"};
    unsigned long seed = 12345;
    size_t pos = 0;
    while (pos < n) {
        const char *w;
        seed = (seed * 1103515245UL + 12345UL) & 0x7fffffffUL;
        for (w = words[seed % 5]; *w != '\0' && pos < n; w++) data[pos++] = (unsigned char)*w;
    }
}

int main(int argc, char **argv) {
    const char *path;
    unsigned char *data, *back, *packed;
    unsigned int packedLen, backLen;
    JxFile *h;
    int total, n;

    if (argc != 2) return fail("usage: c_api_roundtrip FILE");
    path = argv[1];
    if (strcmp(jxlibVersion(), KELVO_VERSION_STRING) != 0) return fail("version text");

    data = (unsigned char *)malloc(DATA_SIZE);
    /* The spare byte lets the read loop ask for more than was written, so a stream that decodes
       too long shows up as total 300001. */
    back = (unsigned char *)malloc(DATA_SIZE + 1);
    packed = (unsigned char *)malloc(DATA_SIZE + DATA_SIZE / 50 + 600);
    if (data == NULL || back == NULL || packed == NULL) return fail("out of memory");
    fillData(data, DATA_SIZE);

    /* Write in uneven pieces so blocks fill across calls. */
    h = jxopen(path, "wb2");
    if (h == NULL) return fail("jxopen for writing");
    for (total = 0; total < DATA_SIZE; total += n) {
        /* Gives seven pieces of 40000 and a last one of 20000. */
        n = DATA_SIZE - total < 40000 ? DATA_SIZE - total : 40000;
        if (jxwrite(h, data + total, n) != n) return fail("jxwrite");
    }
    /* The comparison with the one-shot stream at the end holds only if this flush does not end a
       block early. */
    if (jxflush(h) != 0) return fail("jxflush");
    jxclose(h);

    h = jxopen(path, "rs");
    if (h == NULL) return fail("jxopen for reading");
    total = 0;
    /* Each request is capped by the room left in back. The loop ends on 0 at the end of the stream
       or on a negative error. */
    while ((n = jxread(h, back + total, DATA_SIZE + 1 - total < 9999 ? DATA_SIZE + 1 - total : 9999)) > 0)
        total += n;
    if (n < 0) return fail("jxread");
    if (jxread(h, back, 1) != 0) return fail("jxread after the end");
    jxclose(h);
    if (total != DATA_SIZE || memcmp(data, back, DATA_SIZE) != 0) return fail("stdio round trip differs");

    /* In and out value: the capacity goes in (306600 here), the compressed length comes out. */
    packedLen = DATA_SIZE + DATA_SIZE / 50 + 600;
    /* Work factor 0 means the default of 30, which the stdio-style writer also uses; the file
       comparison below depends on that. */
    if (jxBuffToBuffCompress(packed, &packedLen, data, DATA_SIZE, 2, 0, 0) != JX_OK)
        return fail("jxBuffToBuffCompress");
    backLen = DATA_SIZE;
    if (jxBuffToBuffDecompress(back, &backLen, packed, packedLen, 0, 0) != JX_OK)
        return fail("jxBuffToBuffDecompress");
    if (backLen != DATA_SIZE || memcmp(data, back, DATA_SIZE) != 0) return fail("buffer round trip differs");

    /* The file written by the handle is the same stream as the buffer's. */
    {
        FILE *f = fopen(path, "rb");
        size_t got;
        if (f == NULL) return fail("reopen");
        got = fread(back, 1, DATA_SIZE, f);
        fclose(f);
        if (got != packedLen || memcmp(back, packed, packedLen) != 0) return fail("file differs from buffer stream");
    }

    remove(path);
    free(data);
    free(back);
    free(packed);
    printf("c_api_roundtrip: %d bytes, %u compressed\n", DATA_SIZE, packedLen);
    return 0;
}
