// blocks.cpp - kelvo._kelvo._Index: a compressed input's streams, blocks and
// lost regions as the library lists them, with the index, random access,
// salvage and the slice scan for split readers.
//
// An _Index is filled once, right after it is made, and never changed
// again: its range reads may then run on several threads at once.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "blocks.h"
#include "buffers.h"
#include "kelvo_blocks.h"

using kelvopy::OutBuffer;

namespace {

// Holds the library's list by value, so the list's arrays live and die with this object. The
// methods that fill it go through checkFillable and set filled only on JX_OK. Those that read data
// or write the index demand checkFilled. The listing methods need neither, because a zeroed list
// simply has counts of 0.
struct IndexObject {
    PyObject_HEAD
    JxBlockList list;
    // Starts false because tp_alloc returns zeroed memory. It stays false after a failed fill, so
    // the same object can be tried again.
    bool filled;
};

// A compressed source: a bytes-like object, or a file descriptor (int).
struct Source {
    // Zero-initialised, so for a descriptor data() is null and size() is 0.
    Py_buffer view{};
    bool isFd = false;
    int fd = -1;
    // True only once PyObject_GetBuffer has succeeded; without it the destructor could not tell a
    // view it must release from one never acquired.
    bool held = false;

    // Sorts the argument by type: an int is a descriptor, anything else must export a buffer. On
    // false a Python exception is already set and the caller just returns nullptr. Call it once
    // per Source, with the GIL held.
    bool parse(PyObject *obj) {
        if (PyLong_Check(obj)) {
            fd = _PyLong_AsInt(obj);
            // -1 is both a possible value and the error return, so only a pending exception means
            // the conversion failed (an overflow, say). A real -1 goes on to the test below and
            // gets the ValueError.
            if (fd == -1 && PyErr_Occurred()) return false;
            if (fd < 0) {
                PyErr_SetString(PyExc_ValueError, "a file descriptor cannot be negative");
                return false;
            }
            isFd = true;
            return true;
        }
        // The export stays held for the life of the Source, so a bytearray cannot be resized while
        // the library reads it with the GIL released.
        if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) return false;
        held = true;
        return true;
    }
    // Releasing a buffer needs the GIL, so a Source has to be declared outside the
    // Py_BEGIN_ALLOW_THREADS sections.
    ~Source() {
        if (held) PyBuffer_Release(&view);
    }
    const void *data() const { return view.buf; }
    size_t size() const { return static_cast<size_t>(view.len); }
};

// Turns a library result into a Python exception and returns nullptr, so that callers can return
// its value directly. Needs the GIL. JX_IO_ERROR also depends on errno, which the scan, salvage,
// check and read methods clear before they call the library.
PyObject *raiseBlocksError(int code, const char *what) {
    switch (code) {
    case JX_DATA_ERROR_MAGIC:
        PyErr_Format(kelvopy::errorType(), "%s: no kelvo stream or block in the data", what);
        break;
    case JX_UNEXPECTED_EOF:
        PyErr_Format(kelvopy::errorType(), "%s: no data (an empty input)", what);
        break;
    // This wording fits a range read; _read_index catches the same code itself, since there it
    // means that the index is damaged.
    case JX_DATA_ERROR:
        PyErr_Format(kelvopy::errorType(), "%s: a block does not decode as the index lists it",
                     what);
        break;
    case JX_INDEX_MISMATCH:
        PyErr_Format(kelvopy::errorType(), "%s: the index does not belong to this file", what);
        break;
    case JX_MEM_ERROR:
        PyErr_NoMemory();
        break;
    case JX_IO_ERROR:
        // An errno of 0 means that no system call reported a reason, for example when a write
        // callback stopped the call. The plain message is used then, because an exception built
        // from errno 0 would name no cause.
        if (errno)
            PyErr_SetFromErrno(PyExc_OSError);
        else
            PyErr_Format(PyExc_OSError, "%s: reading or writing failed", what);
        break;
    case JX_PARAM_ERROR:
        PyErr_Format(PyExc_ValueError, "%s: an argument is out of range", what);
        break;
    default:
        PyErr_Format(PyExc_SystemError, "%s: unexpected library result %d", what, code);
        break;
    }
    return nullptr;
}

