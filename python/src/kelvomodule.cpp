// kelvomodule.cpp - kelvo._kelvo, the native half of the kelvo package: the
// one-shot functions and the incremental compressor and decompressor, over
// the public headers of libkelvo only.
//
// Every call into the library runs with the GIL released, on buffers that
// this module owns or on the caller's buffer held through the buffer
// protocol.  The library's counts are 32-bit, so larger inputs and outputs
// are handed over in pieces of at most pieceLimit bytes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "blocks.h"
#include "buffers.h"
#include "kelvo.h"
#include "kelvo_parallel.h"

using kelvopy::OutBuffer;

namespace {
PyObject *KelvoError = nullptr;
}

namespace kelvopy {

PyObject *errorType() { return KelvoError; }

PyObject *bytesFrom(const OutBuffer &out) {
    // Large copies into the result are made with the GIL released.
    constexpr size_t kCopyWithoutGil = size_t(1) << 20;
    size_t n = out.size();
    PyObject *result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!result) return nullptr;
    char *to = PyBytes_AS_STRING(result);
    if (n >= kCopyWithoutGil) {
        Py_BEGIN_ALLOW_THREADS
        memcpy(to, out.data(), n);
        Py_END_ALLOW_THREADS
    } else if (n) {
        memcpy(to, out.data(), n);
    }
    return result;
}

}  // namespace kelvopy

namespace {

using kelvopy::bytesFrom;

// Output built in place in a bytes object, so that a large result is never
// copied: it grows (taking the GIL for that) and is cut to size at the end.
// Made and taken with the GIL held; filled without it.
class BytesBuffer : public OutBuffer {
public:
    ~BytesBuffer() override {
        Py_XDECREF(bytes_);
        data_ = nullptr;  // the bytes object's, not ours to free
    }
    // The bytes written, as a bytes object; null with an exception set.
    PyObject *take() {
        if (!bytes_) return PyBytes_FromStringAndSize(nullptr, 0);
        if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(size_)) < 0) {
            data_ = nullptr;
            return nullptr;
        }
        PyObject *result = bytes_;
        bytes_ = nullptr;
        data_ = nullptr;
        return result;
    }

protected:
    bool regrow(size_t capacity) override {
        if (capacity > static_cast<size_t>(PY_SSIZE_T_MAX)) return false;
        PyGILState_STATE gil = PyGILState_Ensure();
        bool done;
        if (!bytes_) {
            bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
            done = bytes_ != nullptr;
        } else {
            done = _PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(capacity)) == 0;
        }
        if (done) {
            data_ = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(bytes_));
            capacity_ = capacity;
        } else {
            PyErr_Clear();  // reported as the library's out-of-memory result
            data_ = nullptr;
            size_ = capacity_ = 0;
        }
        PyGILState_Release(gil);
        return done;
    }

private:
    PyObject *bytes_ = nullptr;
};

// The largest piece of input or output handed to one library call.  Tests
// lower it to reach the piecewise paths with small data.
size_t pieceLimit = size_t(1) << 30;


bool checkLevel(int level) {
    if (level < 1 || level > 9) {
        PyErr_Format(PyExc_ValueError, "level must be between 1 and 9, not %d", level);
        return false;
    }
    return true;
}

bool checkThreads(int threads) {
    if (threads < 0) {
        PyErr_Format(PyExc_ValueError,
                     "threads must be 0 (one per usable CPU) or a positive count, not %d", threads);
        return false;
    }
    return true;
}

int resolveThreads(int threads) { return threads == 0 ? jxParallelUsableCpus() : threads; }

// Where a decompression failed, for the message.
struct Failure {
    int code = JX_OK;
    unsigned long long stream = 0;     // 1-based; 0 when not known
    unsigned long long offset = 0;     // compressed bytes read when it was found
    bool offsetKnown = false;
    bool trailing = false;             // bytes after a stream that begin none
    unsigned long long block = 0;      // 1-based within the stream; 0 when not known
};

PyObject *raiseFailure(const Failure &f) {
    std::string stream = f.stream ? "stream " + std::to_string(f.stream) : "the stream";
    std::string at = f.offsetKnown ? " (compressed byte " + std::to_string(f.offset) + ")" : "";
    switch (f.code) {
    case JX_DATA_ERROR_MAGIC:
        if (f.trailing)
            PyErr_Format(KelvoError,
                         "trailing data%s after the last stream is not a kelvo stream "
                         "(no signature 'JXh1'..'JXh9')",
                         at.c_str());
        else
            PyErr_SetString(KelvoError,
                            "not a kelvo stream: the data does not begin with the signature "
                            "'JXh' and a level digit 1..9");
        break;
    case JX_DATA_ERROR:
        if (f.block)
            PyErr_Format(KelvoError,
                         "corrupt data in block %llu of %s%s: the block is malformed or fails "
                         "its CRC check",
                         f.block, stream.c_str(), at.c_str());
        else
            PyErr_Format(KelvoError,
                         "corrupt data in %s%s: a block is malformed or fails its CRC check",
                         stream.c_str(), at.c_str());
        break;
    case JX_UNEXPECTED_EOF:
        if (f.offsetKnown && f.offset == 0)
            PyErr_SetString(KelvoError, "no data: an empty input is not a kelvo stream");
        else
            PyErr_Format(KelvoError, "compressed data ended before the end of %s%s",
                         stream.c_str(), at.c_str());
        break;
    case JX_MEM_ERROR:
        PyErr_SetString(PyExc_MemoryError, "kelvo: out of memory");
        break;
    case JX_IO_ERROR:
        PyErr_SetString(PyExc_OSError, "kelvo: reading or writing a memory stream failed");
        break;
    default:
        PyErr_Format(PyExc_SystemError, "kelvo: unexpected library result %d", f.code);
        break;
    }
    return nullptr;
}

