/* A user's program of libkelvo: compresses a buffer with the stream
 * interface, decompresses it again and checks that the bytes came back. */
#include <kelvo.h>
#include <stdio.h>
#include <string.h>

/* Each step that can fail has its own exit status, 1 to 4, and 0 means that the round trip
   succeeded. */
int main(void) {
    static unsigned char text[20000];
    static unsigned char packed[30000];
    static unsigned char unpacked[20000];
    /* The 11-character pattern shifts up by one value every 1000 bytes. */
    for (size_t i = 0; i < sizeof text; i++) text[i] = (unsigned char)("kelvo user "[i % 11] + i / 1000);

    JxStream strm;
    memset(&strm, 0, sizeof strm);
    if (jxCompressInit(&strm, 1, 0, 0) != JX_OK) return 1;
    strm.nextIn = text;
    strm.availIn = sizeof text;
    strm.nextOut = packed;
    strm.availOut = sizeof packed;
    int code;
    /* Finishing may take several calls; any code other than JX_FINISHING, an error included, ends
       the loop. */
    do code = jxCompress(&strm, JX_ACTION_FINISH);
    while (code == JX_FINISHING);
    /* Must be read before the memset below clears the structure for decompression. */
    unsigned int packedLength = strm.totalOut;
    jxCompressEnd(&strm);
    if (code != JX_END_OF_STREAM) return 2;

    memset(&strm, 0, sizeof strm);
    if (jxDecompressInit(&strm, 0, 0) != JX_OK) return 3;
    strm.nextIn = packed;
    strm.availIn = packedLength;
    strm.nextOut = unpacked;
    strm.availOut = sizeof unpacked;
    code = jxDecompress(&strm);
    unsigned int unpackedLength = strm.totalOut;
    jxDecompressEnd(&strm);
    /* The length is compared first, so memcmp only decides once all 20000 bytes were produced. */
    if (code != JX_END_OF_STREAM || unpackedLength != sizeof text || memcmp(text, unpacked, sizeof text) != 0)
        return 4;

    printf("libkelvo %s: %u -> %u bytes and back\n", jxlibVersion(), (unsigned)sizeof text, packedLength);
    return 0;
}