// A library call replaces whatever the list held, and another thread may be reading that list
// without the GIL. Refusing a second fill keeps the arrays under such a reader alive.
bool checkFillable(IndexObject *self) {
    if (self->filled) {
        PyErr_SetString(PyExc_ValueError, "this index is already filled");
        return false;
    }
    return true;
}

// Without this test an unfilled index would pass for that of an empty file: its outputSize is 0,
// so a read of [0, 0) would succeed.
bool checkFilled(IndexObject *self) {
    if (!self->filled) {
        PyErr_SetString(PyExc_ValueError, "this index is empty: make it with kelvo.list, "
                                          "kelvo.salvage or Index.from_bytes");
        return false;
    }
    return true;
}

// Collects delivered bytes without the GIL.
int collect(void *context, const void *data, size_t length) {
    // The library takes non-zero as a request to stop, so a failed append ends the call with
    // JX_IO_ERROR. No Python object may be touched here.
    return static_cast<OutBuffer *>(context)->append(data, length) ? 0 : 1;
}

// Hands delivered bytes to a Python callable, taking the GIL for it.
struct CallbackContext {
    // A borrowed reference: the argument tuple of _salvage keeps the callable alive until the call
    // returns.
    PyObject *callable;
    // Owned references to the exception that stopped delivery, all null while there is none.
    // PyErr_Restore in Index_salvage takes them over.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
};

// Copies each block into a new bytes object, which the callable may therefore keep. What the
// callable returns is ignored; only an exception stops the salvage.
int callBack(void *context, const void *data, size_t length) {
    auto *ctx = static_cast<CallbackContext *>(context);
    PyGILState_STATE gil = PyGILState_Ensure();
    int stop = 0;
    PyObject *bytes = PyBytes_FromStringAndSize(static_cast<const char *>(data),
                                                static_cast<Py_ssize_t>(length));
    PyObject *result = bytes ? PyObject_CallOneArg(ctx->callable, bytes) : nullptr;
    Py_XDECREF(bytes);
    // Covers both a bytes object that could not be made and a callable that raised. The exception
    // is moved into ctx because the library still has to unwind before Index_salvage can raise it.
    if (!result) {
        PyErr_Fetch(&ctx->type, &ctx->value, &ctx->traceback);
        stop = 1;
    }
    Py_XDECREF(result);
    PyGILState_Release(gil);
    return stop;
}

// The memset gives the library the zeroed list it requires, with null hooks meaning malloc and
// free. It also lets Index_dealloc release an object that was never filled.
PyObject *Index_new(PyTypeObject *type, PyObject *, PyObject *) {
    auto *self = reinterpret_cast<IndexObject *>(type->tp_alloc(type, 0));
    if (self) memset(&self->list, 0, sizeof self->list);
    return reinterpret_cast<PyObject *>(self);
}