// Names the damaged block, and where it begins.
void nameDamage(Failure &f, const kelvopy::Damage &damage) {
    f.stream = damage.stream;
    f.block = damage.block;
    f.offset = damage.byte;
    f.offsetKnown = true;
}

PyObject *raiseCode(int code) {
    Failure f;
    f.code = code;
    return raiseFailure(f);
}

// The rule of kelvo_parallel.h for what begins another stream.
bool beginsStream(const unsigned char *p, size_t n) {
    return n >= 4 && p[0] == 'J' && p[1] == 'X' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9';
}

// ------------------------------------------------------------ one-shot work
// These run without the GIL and touch no Python object.

int compressSerial(const unsigned char *src, size_t len, int level, OutBuffer &out) {
    JxStream strm;
    memset(&strm, 0, sizeof strm);
    int r = jxCompressInit(&strm, level, 0, 0);
    if (r != JX_OK) return r;
    out.reserve(std::min(len + len / 64 + 4096, pieceLimit));
    size_t left = len;
    const unsigned char *next = src;
    auto give = [&](int action) {
        if (!out.reserve(size_t(1) << 16)) return JX_MEM_ERROR;
        strm.nextOut = out.end();
        strm.availOut = static_cast<unsigned>(std::min(out.room(), pieceLimit));
        unsigned before = strm.availOut;
        int rc = jxCompress(&strm, action);
        out.advance(before - strm.availOut);
        return rc;
    };
    while (left > pieceLimit) {
        strm.nextIn = next;
        strm.availIn = static_cast<unsigned>(pieceLimit);
        while (strm.availIn) {
            r = give(JX_ACTION_RUN);
            if (r != JX_RUNNING) goto done;
        }
        next += pieceLimit;
        left -= pieceLimit;
    }
    strm.nextIn = next;
    strm.availIn = static_cast<unsigned>(left);
    do r = give(JX_ACTION_FINISH);
    while (r == JX_FINISHING);
    if (r == JX_END_OF_STREAM) r = JX_OK;
done:
    jxCompressEnd(&strm);
    return r;
}

int compressParallel(const unsigned char *src, size_t len, int level, int threads,
                     OutBuffer &out) {
    size_t bound = len + len / 50 + 4096;
    if (len <= UINT_MAX && bound <= UINT_MAX && bound <= pieceLimit) {
        if (!out.reserve(bound)) return JX_MEM_ERROR;
        unsigned destLen = static_cast<unsigned>(bound);
        int r = jxParallelBuffToBuffCompress(out.end(), &destLen, src, static_cast<unsigned>(len),
                                             level, 0, 0, threads);
        if (r == JX_OK) out.advance(destLen);
        if (r != JX_OUTBUFF_FULL) return r;
    }
    FILE *in = kelvopy::openMemoryReader(src, len);
    FILE *to = kelvopy::openBufferWriter(&out);
    int r = JX_MEM_ERROR;
    if (in && to) r = jxParallelCompressFile(in, to, level, 0, 0, threads, nullptr, nullptr);
    if (in) fclose(in);
    if (to) fclose(to);
    return r;
}

Failure decompressSerial(const unsigned char *src, size_t len, int lowMemory, OutBuffer &out) {
    Failure f;
    size_t pos = 0;
    if (len == 0) {
        f.code = JX_UNEXPECTED_EOF;
        f.offsetKnown = true;
        return f;
    }
    // Room for a good ratio at once: pages not written are never touched.
    out.reserve(std::min(len * 16, size_t(1) << 28) + 4096);
    for (;;) {
        JxStream strm;
        memset(&strm, 0, sizeof strm);
        f.stream++;
        int r = jxDecompressInit(&strm, 0, lowMemory);
        if (r != JX_OK) {
            f.code = r;
            return f;
        }
        for (;;) {
            if (!out.reserve(size_t(1) << 20)) {
                r = JX_MEM_ERROR;
                break;
            }
            size_t piece = std::min(len - pos, pieceLimit);
            strm.nextIn = src + pos;
            strm.availIn = static_cast<unsigned>(piece);
            strm.nextOut = out.end();
            strm.availOut = static_cast<unsigned>(std::min(out.room(), pieceLimit));
            unsigned roomBefore = strm.availOut;
            r = jxDecompress(&strm);
            pos += piece - strm.availIn;
            out.advance(roomBefore - strm.availOut);
            if (r != JX_OK) break;
            if (pos == len && strm.availOut > 0) {
                r = JX_UNEXPECTED_EOF;
                break;
            }
        }
        jxDecompressEnd(&strm);
        if (r != JX_END_OF_STREAM) {
            f.code = r;
            f.offset = pos;
            f.offsetKnown = true;
            return f;
        }
        if (pos == len) return f;
        if (!beginsStream(src + pos, len - pos)) {
            f.trailing = true;
            f.code = JX_DATA_ERROR_MAGIC;
            f.offset = pos;
            f.offsetKnown = true;
            return f;
        }
    }
}

