// A stream record handed to a function of the other direction: every
// stream function must answer JX_PARAM_ERROR and leave the record and its
// private state as they were, whether the stream is fresh or part-way
// through a block.  Under AddressSanitizer the test also shows that nothing
// is freed that should not be, and, once each stream is ended by its own
// End function, that nothing leaks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decode/decoder_state.h"
#include "kelvo.h"
#include "stream/encoder_state.h"
#include "support/test_support.h"

using namespace kelvo;
using kelvo::test::Bytes;

namespace {

const Bytes &input() {
    static const Bytes bytes = kelvo::test::textLike(300000, 5);
    return bytes;
}

const Bytes &compressed() {
    static const Bytes stream = [] {
        Bytes out(input().size() + input().size() / 100 + 600);
        unsigned len = static_cast<unsigned>(out.size());
        EXPECT_EQ(jxBuffToBuffCompress(out.data(), &len, input().data(), static_cast<unsigned>(input().size()), 1,
                                       0, 0),
                  JX_OK);
        out.resize(len);
        return out;
    }();
    return stream;
}

struct Stream {
    JxStream strm{};
    Bytes out = Bytes(1 << 16);
    bool compressing = false;
};

// Fresh: just initialised.  Part-way: a compression stream that has taken
// input into its block, or a decompression stream that has read into the
// middle of a block.
void open(Stream &s, bool compressing, bool partWay) {
    s.compressing = compressing;
    if (compressing) {
        ASSERT_EQ(jxCompressInit(&s.strm, 1, 0, 0), JX_OK);
        if (!partWay) return;
        s.strm.nextIn = input().data();
        s.strm.availIn = 50000;
        s.strm.nextOut = s.out.data();
        s.strm.availOut = static_cast<unsigned>(s.out.size());
        ASSERT_EQ(jxCompress(&s.strm, JX_ACTION_RUN), JX_RUNNING);
    } else {
        ASSERT_EQ(jxDecompressInit(&s.strm, 0, 0), JX_OK);
        if (!partWay) return;
        s.strm.nextIn = compressed().data();
        s.strm.availIn = static_cast<unsigned>(compressed().size() / 3);
        s.strm.nextOut = s.out.data();
        s.strm.availOut = static_cast<unsigned>(s.out.size());
        ASSERT_EQ(jxDecompress(&s.strm), JX_OK);
        // It stopped inside a block, for want of input.
        ASSERT_LE(s.strm.availIn, 8u);
    }
}

size_t stateSize(const Stream &s) { return s.compressing ? sizeof(EncoderState) : sizeof(DecoderState); }

Bytes snapshot(const Stream &s) {
    const auto *p = static_cast<const uint8_t *>(s.strm.state);
    Bytes bytes(reinterpret_cast<const uint8_t *>(&s.strm), reinterpret_cast<const uint8_t *>(&s.strm + 1));
    bytes.insert(bytes.end(), p, p + stateSize(s));
    return bytes;
}

struct Misuse {
    const char *name;
    bool onCompression;   // the record it is handed belongs to a compression stream
    std::function<int(JxStream *)> call;
};

const std::vector<Misuse> &misuses() {
    static const std::vector<Misuse> table = {
        {"jxDecompress", true, [](JxStream *s) { return jxDecompress(s); }},
        {"jxDecompressEnd", true, [](JxStream *s) { return jxDecompressEnd(s); }},
        {"jxCompress run", false, [](JxStream *s) { return jxCompress(s, JX_ACTION_RUN); }},
        {"jxCompress flush", false, [](JxStream *s) { return jxCompress(s, JX_ACTION_FLUSH); }},
        {"jxCompress finish", false, [](JxStream *s) { return jxCompress(s, JX_ACTION_FINISH); }},
        {"jxCompressEnd", false, [](JxStream *s) { return jxCompressEnd(s); }},
    };
    return table;
}

}  // namespace

TEST(StreamKind, FunctionsOfTheOtherDirectionRefuseTheRecordAndTouchNothing) {
    for (const Misuse &m : misuses()) {
        for (bool partWay : {false, true}) {
            SCOPED_TRACE(std::string(m.name) + (partWay ? ", part-way" : ", fresh"));
            Stream s;
            open(s, m.onCompression, partWay);
            const Bytes before = snapshot(s);
            EXPECT_EQ(m.call(&s.strm), JX_PARAM_ERROR);
            EXPECT_EQ(snapshot(s), before);
            // The stream still works, and its own End releases everything.
            if (s.compressing) {
                s.strm.nextIn = input().data();
                s.strm.availIn = 1000;
                s.strm.nextOut = s.out.data();
                s.strm.availOut = static_cast<unsigned>(s.out.size());
                EXPECT_EQ(jxCompress(&s.strm, JX_ACTION_RUN), JX_RUNNING);
                EXPECT_EQ(jxCompressEnd(&s.strm), JX_OK);
            } else {
                EXPECT_EQ(jxDecompressEnd(&s.strm), JX_OK);
            }
            EXPECT_EQ(s.strm.state, nullptr);
        }
    }
}

TEST(StreamKind, DecompressionRecordStillDecodesAfterTheMisuse) {
    Stream s;
    open(s, false, true);
    EXPECT_EQ(jxCompress(&s.strm, JX_ACTION_FINISH), JX_PARAM_ERROR);
    EXPECT_EQ(jxCompressEnd(&s.strm), JX_PARAM_ERROR);
    Bytes out;
    out.insert(out.end(), s.out.data(), s.strm.nextOut);
    s.strm.availIn = static_cast<unsigned>(compressed().data() + compressed().size() - s.strm.nextIn);
    int r = JX_OK;
    while (r == JX_OK) {
        s.strm.nextOut = s.out.data();
        s.strm.availOut = static_cast<unsigned>(s.out.size());
        r = jxDecompress(&s.strm);
        out.insert(out.end(), s.out.data(), s.strm.nextOut);
    }
    EXPECT_EQ(r, JX_END_OF_STREAM);
    EXPECT_EQ(out, input());
    EXPECT_EQ(jxDecompressEnd(&s.strm), JX_OK);
}