void Index_dealloc(IndexObject *self) {
    jxBlockListFree(&self->list);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

// Resolves the Python argument to a count of at least 1, or -1 with the exception set, so callers
// need only test for a negative value. With 8 usable CPUs, 0 becomes 8, while 3 stays 3.
int threadsArg(int threads) {
    if (threads < 0) {
        PyErr_Format(PyExc_ValueError, "threads must be 0 or more, not %d", threads);
        return -1;
    }
    return threads == 0 ? jxParallelUsableCpus() : threads;
}

PyObject *Index_scan(IndexObject *self, PyObject *args) {
    PyObject *source;
    int threads = 1;
    if (!PyArg_ParseTuple(args, "O|i:_scan", &source, &threads)) return nullptr;
    // The short circuit matters: threadsArg runs only if the first check passed, so just one of
    // them sets an exception.
    if (!checkFillable(self) || (threads = threadsArg(threads)) < 0) return nullptr;
    Source src;
    if (!src.parse(source)) return nullptr;
    int r;
    // Cleared so that a non-zero errno after the call stems from the call and not from earlier
    // work.
    errno = 0;
    Py_BEGIN_ALLOW_THREADS
    r = src.isFd ? jxScanFd(&self->list, src.fd, threads)
                 : jxScanBuffer(&self->list, src.data(), src.size(), threads);
    Py_END_ALLOW_THREADS
    if (r != JX_OK) {
        // A failed scan can still leave entries in the list, as with JX_DATA_ERROR_MAGIC.
        // Releasing them returns the object to its empty state, ready for another fill.
        jxBlockListFree(&self->list);
        return raiseBlocksError(r, "cannot list the data");
    }
    self->filled = true;
    Py_RETURN_NONE;
}

// _salvage(source, write=None, threads=1): bytes, or None when write (a
// callable, or an int descriptor) took them.
PyObject *Index_salvage(IndexObject *self, PyObject *args) {
    PyObject *source, *write = Py_None;
    int threads = 1;
    if (!PyArg_ParseTuple(args, "O|Oi:_salvage", &source, &write, &threads)) return nullptr;
    if (!checkFillable(self) || (threads = threadsArg(threads)) < 0) return nullptr;
    Source src;
    if (!src.parse(source)) return nullptr;
    OutBuffer out;
    CallbackContext ctx{write};
    // Stays -1 unless write is a descriptor, and so picks the route below: descriptor to
    // descriptor through jxSalvageFd, otherwise a buffer delivered to out or to the callable.
    int outFd = -1;
    if (PyLong_Check(write)) {
        outFd = _PyLong_AsInt(write);
        if (outFd == -1 && PyErr_Occurred()) return nullptr;
        if (!src.isFd) {
            PyErr_SetString(PyExc_TypeError, "a descriptor to write to needs a descriptor to read");
            return nullptr;
        }
    } else if (write != Py_None && !PyCallable_Check(write)) {
        PyErr_SetString(PyExc_TypeError, "write must be None, a callable or a file descriptor");
        return nullptr;
    }
    int r;
    errno = 0;
    Py_BEGIN_ALLOW_THREADS
    if (outFd >= 0) {
        r = jxSalvageFd(&self->list, src.fd, outFd, threads);
    } else {
        // Declared out here rather than in the branch that fills it, because data may point into
        // it until jxSalvageBuffer returns.
        OutBuffer whole;
        const void *data = src.data();
        size_t size = src.size();
        r = JX_OK;
        if (src.isFd) {
            // Read the descriptor whole: the library holds its input in
            // memory anyway.
            char chunk[1 << 16];
            for (;;) {
                ssize_t n = read(src.fd, chunk, sizeof chunk);
                // A signal that interrupts the read is no failure, so the read is repeated. Any
                // other error leaves its errno for raiseBlocksError.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    r = JX_IO_ERROR;
                    break;
                }
                if (n == 0) break;
                if (!whole.append(chunk, static_cast<size_t>(n))) {
                    r = JX_MEM_ERROR;
                    break;
                }
            }
            // Fetched only when appending is over, so that pointer and size describe the whole
            // input.
            data = whole.data();
            size = whole.size();
        }
        if (r == JX_OK) {
            if (write == Py_None)
                r = jxSalvageBuffer(&self->list, data ? data : "", size, collect, &out, threads);
            else
                r = jxSalvageBuffer(&self->list, data ? data : "", size, callBack, &ctx, threads);
        }
    }
    Py_END_ALLOW_THREADS
    if (ctx.type) {
        // Tested before r: a callable that raised makes the library return JX_IO_ERROR, and going
        // by r first would hide the caller's own exception behind an OSError.
        jxBlockListFree(&self->list);
        PyErr_Restore(ctx.type, ctx.value, ctx.traceback);
        return nullptr;
    }
    if (r != JX_OK) {
        jxBlockListFree(&self->list);
        return raiseBlocksError(r, "cannot salvage the data");
    }
    self->filled = true;
    if (write != Py_None) Py_RETURN_NONE;
    return kelvopy::bytesFrom(out);
}