Failure decompressParallel(const unsigned char *src, size_t len, int lowMemory, int threads,
                           OutBuffer &out) {
    Failure f;
    out.reserve(std::min(len * 16, size_t(1) << 28) + 4096);
    FILE *in = kelvopy::openMemoryReader(src, len);
    FILE *to = kelvopy::openBufferWriter(&out);
    unsigned long long bytesIn = 0;
    int garbage = 0;
    f.code = JX_MEM_ERROR;
    if (in && to)
        f.code = jxParallelDecompressFile(in, to, lowMemory, 0, threads, &bytesIn, nullptr, &garbage);
    if (len == 0) f.offsetKnown = true;  // "no data"
    if (in) fclose(in);
    if (to) fclose(to);
    if (f.code == JX_OK && garbage) {
        f.code = JX_DATA_ERROR_MAGIC;
        f.trailing = true;
        f.offset = bytesIn;
        f.offsetKnown = true;
    }
    return f;
}

// ------------------------------------------------------------ module functions

PyObject *kelvo_compress(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"data", "level", "threads", nullptr};
    Py_buffer data;
    int level = 9, threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|i$i:compress", const_cast<char **>(keywords),
                                     &data, &level, &threads))
        return nullptr;
    if (!checkLevel(level) || !checkThreads(threads)) {
        PyBuffer_Release(&data);
        return nullptr;
    }
    threads = resolveThreads(threads);
    OutBuffer out;
    int r;
    const auto *src = static_cast<const unsigned char *>(data.buf);
    size_t len = static_cast<size_t>(data.len);
    Py_BEGIN_ALLOW_THREADS
    r = threads == 1 ? compressSerial(src, len, level, out)
                     : compressParallel(src, len, level, threads, out);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    if (r != JX_OK) return raiseCode(r);
    return bytesFrom(out);
}

PyObject *kelvo_decompress(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"data", "threads", "low_memory", nullptr};
    Py_buffer data;
    int threads = 1, lowMemory = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$ip:decompress", const_cast<char **>(keywords),
                                     &data, &threads, &lowMemory))
        return nullptr;
    if (!checkThreads(threads)) {
        PyBuffer_Release(&data);
        return nullptr;
    }
    threads = resolveThreads(threads);
    BytesBuffer out;
    Failure f;
    const auto *src = static_cast<const unsigned char *>(data.buf);
    size_t len = static_cast<size_t>(data.len);
    Py_BEGIN_ALLOW_THREADS
    f = threads == 1 ? decompressSerial(src, len, lowMemory, out)
                     : decompressParallel(src, len, lowMemory, threads, out);
    kelvopy::Damage damage;
    if (f.code == JX_DATA_ERROR && kelvopy::locateDamage(src, len, threads, &damage))
        nameDamage(f, damage);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    if (f.code != JX_OK) return raiseFailure(f);
    return out.take();
}

// The parallel FILE functions over two descriptors, which they take over
// and close.  For KelvoFile with threads: the file's bytes come and go
// through pipes that Python threads feed and drain.
PyObject *kelvo_parallel_fds(PyObject *, PyObject *args) {
    int compressing, inFd, outFd, setting, threads;
    if (!PyArg_ParseTuple(args, "piiii:_parallel_fds", &compressing, &inFd, &outFd, &setting,
                          &threads))
        return nullptr;
    FILE *in = fdopen(inFd, "rb");
    FILE *out = in ? fdopen(outFd, "wb") : nullptr;
    if (!in || !out) {
        PyErr_SetFromErrno(PyExc_OSError);
        if (in) fclose(in);
        else close(inFd);
        close(outFd);
        return nullptr;
    }
    Failure f;
    unsigned long long bytesIn = 0;
    int garbage = 0;
    Py_BEGIN_ALLOW_THREADS
    if (compressing)
        f.code = jxParallelCompressFile(in, out, setting, 0, 0, threads, nullptr, nullptr);
    else
        f.code = jxParallelDecompressFile(in, out, setting, 0, threads, &bytesIn, nullptr, &garbage);
    fclose(in);
    if (fclose(out) != 0 && f.code == JX_OK) f.code = JX_IO_ERROR;
    Py_END_ALLOW_THREADS
    if (f.code == JX_UNEXPECTED_EOF) {
        PyErr_SetString(PyExc_EOFError,
                        "compressed file ended before the end of the kelvo stream (it is truncated)");
        return nullptr;
    }
    if (f.code != JX_OK) return raiseFailure(f);
    return PyBool_FromLong(garbage);
}

PyObject *kelvo_set_piece_limit(PyObject *, PyObject *arg) {
    Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 1 || static_cast<size_t>(n) > (size_t(1) << 30)) {
        PyErr_SetString(PyExc_ValueError, "the piece limit must be between 1 and 2**30");
        return nullptr;
    }
    size_t old = pieceLimit;
    pieceLimit = static_cast<size_t>(n);
    return PyLong_FromSize_t(old);
}

