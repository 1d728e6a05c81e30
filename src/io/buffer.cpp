// One-shot buffer functions: one stream step over a whole buffer each.
#include "kelvo.h"
#include "common/limits.h"

namespace {

void prepareLocalStream(JxStream *strm, const void *source, unsigned int sourceLen,
                        void *dest, unsigned int destLen) {
    strm->allocFn = nullptr;
    strm->freeFn = nullptr;
    strm->allocContext = nullptr;
    strm->nextIn = static_cast<const unsigned char *>(source);
    strm->availIn = sourceLen;
    strm->nextOut = static_cast<unsigned char *>(dest);
    strm->availOut = destLen;
}

}  // namespace

extern "C" int jxBuffToBuffCompress(void *dest, unsigned int *destLen, const void *source,
                                    unsigned int sourceLen, int blockSizeLevel, int verbosity,
                                    int workLimitFactor) {
    if (dest == nullptr || destLen == nullptr || source == nullptr || !kelvo::validBlockSizeLevel(blockSizeLevel) ||
        !kelvo::validVerbosity(verbosity) || !kelvo::validWorkLimitFactor(workLimitFactor))
        return JX_PARAM_ERROR;

    JxStream strm;
    prepareLocalStream(&strm, source, sourceLen, dest, *destLen);
    int rc = jxCompressInit(&strm, blockSizeLevel, verbosity, workLimitFactor);
    if (rc != JX_OK) return rc;

    // One finish call takes all input and writes every block the output
    // space allows; a stream still finishing did not fit.
    rc = jxCompress(&strm, JX_ACTION_FINISH);
    if (rc == JX_END_OF_STREAM) {
        *destLen -= strm.availOut;
        rc = JX_OK;
    } else if (rc == JX_FINISHING) {
        rc = JX_OUTBUFF_FULL;
    }
    jxCompressEnd(&strm);
    return rc;
}

extern "C" int jxBuffToBuffDecompress(void *dest, unsigned int *destLen, const void *source,
                                      unsigned int sourceLen, int lowMemory, int verbosity) {
    if (dest == nullptr || destLen == nullptr || source == nullptr ||
        !kelvo::validLowMemory(lowMemory) || !kelvo::validVerbosity(verbosity))
        return JX_PARAM_ERROR;

    JxStream strm;
    prepareLocalStream(&strm, source, sourceLen, dest, *destLen);
    int rc = jxDecompressInit(&strm, verbosity, lowMemory);
    if (rc != JX_OK) return rc;

    rc = jxDecompress(&strm);
    if (rc == JX_END_OF_STREAM) {
        *destLen -= strm.availOut;
        rc = JX_OK;
    } else if (rc == JX_OK) {
        // Stopped short of the end: whichever side ran dry decides.
        rc = strm.availOut > 0 ? JX_UNEXPECTED_EOF : JX_OUTBUFF_FULL;
    } else {
        // Any failure of the stream itself is reported as one code.
        rc = JX_SEQUENCE_ERROR;
    }
    jxDecompressEnd(&strm);
    return rc;
}