// Positions are file offsets, not slice offsets. With slice_offset 1000, a 500-byte slice and the
// range [1000, 1200), a block whose marker begins at byte 1190 belongs to this call and may draw
// on bytes up to 1499. With deliver false the blocks are only listed and the returned bytes are
// empty.
PyObject *Index_scan_slice(IndexObject *self, PyObject *args) {
    PyObject *slice;
    unsigned long long sliceOffset, fromByte, toByte;
    int level = 0, threads = 1, deliver = 1;
    if (!PyArg_ParseTuple(args, "OKKK|iip:_scan_slice", &slice, &sliceOffset, &fromByte, &toByte,
                          &level, &threads, &deliver))
        return nullptr;
    if (!checkFillable(self) || (threads = threadsArg(threads)) < 0) return nullptr;
    Py_buffer view;
    // No return may be added between here and PyBuffer_Release, since this view has no destructor
    // to release it.
    if (PyObject_GetBuffer(slice, &view, PyBUF_SIMPLE) < 0) return nullptr;
    OutBuffer out;
    int r;
    Py_BEGIN_ALLOW_THREADS
    r = jxScanSlice(&self->list, view.buf ? view.buf : "", static_cast<size_t>(view.len),
                    sliceOffset, fromByte, toByte, level, threads, deliver ? collect : nullptr,
                    &out);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&view);
    if (r != JX_OK) {
        jxBlockListFree(&self->list);
        // Threads and pointers have been settled by now, so the byte range and the level are the
        // causes left, and the message can spell out their rule.
        if (r == JX_PARAM_ERROR) {
            PyErr_SetString(PyExc_ValueError,
                            "scan_slice: the byte range must lie inside the slice "
                            "(slice_offset <= from_byte <= to_byte <= slice_offset + len(slice)) "
                            "and level must be 0..9");
            return nullptr;
        }
        return raiseBlocksError(r, "cannot scan the slice");
    }
    self->filled = true;
    return kelvopy::bytesFrom(out);
}

// Parses the index with the GIL held, unlike the scanning methods, and takes no thread count.
PyObject *Index_read_index(IndexObject *self, PyObject *arg) {
    if (!checkFillable(self)) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return nullptr;
    int r = jxIndexRead(&self->list, view.buf ? view.buf : "", static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    if (r != JX_OK) {
        jxBlockListFree(&self->list);
        // The two data codes mean something else here than in a scan or a read, so they get their
        // own messages before raiseBlocksError is reached.
        if (r == JX_DATA_ERROR_MAGIC) {
            PyErr_SetString(kelvopy::errorType(), "not a kelvo index (or one of a later version)");
            return nullptr;
        }
        if (r == JX_DATA_ERROR) {
            PyErr_SetString(kelvopy::errorType(), "damaged index: its CRC or its figures do not hold");
            return nullptr;
        }
        return raiseBlocksError(r, "cannot read the index");
    }
    self->filled = true;
    Py_RETURN_NONE;
}

// Works in two passes: it asks for the size, allocates a bytes object of exactly that size, then
// lets the library write straight into it. Writing into the object is allowed only because nobody
// else has a reference to it yet.
PyObject *Index_to_bytes(IndexObject *self, PyObject *) {
    if (!checkFilled(self)) return nullptr;
    size_t size = 0;
    int r = jxIndexSize(&self->list, &size);
    if (r != JX_OK) return raiseBlocksError(r, "cannot size the index");
    PyObject *result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!result) return nullptr;
    // Goes in as the room available and comes back as the size written.
    size_t written = size;
    r = jxIndexWrite(&self->list, PyBytes_AS_STRING(result), &written);
    // A shorter index would leave uninitialised bytes at the object's end, so any difference in
    // size discards the result.
    if (r != JX_OK || written != size) {
        Py_DECREF(result);
        return raiseBlocksError(r == JX_OK ? JX_MEM_ERROR : r, "cannot write the index");
    }
    return result;
}

// A mismatch is an answer, not an error: it gives False, and only a failure to check raises.
PyObject *Index_matches(IndexObject *self, PyObject *arg) {
    if (!checkFilled(self)) return nullptr;
    Source src;
    if (!src.parse(arg)) return nullptr;
    int r;
    errno = 0;
    Py_BEGIN_ALLOW_THREADS
    r = src.isFd ? jxIndexCheckFd(&self->list, src.fd)
                 : jxIndexCheckBuffer(&self->list, src.data() ? src.data() : "", src.size());
    Py_END_ALLOW_THREADS
    if (r == JX_OK) Py_RETURN_TRUE;
    if (r == JX_INDEX_MISMATCH) Py_RETURN_FALSE;
    return raiseBlocksError(r, "cannot check the index");
}