PyObject *kelvo_usable_cpus(PyObject *, PyObject *) { return PyLong_FromLong(jxParallelUsableCpus()); }

// _damage(source, threads): the KelvoError that names the first damaged
// block of source (a bytes-like object, or a descriptor read from its
// offset on), or None when a scan finds none.
PyObject *kelvo_damage(PyObject *, PyObject *args) {
    PyObject *source;
    int threads;
    if (!PyArg_ParseTuple(args, "Oi:_damage", &source, &threads)) return nullptr;
    if (!checkThreads(threads)) return nullptr;
    threads = resolveThreads(threads);
    kelvopy::Damage damage;
    bool found;
    if (PyLong_Check(source)) {
        int fd = _PyLong_AsInt(source);
        if (fd == -1 && PyErr_Occurred()) return nullptr;
        Py_BEGIN_ALLOW_THREADS
        found = kelvopy::locateDamageFd(fd, threads, &damage);
        Py_END_ALLOW_THREADS
    } else {
        Py_buffer view;
        if (PyObject_GetBuffer(source, &view, PyBUF_SIMPLE) < 0) return nullptr;
        Py_BEGIN_ALLOW_THREADS
        found = kelvopy::locateDamage(view.buf, static_cast<size_t>(view.len), threads, &damage);
        Py_END_ALLOW_THREADS
        PyBuffer_Release(&view);
    }
    if (!found) Py_RETURN_NONE;
    Failure f;
    f.code = JX_DATA_ERROR;
    nameDamage(f, damage);
    raiseFailure(f);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

PyObject *kelvo_begins_stream(PyObject *, PyObject *arg) {
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return nullptr;
    bool begins = beginsStream(static_cast<const unsigned char *>(view.buf),
                               static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return PyBool_FromLong(begins);
}

// ------------------------------------------------------------ locking

#define ACQUIRE_LOCK(obj)                                   \
    do {                                                    \
        if (!PyThread_acquire_lock((obj)->lock, 0)) {       \
            Py_BEGIN_ALLOW_THREADS                          \
            PyThread_acquire_lock((obj)->lock, 1);          \
            Py_END_ALLOW_THREADS                            \
        }                                                   \
    } while (0)
#define RELEASE_LOCK(obj) PyThread_release_lock((obj)->lock)

// ------------------------------------------------------------ KelvoCompressor

struct CompressorObject {
    PyObject_HEAD
    JxStream strm;  // must not move while open: the library points back to it
    PyThread_type_lock lock;
    bool open;
    bool flushed;
};

PyObject *Compressor_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"level", nullptr};
    int level = 9;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:KelvoCompressor", const_cast<char **>(keywords),
                                     &level))
        return nullptr;
    if (!checkLevel(level)) return nullptr;
    auto *self = reinterpret_cast<CompressorObject *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->lock = PyThread_allocate_lock();
    if (!self->lock) {
        Py_DECREF(self);
        PyErr_SetString(PyExc_MemoryError, "unable to allocate lock");
        return nullptr;
    }
    memset(&self->strm, 0, sizeof self->strm);
    int r = jxCompressInit(&self->strm, level, 0, 0);
    if (r != JX_OK) {
        Py_DECREF(self);
        return raiseCode(r);
    }
    self->open = true;
    return reinterpret_cast<PyObject *>(self);
}

void Compressor_dealloc(CompressorObject *self) {
    if (self->open) jxCompressEnd(&self->strm);
    if (self->lock) PyThread_free_lock(self->lock);
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(reinterpret_cast<PyObject *>(self));
}

// Runs the stream with `action` over the input until the input is taken and
// no output is pending (run) or the stream has ended (finish).
int compressorDrive(JxStream *strm, const unsigned char *src, size_t len, int action,
                    OutBuffer &out) {
    unsigned roomLeft = 0;
    auto give = [&](int act) {
        if (!out.reserve(size_t(1) << 16)) return JX_MEM_ERROR;
        strm->nextOut = out.end();
        strm->availOut = static_cast<unsigned>(std::min(out.room(), pieceLimit));
        unsigned before = strm->availOut;
        int rc = jxCompress(strm, act);
        out.advance(before - strm->availOut);
        roomLeft = strm->availOut;
        // A run call with nothing to take or deliver: the work is done.
        if (rc == JX_PARAM_ERROR && act == JX_ACTION_RUN && before > 0) rc = JX_RUNNING;
        strm->availOut = 0;
        strm->nextOut = nullptr;
        return rc;
    };
    if (action == JX_ACTION_FINISH) {
        strm->nextIn = src;
        strm->availIn = 0;
        int r;
        do r = give(JX_ACTION_FINISH);
        while (r == JX_FINISHING);
        return r == JX_END_OF_STREAM ? JX_OK : r;
    }
    size_t left = len;
    const unsigned char *next = src;
    do {
        size_t piece = std::min(left, pieceLimit);
        strm->nextIn = next;
        strm->availIn = static_cast<unsigned>(piece);
        // Until the piece is taken, and then while output filled the room.
        for (;;) {
            int r = give(JX_ACTION_RUN);
            if (r != JX_RUNNING) return r;
            if (strm->availIn == 0 && roomLeft > 0) break;
        }
        next += piece;
        left -= piece;
    } while (left);
    strm->nextIn = nullptr;
    return JX_OK;
}