// read(source, start, end, threads=1) -> bytes of the full decompression's
// [start, end), decoding only the blocks that hold them.
PyObject *Index_read(IndexObject *self, PyObject *args, PyObject *kwargs) {
    // In the format below, the $ makes threads keyword-only.
    static const char *keywords[] = {"source", "start", "end", "threads", nullptr};
    PyObject *source;
    unsigned long long start, end;
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OKK|$i:read", const_cast<char **>(keywords),
                                     &source, &start, &end, &threads))
        return nullptr;
    if (!checkFilled(self) || (threads = threadsArg(threads)) < 0) return nullptr;
    // The K format does not check for overflow, so a Python -1 arrives as 2^64 - 1 and is turned
    // away here. An empty range with start equal to end passes and gives empty bytes.
    if (start > end || end > self->list.outputSize) {
        PyErr_Format(PyExc_ValueError,
                     "the range [%llu, %llu) is not inside the %llu uncompressed bytes", start, end,
                     self->list.outputSize);
        return nullptr;
    }
    // Keeps the cast to Py_ssize_t below from going negative where the range is longer than a
    // bytes object can be.
    if (end - start > static_cast<unsigned long long>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    Source src;
    if (!src.parse(source)) return nullptr;
    // Allocated uninitialised for the library to fill: [100, 250) gives 150 bytes. On failure the
    // object is dropped, so partly written contents never reach the caller.
    PyObject *result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(end - start));
    if (!result) return nullptr;
    char *dest = PyBytes_AS_STRING(result);
    int r;
    errno = 0;
    Py_BEGIN_ALLOW_THREADS
    r = src.isFd ? jxReadRangeFd(&self->list, src.fd, start, end, dest, threads, nullptr)
                 : jxReadRangeBuffer(&self->list, src.data() ? src.data() : "", src.size(), start,
                                     end, dest, threads, nullptr);
    Py_END_ALLOW_THREADS
    if (r != JX_OK) {
        Py_DECREF(result);
        return raiseBlocksError(r, "cannot read the range");
    }
    return result;
}

// A list of count tuples, item(i) making the i-th; nullptr with the error
// set when one cannot be made.
template <typename Item>
PyObject *listOf(unsigned long long count, Item item) {
    PyObject *out = PyList_New(static_cast<Py_ssize_t>(count));
    if (!out) return nullptr;
    for (unsigned long long i = 0; i < count; i++) {
        PyObject *t = item(i);
        if (!t) {
            // Safe with slots still empty: PyList_New sets them to null and the list's
            // deallocation skips those.
            Py_DECREF(out);
            return nullptr;
        }
        // Takes over the reference to t, so t must not be released here.
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), t);
    }
    return out;
}

// The tuple follows the field order of JxBlockInfo. Code that unpacks it goes by position, so the
// two have to change together.
PyObject *Index_blocks(IndexObject *self, PyObject *) {
    const JxBlockList &l = self->list;
    return listOf(l.blockCount, [&](unsigned long long i) {
        const JxBlockInfo &b = l.blocks[i];
        // The format consumes variable arguments by size: K takes unsigned long long and k
        // unsigned long, hence the casts of the unsigned int fields. O adds its own reference to
        // Py_True or Py_False.
        return Py_BuildValue("(KKKKkkkOO)", b.markerBit, b.bitLength, b.outOffset, b.outLength,
                             static_cast<unsigned long>(b.storedCrc),
                             static_cast<unsigned long>(b.computedCrc),
                             static_cast<unsigned long>(b.stream), b.randomised ? Py_True : Py_False,
                             b.crcMatched ? Py_True : Py_False);
    });
}

// In the field order of JxStreamInfo. The third and fourth items select the stream's blocks from
// the list that _blocks returns.
PyObject *Index_streams(IndexObject *self, PyObject *) {
    const JxBlockList &l = self->list;
    return listOf(l.streamCount, [&](unsigned long long i) {
        const JxStreamInfo &s = l.streams[i];
        return Py_BuildValue("(KKKKKKkkiOO)", s.startByte, s.endByte, s.firstBlock, s.blockCount,
                             s.outOffset, s.outLength, static_cast<unsigned long>(s.storedCrc),
                             static_cast<unsigned long>(s.computedCrc), s.level,
                             s.hasHeader ? Py_True : Py_False, s.hasTrailer ? Py_True : Py_False);
    });
}

PyObject *Index_lost(IndexObject *self, PyObject *) {
    const JxBlockList &l = self->list;
    return listOf(l.lostCount, [&](unsigned long long i) {
        const JxLostRegion &g = l.lost[i];
        // Every kind other than data and frame comes out as "trailing", so a new JX_LOST_ value
        // would need its own case here.
        const char *kind = g.kind == JX_LOST_DATA    ? "data"
                           : g.kind == JX_LOST_FRAME ? "frame"
                                                     : "trailing";
        return Py_BuildValue("(KKKs)", g.startBit, g.endBit, g.outOffset, kind);
    });
}

// Usable on an unfilled index too: it then gives zero sizes and three False values, the last of
// which tells that nothing was filled in.
PyObject *Index_summary(IndexObject *self, PyObject *) {
    const JxBlockList &l = self->list;
    return Py_BuildValue("(KKOOO)", l.inputSize, l.outputSize, l.intact ? Py_True : Py_False,
                         l.trailingGarbage ? Py_True : Py_False, self->filled ? Py_True : Py_False);
}

// The part of a docstring before the "--" line is what Python shows as the signature. The casts
// are needed because the functions differ from PyCFunction in their parameters, so each flag must
// match its function: METH_KEYWORDS is what makes Python pass the third argument to read.
PyMethodDef Index_methods[] = {
    {"_scan", reinterpret_cast<PyCFunction>(Index_scan), METH_VARARGS, nullptr},
    {"_salvage", reinterpret_cast<PyCFunction>(Index_salvage), METH_VARARGS, nullptr},
    {"_scan_slice", reinterpret_cast<PyCFunction>(Index_scan_slice), METH_VARARGS, nullptr},
    {"_read_index", reinterpret_cast<PyCFunction>(Index_read_index), METH_O, nullptr},
    {"_blocks", reinterpret_cast<PyCFunction>(Index_blocks), METH_NOARGS, nullptr},
    {"_streams", reinterpret_cast<PyCFunction>(Index_streams), METH_NOARGS, nullptr},
    {"_lost", reinterpret_cast<PyCFunction>(Index_lost), METH_NOARGS, nullptr},
    {"_summary", reinterpret_cast<PyCFunction>(Index_summary), METH_NOARGS, nullptr},
    {"to_bytes", reinterpret_cast<PyCFunction>(Index_to_bytes), METH_NOARGS,
     "to_bytes($self, /)\n--\n\n"
     "The index as bytes (about 11 per block), to keep beside its file and\n"
     "read back with Index.from_bytes."},
    {"matches", reinterpret_cast<PyCFunction>(Index_matches), METH_O,
     "matches($self, source, /)\n--\n\n"
     "Whether this index belongs to source (a bytes-like object or a file\n"
     "descriptor): its size, stream signatures and a sample of its blocks."},
    {"read", reinterpret_cast<PyCFunction>(Index_read), METH_VARARGS | METH_KEYWORDS,
     "read($self, /, source, start, end, *, threads=1)\n--\n\n"
     "The uncompressed bytes [start, end) of source (a bytes-like object or a\n"
     "file descriptor, read from its first byte), decoding only the blocks\n"
     "that hold them."},
    {nullptr, nullptr, 0, nullptr}};

// Only the object header is set here; the slots stay zero until readyIndexType fills them.
PyTypeObject IndexType = {PyVarObject_HEAD_INIT(nullptr, 0)};

}  // namespace