PyObject *Compressor_compress(CompressorObject *self, PyObject *arg) {
    Py_buffer data;
    if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject *result = nullptr;
    ACQUIRE_LOCK(self);
    if (self->flushed) {
        PyErr_SetString(PyExc_ValueError, "Compressor has been flushed");
    } else {
        OutBuffer out;
        int r;
        Py_BEGIN_ALLOW_THREADS
        r = compressorDrive(&self->strm, static_cast<const unsigned char *>(data.buf),
                            static_cast<size_t>(data.len), JX_ACTION_RUN, out);
        Py_END_ALLOW_THREADS
        if (r == JX_OK) {
            result = bytesFrom(out);
        } else {
            raiseCode(r);
        }
    }
    RELEASE_LOCK(self);
    PyBuffer_Release(&data);
    return result;
}

PyObject *Compressor_flush(CompressorObject *self, PyObject *) {
    PyObject *result = nullptr;
    ACQUIRE_LOCK(self);
    if (self->flushed) {
        PyErr_SetString(PyExc_ValueError, "Repeated call to flush()");
    } else {
        self->flushed = true;
        OutBuffer out;
        int r;
        Py_BEGIN_ALLOW_THREADS
        r = compressorDrive(&self->strm, nullptr, 0, JX_ACTION_FINISH, out);
        jxCompressEnd(&self->strm);
        Py_END_ALLOW_THREADS
        self->open = false;
        if (r == JX_OK) {
            result = bytesFrom(out);
        } else {
            raiseCode(r);
        }
    }
    RELEASE_LOCK(self);
    return result;
}

PyMethodDef Compressor_methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(Compressor_compress), METH_O,
     "compress($self, data, /)\n--\n\n"
     "Give data (any bytes-like object) to the compressor.\n\n"
     "Returns the compressed bytes that are complete so far, often b'' since\n"
     "a block is written only once it is full.  The rest comes from flush()."},
    {"flush", reinterpret_cast<PyCFunction>(Compressor_flush), METH_NOARGS,
     "flush($self, /)\n--\n\n"
     "Finish the stream and return the compressed bytes still held.\n\n"
     "The compressor cannot be used after this."},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject CompressorType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ------------------------------------------------------------ KelvoDecompressor

struct DecompressorObject {
    PyObject_HEAD
    JxStream strm;  // must not move while open
    PyThread_type_lock lock;
    char eof;
    char needsInput;
    bool open;
    PyObject *unusedData;
    PyObject *failure;  // the message of the error that stopped it, or null
    // Input not yet taken, kept between calls (as LZMADecompressor does).
    unsigned char *inputBuffer;
    size_t inputBufferSize;
    const unsigned char *nextIn;  // null when no input is kept
    size_t availIn;
    unsigned long long totalIn;
    // Where the blocks lie, to name a damaged one: how many blocks have
    // begun to come out, the input taken when the last two of them were
    // decoded ([0] the last), and whether input was taken since output
    // last came.
    unsigned long long blocksBegun;
    unsigned long long decodedAt[2];
    bool mayHaveDecoded;
    // The input taken from a few bytes before the last whole block on: a
    // scan of it places the damage.  windowStart is its first byte in the
    // stream, windowBlock the number of the first whole block in it.
    unsigned char *window;
    size_t windowSize, windowRoom;
    unsigned long long windowStart, windowBlock;
    // For the messages: the stream's number, and the offset of its first
    // byte, in what the caller reads.
    unsigned long long streamNumber, streamOffset;
};

PyObject *Decompressor_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // _stream and _offset: where the stream lies in a file of several, for
    // the messages of KelvoFile.
    static const char *keywords[] = {"low_memory", "_stream", "_offset", nullptr};
    int lowMemory = 0;
    unsigned long long streamNumber = 1, streamOffset = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p$KK:KelvoDecompressor",
                                     const_cast<char **>(keywords), &lowMemory, &streamNumber,
                                     &streamOffset))
        return nullptr;
    auto *self = reinterpret_cast<DecompressorObject *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->streamNumber = streamNumber;
    self->streamOffset = streamOffset;
    self->windowBlock = 1;
    self->needsInput = 1;
    self->unusedData = PyBytes_FromStringAndSize(nullptr, 0);
    self->lock = PyThread_allocate_lock();
    if (!self->unusedData || !self->lock) {
        Py_DECREF(self);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "unable to allocate lock");
        return nullptr;
    }
    memset(&self->strm, 0, sizeof self->strm);
    int r = jxDecompressInit(&self->strm, 0, lowMemory);
    if (r != JX_OK) {
        Py_DECREF(self);
        return raiseCode(r);
    }
    self->open = true;
    return reinterpret_cast<PyObject *>(self);
}

void Decompressor_dealloc(DecompressorObject *self) {
    if (self->open) jxDecompressEnd(&self->strm);
    PyMem_Free(self->inputBuffer);
    PyMem_RawFree(self->window);
    Py_CLEAR(self->unusedData);
    Py_CLEAR(self->failure);
    if (self->lock) PyThread_free_lock(self->lock);
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(reinterpret_cast<PyObject *>(self));
}