namespace kelvopy {

// Must succeed before the first instance is made. Returns the static type object, or nullptr with
// the exception set.
PyTypeObject *readyIndexType() {
    IndexType.tp_name = "kelvo._kelvo._Index";
    IndexType.tp_doc = "The native half of kelvo.Index.";
    IndexType.tp_basicsize = sizeof(IndexObject);
    IndexType.tp_dealloc = reinterpret_cast<destructor>(Index_dealloc);
    // BASETYPE lets Python classes derive from this type. There is no garbage collection flag, as
    // the struct holds no Python references and so cannot itself form a cycle.
    IndexType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    IndexType.tp_new = Index_new;
    IndexType.tp_methods = Index_methods;
    return PyType_Ready(&IndexType) == 0 ? &IndexType : nullptr;
}

namespace {

// The first damage in a scanned input (see locateDamage).
bool findDamage(JxBlockList &list, int r, Damage *damage, bool midStream) {
    // Stays false when the scan failed, when nothing is damaged, or when a mid-stream source has
    // no intact block to start from. In these cases *damage is left untouched.
    bool found = false;
    // Bits before the first intact block of a source that begins inside a
    // stream belong to the block before it.
    unsigned long long fromBit = 0;
    // A source that begins at a stream's start is judged from bit 0. A mid-stream one must first
    // find an intact block, and everything before that block's marker is left out of the search.
    bool placed = !midStream;
    for (unsigned long long i = 0; r == JX_OK && !placed && i < list.blockCount; i++) {
        if (list.blocks[i].crcMatched) {
            fromBit = list.blocks[i].markerBit;
            placed = true;
        }
    }
    if (r == JX_OK && placed) {
        // The first block whose CRC failed, or the first region that gave
        // nothing, whichever comes first in the input.
        unsigned long long badBit = ~0ull;
        // Blocks are listed in input order, so the first match is the earliest and the loop can
        // stop.
        for (unsigned long long i = 0; i < list.blockCount; i++) {
            if (!list.blocks[i].crcMatched && list.blocks[i].markerBit >= fromBit) {
                badBit = list.blocks[i].markerBit;
                break;
            }
        }
        // Trailing garbage does not count as damage. With a failed block at bit 5000 and data lost
        // from bits 3200 and 7000, the region at 3200 replaces 5000 and ends the search.
        for (unsigned long long i = 0; i < list.lostCount; i++) {
            if (list.lost[i].kind != JX_LOST_TRAILING && list.lost[i].startBit >= fromBit &&
                list.lost[i].startBit < badBit) {
                badBit = list.lost[i].startBit;
                break;
            }
        }
        if (badBit != ~0ull) {
            // Its stream, and its place among that stream's blocks.
            for (unsigned long long s = 0; s < list.streamCount; s++) {
                // Byte bounds are turned into bits to compare with badBit. The stream number given
                // out counts from 1.
                const JxStreamInfo &st = list.streams[s];
                if (badBit >= st.startByte * 8 && badBit < st.endByte * 8) damage->stream = s + 1;
            }
            unsigned long long before = 0;
            for (unsigned long long i = 0; i < list.blockCount; i++) {
                const JxBlockInfo &b = list.blocks[i];
                if (b.markerBit >= badBit) break;
                if (b.markerBit < fromBit) continue;
                // Counts the blocks ahead of the damage in its own stream, or in all streams when
                // none spans badBit. Continuing the example, intact blocks at bits 32 and 1600
                // give before = 2, so the damage is reported as block 3 at byte 3200 / 8 = 400.
                if (damage->stream == 0 || b.stream + 1 == damage->stream) before++;
            }
            damage->block = before + 1;
            damage->byte = badBit / 8;
            found = true;
        } else if (!midStream) {
            // Every block intact: a combined CRC that does not match, found
            // once the whole trailer is read (block 0: no block to name).
            for (unsigned long long s = 0; s < list.streamCount && !found; s++) {
                const JxStreamInfo &st = list.streams[s];
                // hasTrailer is tested first because storedCrc is 0 without a trailer and would
                // differ from nearly any computed value. Mid-stream sources never get here: the
                // combined CRC also covers blocks that lie before such a source.
                if (st.hasTrailer && st.storedCrc != st.computedCrc) {
                    damage->stream = s + 1;
                    damage->block = 0;
                    damage->byte = st.endByte;
                    found = true;
                }
            }
        }
    }
    // Reached on every path, a failed scan included, so the callers below have nothing to release.
    jxBlockListFree(&list);
    return found;
}

}  // namespace

// Scans the whole source again to place a fault, so it costs a full decoding. True means *damage
// was filled in; false means that no place could be named, not that the input is intact.
bool locateDamage(const void *source, size_t length, int threads, Damage *damage,
                  bool midStream) {
    JxBlockList list;
    memset(&list, 0, sizeof list);
    // The list is passed by reference and the scan runs as an argument, so the list is already
    // filled when findDamage's body starts.
    return findDamage(list, jxScanBuffer(&list, source, length, threads), damage, midStream);
}

// The scan starts at the descriptor's current offset and moves it. The caller must first put it at
// the start of a stream, and damage->byte counts from that position.
bool locateDamageFd(int fd, int threads, Damage *damage) {
    JxBlockList list;
    memset(&list, 0, sizeof list);
    return findDamage(list, jxScanFd(&list, fd, threads), damage, false);
}

}  // namespace kelvopy