// Keeps `taken` bytes just given to the decoder in the window, after
// dropping what lies before the last whole block.  Without the GIL.
bool keepTaken(DecompressorObject *d, const unsigned char *taken, size_t n) {
    unsigned long long from = 0, block = 1;
    if (d->blocksBegun >= 2) {
        // The decoder holds back at most four bytes of what it took, so
        // the last whole block begins no more than that before its
        // predecessor was decoded.
        from = d->decodedAt[1] > 8 ? d->decodedAt[1] - 8 : 0;
        block = d->blocksBegun;
    }
    if (from > d->windowStart) {
        size_t drop = static_cast<size_t>(std::min<unsigned long long>(from - d->windowStart, d->windowSize));
        memmove(d->window, d->window + drop, d->windowSize - drop);
        d->windowSize -= drop;
        d->windowStart += drop;
        d->windowBlock = block;
    }
    if (d->windowRoom - d->windowSize < n) {
        size_t room = std::max(d->windowSize + n, d->windowRoom * 2);
        auto *grown = static_cast<unsigned char *>(PyMem_RawRealloc(d->window, room));
        if (!grown) return false;
        d->window = grown;
        d->windowRoom = room;
    }
    memcpy(d->window + d->windowSize, taken, n);
    d->windowSize += n;
    return true;
}

// Decodes from nextIn/availIn into out, at most `limit` bytes.  Returns the
// library's result: JX_OK (input used up, or the limit reached: *full),
// JX_END_OF_STREAM, or a failure.  Without the GIL.
//
// The decoder is driven by turns in two kinds of call, so that its blocks
// can be counted: one with input and no room, which decodes at most one
// block and writes nothing; one with room and no input, which writes the
// decoded block and cannot decode the next (the few bits it holds back are
// less than a block).  Output after input was taken begins a new block.
int decompressorRun(DecompressorObject *d, size_t limit, OutBuffer &out, bool *full) {
    static unsigned char noRoom;
    *full = false;
    for (;;) {
        size_t piece = std::min(d->availIn, pieceLimit);
        d->strm.nextIn = d->nextIn;
        d->strm.availIn = static_cast<unsigned>(piece);
        d->strm.nextOut = &noRoom;
        d->strm.availOut = 0;
        int r = jxDecompress(&d->strm);
        size_t taken = piece - d->strm.availIn;
        if (taken) {
            if (!keepTaken(d, d->nextIn, taken)) return JX_MEM_ERROR;
            d->mayHaveDecoded = true;
        }
        d->nextIn += taken;
        d->availIn -= taken;
        d->totalIn += taken;
        if (r != JX_OK) return r;

        size_t want = limit - out.size();
        if (want == 0) {
            *full = true;
            return JX_OK;
        }
        size_t step = std::max<size_t>(out.size(), size_t(32) << 10);
        if (!out.reserve(std::min(want, step), limit)) return JX_MEM_ERROR;
        size_t room = std::min({out.room(), want, pieceLimit});
        d->strm.nextIn = d->nextIn;
        d->strm.availIn = 0;
        d->strm.nextOut = out.end();
        d->strm.availOut = static_cast<unsigned>(room);
        r = jxDecompress(&d->strm);
        size_t written = room - d->strm.availOut;
        out.advance(written);
        if (written && d->mayHaveDecoded) {
            d->blocksBegun++;
            d->decodedAt[1] = d->decodedAt[0];
            d->decodedAt[0] = d->totalIn;
            d->mayHaveDecoded = false;
        }
        if (r != JX_OK) return r;
        if (out.size() == limit) {
            *full = true;
            return JX_OK;
        }
        if (d->availIn == 0 && d->strm.availOut > 0) return JX_OK;
    }
}

// What to say of a failure: for damage, the block, found by a scan of the
// window.  Without the GIL.
Failure decompressorFailure(DecompressorObject *d, int code) {
    Failure f;
    f.code = code;
    f.stream = d->streamNumber;
    f.offset = d->streamOffset + d->totalIn;
    f.offsetKnown = true;
    kelvopy::Damage damage;
    bool midStream = d->windowStart > 0;
    if (code == JX_DATA_ERROR && d->windowSize &&
        kelvopy::locateDamage(d->window, d->windowSize, 1, &damage, midStream)) {
        f.block = damage.block + (midStream ? d->windowBlock - 1 : 0);
        f.offset = d->streamOffset + d->windowStart + damage.byte;
    }
    return f;
}

void dropWindow(DecompressorObject *d) {
    PyMem_RawFree(d->window);
    d->window = nullptr;
    d->windowSize = d->windowRoom = 0;
}

PyObject *decompressorFail(DecompressorObject *d, const Failure &f) {
    raiseFailure(f);
    // Remember the message: the stream cannot go on, and later calls say why.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        Py_XSETREF(d->failure, PyObject_Str(value));
        if (!d->failure) PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    return nullptr;
}

PyObject *Decompressor_decompress(DecompressorObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"data", "max_length", nullptr};
    Py_buffer data;
    Py_ssize_t maxLength = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress", const_cast<char **>(keywords),
                                     &data, &maxLength))
        return nullptr;
    PyObject *result = nullptr;
    ACQUIRE_LOCK(self);
    const auto *bytes = static_cast<const unsigned char *>(data.buf);
    size_t len = static_cast<size_t>(data.len);
    bool inputBufferInUse = false;
    size_t limit = maxLength < 0 ? SIZE_MAX : static_cast<size_t>(maxLength);
    BytesBuffer out;
    bool full = false;
    int r;
    Failure failure;

    if (self->eof) {
        PyErr_SetString(PyExc_EOFError, "Already at end of stream");
        goto finish;
    }
    if (self->failure) {
        PyErr_Format(KelvoError, "the decompressor cannot go on after an earlier error: %U",
                     self->failure);
        goto finish;
    }
    // Put the new data after the input kept from the last call.
    if (self->nextIn) {
        size_t offset = static_cast<size_t>(self->nextIn - self->inputBuffer);
        size_t availNow = self->inputBufferSize - offset - self->availIn;
        size_t availTotal = self->inputBufferSize - self->availIn;
        if (availTotal < len) {
            size_t newSize = self->inputBufferSize + len - availNow;
            auto *grown = static_cast<unsigned char *>(PyMem_Realloc(self->inputBuffer, newSize));
            if (!grown) {
                PyErr_NoMemory();
                goto finish;
            }
            self->inputBuffer = grown;
            self->inputBufferSize = newSize;
            self->nextIn = grown + offset;
        } else if (availNow < len) {
            memmove(self->inputBuffer, self->nextIn, self->availIn);
            self->nextIn = self->inputBuffer;
        }
        if (len) memcpy(const_cast<unsigned char *>(self->nextIn) + self->availIn, bytes, len);
        self->availIn += len;
        inputBufferInUse = true;
    } else {
        self->nextIn = bytes;
        self->availIn = len;
    }

    Py_BEGIN_ALLOW_THREADS
    r = decompressorRun(self, limit, out, &full);
    if (r != JX_OK && r != JX_END_OF_STREAM) failure = decompressorFailure(self, r);
    if (r != JX_OK) dropWindow(self);
    Py_END_ALLOW_THREADS

    if (r == JX_END_OF_STREAM) {
        self->eof = 1;
        self->needsInput = 0;
        jxDecompressEnd(&self->strm);
        self->open = false;
        if (self->availIn > 0) {
            PyObject *unused = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(self->nextIn),
                                                         static_cast<Py_ssize_t>(self->availIn));
            if (!unused) goto finish;
            Py_SETREF(self->unusedData, unused);
        }
        self->nextIn = nullptr;
        self->availIn = 0;
    } else if (r != JX_OK) {
        self->nextIn = nullptr;
        self->availIn = 0;
        self->needsInput = 0;
        jxDecompressEnd(&self->strm);
        self->open = false;
        decompressorFail(self, failure);
        goto finish;
    } else if (self->availIn == 0) {
        self->nextIn = nullptr;
        // With the output limit reached, the decoder may still hold bytes of
        // a block: they come with the next call, even without new input.
        self->needsInput = full ? 0 : 1;
    } else {
        self->needsInput = 0;
        if (!inputBufferInUse) {
            if (self->inputBuffer && self->inputBufferSize < self->availIn) {
                PyMem_Free(self->inputBuffer);
                self->inputBuffer = nullptr;
            }
            if (!self->inputBuffer) {
                self->inputBuffer = static_cast<unsigned char *>(PyMem_Malloc(self->availIn));
                if (!self->inputBuffer) {
                    self->nextIn = nullptr;
                    self->availIn = 0;
                    PyErr_NoMemory();
                    goto finish;
                }
                self->inputBufferSize = self->availIn;
            }
            memcpy(self->inputBuffer, self->nextIn, self->availIn);
            self->nextIn = self->inputBuffer;
        }
    }
    result = out.take();

finish:
    if (!result && !inputBufferInUse && self->nextIn == bytes) {
        // Never keep a pointer into the caller's buffer past this call.
        self->nextIn = nullptr;
        self->availIn = 0;
    }
    RELEASE_LOCK(self);
    PyBuffer_Release(&data);
    return result;
}

PyMethodDef Decompressor_methods[] = {
    {"decompress", reinterpret_cast<PyCFunction>(Decompressor_decompress),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($self, /, data, max_length=-1)\n--\n\n"
     "Decompress data (any bytes-like object), returning the bytes it yields.\n\n"
     "If max_length is non-negative, at most max_length bytes are returned;\n"
     "the rest is kept, and needs_input is False while more output can be had:\n"
     "call again with b'' to get it.  Input given beyond what is needed is kept\n"
     "too.  Bytes after the end of the stream go to unused_data.\n\n"
     "Raises EOFError after the end of the stream and KelvoError for data\n"
     "that is not a kelvo stream or is corrupt (naming the damaged block and\n"
     "the byte where it begins, counted from the first byte given); after\n"
     "such an error every further call raises KelvoError."},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef Decompressor_members[] = {
    {"eof", T_BOOL, offsetof(DecompressorObject, eof), READONLY,
     "True once the end of the stream has been reached."},
    {"unused_data", T_OBJECT_EX, offsetof(DecompressorObject, unusedData), READONLY,
     "Bytes found after the end of the stream."},
    {"needs_input", T_BOOL, offsetof(DecompressorObject, needsInput), READONLY,
     "False if decompress() can give more output before it is given more input."},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject DecompressorType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ------------------------------------------------------------ the module

PyMethodDef module_methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(kelvo_compress), METH_VARARGS | METH_KEYWORDS,
     "compress($module, /, data, level=9, *, threads=1)\n--\n\n"
     "Compress data (any bytes-like object) into one kelvo stream.\n\n"
     "level 1..9 sets the block size, 100 000 to 900 000 bytes.  threads > 1\n"
     "codes blocks on that many threads, 0 on one per usable CPU; the bytes\n"
     "are the same whatever the count."},
    {"decompress", reinterpret_cast<PyCFunction>(kelvo_decompress), METH_VARARGS | METH_KEYWORDS,
     "decompress($module, /, data, *, threads=1, low_memory=False)\n--\n\n"
     "Decompress data holding one or more concatenated kelvo streams.\n\n"
     "Raises KelvoError when the data is not a kelvo stream, is corrupt, ends\n"
     "inside a stream, or has bytes after the last stream that begin none.\n"
     "threads > 1 decodes blocks on that many threads (0: one per usable\n"
     "CPU); low_memory decodes with about 2.5 instead of 4 bytes per block\n"
     "position, more slowly."},
    {"_set_piece_limit", kelvo_set_piece_limit, METH_O,
     "Set the largest piece handed to one library call (for tests); returns the old one."},
    {"_usable_cpus", kelvo_usable_cpus, METH_NOARGS, "The CPUs this process may run on."},
    {"_damage", kelvo_damage, METH_VARARGS,
     "_damage(source, threads): the KelvoError naming source's first damaged block, or None."},
    {"_begins_stream", kelvo_begins_stream, METH_O,
     "Whether the bytes begin with a stream signature and level digit."},
    {"_parallel_fds", kelvo_parallel_fds, METH_VARARGS,
     "_parallel_fds(compressing, in_fd, out_fd, level_or_low_memory, threads): the parallel\n"
     "FILE functions over two descriptors, which are closed; True if trailing garbage\n"
     "was passed over."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kelvo_module = {PyModuleDef_HEAD_INIT, "kelvo._kelvo",
                            "The native part of kelvo; use the kelvo package instead.", -1,
                            module_methods};

bool readyType(PyTypeObject *type, const char *name, const char *doc, size_t size,
               destructor dealloc, newfunc make, PyMethodDef *methods, PyMemberDef *members) {
    type->tp_name = name;
    type->tp_doc = doc;
    type->tp_basicsize = static_cast<Py_ssize_t>(size);
    type->tp_dealloc = dealloc;
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type->tp_new = make;
    type->tp_methods = methods;
    type->tp_members = members;
    return PyType_Ready(type) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__kelvo(void) {
    if (!readyType(&CompressorType, "kelvo.KelvoCompressor",
                   "KelvoCompressor(level=9)\n--\n\n"
                   "An incremental compressor: one kelvo stream, given in pieces.\n\n"
                   "Call compress() with each piece and flush() once at the end; the\n"
                   "bytes returned, joined, are the stream that kelvo.compress() makes.",
                   sizeof(CompressorObject), reinterpret_cast<destructor>(Compressor_dealloc),
                   Compressor_new, Compressor_methods, nullptr))
        return nullptr;
    if (!readyType(&DecompressorType, "kelvo.KelvoDecompressor",
                   "KelvoDecompressor(low_memory=False)\n--\n\n"
                   "An incremental decompressor of one kelvo stream, with the semantics of\n"
                   "lzma.LZMADecompressor: decompress(data, max_length), eof, needs_input,\n"
                   "unused_data.  For concatenated streams, start a new one on unused_data.",
                   sizeof(DecompressorObject), reinterpret_cast<destructor>(Decompressor_dealloc),
                   Decompressor_new, Decompressor_methods, Decompressor_members))
        return nullptr;

    PyTypeObject *indexType = kelvopy::readyIndexType();
    if (!indexType) return nullptr;

    PyObject *m = PyModule_Create(&kelvo_module);
    if (!m) return nullptr;
    KelvoError = PyErr_NewExceptionWithDoc(
        "kelvo.KelvoError",
        "Raised for data that is not a kelvo stream, corrupt data, or data that ends\n"
        "inside a stream.",
        nullptr, nullptr);
    if (!KelvoError || PyModule_AddObjectRef(m, "KelvoError", KelvoError) < 0 ||
        PyModule_AddObjectRef(m, "KelvoCompressor", reinterpret_cast<PyObject *>(&CompressorType)) < 0 ||
        PyModule_AddObjectRef(m, "KelvoDecompressor", reinterpret_cast<PyObject *>(&DecompressorType)) < 0 ||
        PyModule_AddObjectRef(m, "_Index", reinterpret_cast<PyObject *>(indexType)) < 0 ||
        PyModule_AddStringConstant(m, "LIBRARY_VERSION", jxlibVersion()) < 0 ||
        PyModule_AddIntConstant(m, "THREADS_MAX", JX_PARALLEL_THREADS_MAX) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
