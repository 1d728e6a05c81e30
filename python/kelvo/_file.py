"""KelvoFile and open(): a compressed file as a binary file object, in the
manner of lzma.LZMAFile."""

import bisect
import builtins
import io
import os
import sys
import _compression

from ._kelvo import KelvoCompressor, KelvoDecompressor, KelvoError, _begins_stream
from ._parallel import ParallelReader, ParallelWriter

_MODE_CLOSED = 0
_MODE_READ = 1
_MODE_WRITE = 3

# Compressed bytes read from the file at a time.
_READ_SIZE = _compression.BUFFER_SIZE


class _Reader(_compression.DecompressReader):
    """DecompressReader with kelvo's messages, one decompressor per stream,
    and a rewind to where the compressed data began rather than to 0.

    Each decompressor is told its stream's number and where the stream
    begins, counted from where the compressed data began, so that damage is
    named as kelvo.decompress names it."""

    def __init__(self, fp, low_memory):
        super().__init__(fp, KelvoDecompressor, trailing_error=KelvoError,
                         low_memory=low_memory)
        try:
            self._start = fp.tell() if fp.seekable() else 0
        except (AttributeError, OSError, ValueError):
            self._start = 0
        self._first_stream()

    def _first_stream(self):
        self._stream = 1
        self._stream_start = 0
        self._fed = 0  # compressed bytes given to this stream's decompressor
        self._decompressor = self._decomp_factory(**self._decomp_args)

    def _next_stream(self):
        done = self._decompressor
        self._stream_start += self._fed - len(done.unused_data)
        self._stream += 1
        self._fed = 0
        self._decompressor = self._decomp_factory(
            **self._decomp_args, _stream=self._stream, _offset=self._stream_start)

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        if not size or self._eof:
            return b""
        data = None
        # A call may yield nothing (the decoder took a whole block's input
        # and the block is not finished); go on until it does, or the end.
        while True:
            if self._decompressor.eof:
                rawblock = self._decompressor.unused_data or self._fp.read(_READ_SIZE)
                if not rawblock:
                    break
                # Another stream follows, or bytes that begin none: those
                # are ignored, as lzma and the kelvo program do.  A stream
                # that begins with its signature and then fails is damaged.
                self._next_stream()
                self._fed += len(rawblock)
                try:
                    data = self._decompressor.decompress(rawblock, size)
                except self._trailing_error:
                    if _begins_stream(rawblock):
                        raise
                    break
            else:
                if self._decompressor.needs_input:
                    rawblock = self._fp.read(_READ_SIZE)
                    if not rawblock:
                        raise EOFError("compressed file ended before the end of the "
                                       "kelvo stream (it is truncated)")
                else:
                    rawblock = b""
                self._fed += len(rawblock)
                data = self._decompressor.decompress(rawblock, size)
            if data:
                break
        if not data:
            self._eof = True
            self._size = self._pos
            return b""
        self._pos += len(data)
        return data

    def readall(self):
        chunks = []
        while data := self.read(sys.maxsize):
            chunks.append(data)
        return b"".join(chunks)

    def _rewind(self):
        self._fp.seek(self._start)
        self._eof = False
        self._pos = 0
        self._first_stream()


class _IndexedReader(io.RawIOBase):
    """Reads through an Index: a seek costs nothing, a read decodes only the
    blocks that hold the bytes (the last one is kept for the reads after)."""

    def __init__(self, fp, index, threads):
        self._fp = fp
        self._index = index
        self._threads = threads
        self._pos = 0
        self._size = index.output_size
        try:
            self._source = fp.fileno()
        except (AttributeError, OSError, ValueError):
            fp.seek(0)
            self._source = fp.read()
        if not index.matches(self._source):
            raise KelvoError("the index does not belong to this file")
        self._blocks = [b for b in index.blocks if b.crc_matched]
        self._starts = [b.out_offset for b in self._blocks]
        self._held = (-1, b"")

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, b):
        if self._pos >= self._size:
            return 0
        i = bisect.bisect_right(self._starts, self._pos) - 1
        block = self._blocks[i]
        if self._held[0] != i:
            self._held = (i, self._index.read(self._source, block.out_offset,
                                              block.out_offset + block.out_length))
        data = self._held[1]
        start = self._pos - block.out_offset
        with memoryview(b) as view, view.cast("B") as out:
            n = min(len(out), len(data) - start)
            out[:n] = data[start:start + n]
        self._pos += n
        return n

    def readall(self):
        if self._pos >= self._size:
            return b""
        data = self._index.read(self._source, self._pos, self._size, threads=self._threads)
        self._pos = self._size
        return data

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            pass
        elif whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            offset += self._size
        else:
            raise ValueError("Invalid value for whence: {}".format(whence))
        self._pos = max(0, min(offset, self._size))
        return self._pos

    def tell(self):
        return self._pos


class KelvoFile(_compression.BaseStream):
    """A file object giving transparent kelvo compression or decompression.

    KelvoFile(filename, mode="r", *, level=9, low_memory=False, index=None,
              threads=1)

    filename is a path (str, bytes or os.PathLike), opened and closed by the
    KelvoFile, or a file object to read from or write to, which stays open.

    mode is "r" (the default) to read, "w" to overwrite, "x" to create a new
    file, or "a" to append another stream; "rb", "wb", "xb" and "ab" are the
    same.  Reading takes every stream of a file of concatenated streams;
    bytes after the last stream that begin none are ignored (as lzma and the
    kelvo program do; kelvo.decompress raises on them).

    level (1..9) is the block size when writing; low_memory decodes with
    less memory and more slowly when reading.

    threads other than 1 compresses or decompresses on that many threads
    (0: one per usable CPU), with the very same bytes written and read; the
    underlying file is then read or written by a thread of its own.

    index, a kelvo.Index of the file (from kelvo.list, or Index.from_bytes
    of one kept beside it), makes reading go through it: a seek anywhere
    costs only the blocks that the next read touches, and read() of the
    rest decodes on `threads` threads.  KelvoError if it does not belong
    to the file.

    This is a binary file (io.BufferedIOBase): read, read1, readinto,
    readline, peek, iteration, seek and tell when reading (seeking is
    emulated: forward by decoding, backward by decoding again from the
    start), write when writing.  For text, use kelvo.open with a text mode.
    """

    def __init__(self, filename, mode="r", *, level=9, low_memory=False, index=None,
                 threads=1):
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        if mode in ("r", "rb"):
            mode_code = _MODE_READ
        elif mode in ("w", "wb", "a", "ab", "x", "xb"):
            mode_code = _MODE_WRITE
            self._compressor = KelvoCompressor(level)
            self._parallel = None
            self._pos = 0
        else:
            raise ValueError("Invalid mode: {!r}".format(mode))

        if isinstance(filename, (str, bytes, os.PathLike)):
            if "b" not in mode:
                mode += "b"
            self._fp = builtins.open(filename, mode)
            self._closefp = True
            self._mode = mode_code
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
            self._mode = mode_code
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")

        if self._mode == _MODE_READ:
            try:
                if index is not None:
                    raw = _IndexedReader(self._fp, index, threads)
                elif threads != 1:
                    raw = ParallelReader(self._fp, low_memory, threads)
                else:
                    raw = _Reader(self._fp, low_memory)
            except BaseException:
                if self._closefp:
                    self._fp.close()
                self._mode = _MODE_CLOSED
                raise
            self._buffer = io.BufferedReader(raw)
        elif index is not None:
            raise ValueError("an index is for reading")
        elif threads != 1:
            try:
                self._parallel = ParallelWriter(self._fp, level, threads)
            except BaseException:
                if self._closefp:
                    self._fp.close()
                self._mode = _MODE_CLOSED
                raise

    def close(self):
        """Flush and close the file.

        May be called more than once.  Once the file is closed, any other
        operation on it raises ValueError.
        """
        if self._mode == _MODE_CLOSED:
            return
        try:
            if self._mode == _MODE_READ:
                self._buffer.close()
                self._buffer = None
            elif self._mode == _MODE_WRITE:
                if self._parallel is not None:
                    self._parallel.close()
                else:
                    self._fp.write(self._compressor.flush())
                self._compressor = None
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._closefp = False
                self._mode = _MODE_CLOSED

    @property
    def closed(self):
        """True if this file is closed."""
        return self._mode == _MODE_CLOSED

    @property
    def name(self):
        self._check_not_closed()
        return self._fp.name

    @property
    def mode(self):
        return "wb" if self._mode == _MODE_WRITE else "rb"

    def fileno(self):
        """Return the file descriptor of the underlying file."""
        self._check_not_closed()
        return self._fp.fileno()

    def seekable(self):
        """Return whether the file supports seeking."""
        return self.readable() and self._buffer.seekable()

    def readable(self):
        """Return whether the file was opened for reading."""
        self._check_not_closed()
        return self._mode == _MODE_READ

    def writable(self):
        """Return whether the file was opened for writing."""
        self._check_not_closed()
        return self._mode == _MODE_WRITE

    def peek(self, size=-1):
        """Return buffered data without advancing the file position.

        At least one byte is returned, except at the end of the file; how
        many is not specified.
        """
        self._check_can_read()
        return self._buffer.peek(size)

    def read(self, size=-1):
        """Read up to size uncompressed bytes; all of them to the end if size
        is negative or omitted.  Returns b"" at the end of the file."""
        self._check_can_read()
        return self._buffer.read(size)

    def read1(self, size=-1):
        """Read up to size uncompressed bytes with at most one read of the
        underlying file (a buffer's worth if size is negative)."""
        self._check_can_read()
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b):
        """Read bytes into a pre-allocated, writable bytes-like object b and
        return how many were read (0 at the end of the file)."""
        self._check_can_read()
        return self._buffer.readinto(b)

    def readline(self, size=-1):
        """Read a line of uncompressed bytes, with its newline.  At most size
        bytes if size is non-negative.  Returns b"" at the end of the file."""
        self._check_can_read()
        return self._buffer.readline(size)

    def write(self, data):
        """Write a bytes-like object and return its length in bytes.

        The compressed bytes reach the underlying file as blocks fill, and
        the rest at close()."""
        self._check_can_write()
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        if self._parallel is not None:
            self._parallel.write(data)
        else:
            compressed = self._compressor.compress(data)
            if compressed:
                self._fp.write(compressed)
        self._pos += length
        return length

    def seek(self, offset, whence=io.SEEK_SET):
        """Change the position in the uncompressed data and return it.

        whence 0 (the start, offset >= 0), 1 (the current position) or 2 (the
        end).  Emulated: a forward seek decodes up to the new position, a
        backward one decodes again from the start of the file.
        """
        self._check_can_seek()
        return self._buffer.seek(offset, whence)

    def tell(self):
        """Return the current position in the uncompressed data."""
        self._check_not_closed()
        if self._mode == _MODE_READ:
            return self._buffer.tell()
        return self._pos


def open(filename, mode="rb", *, level=9, threads=1, low_memory=False, index=None,
         encoding=None, errors=None, newline=None):
    """Open a kelvo-compressed file in binary or text mode.

    filename is a path (str, bytes or os.PathLike) or a file object to read
    from or write to.  mode is "r", "rb", "w", "wb", "x", "xb", "a" or "ab"
    for binary mode, or "rt", "wt", "xt" or "at" for text mode; the default
    is "rb".  level applies to writing, low_memory and index to reading
    (see KelvoFile).

    Binary mode gives a KelvoFile.  Text mode wraps one in an
    io.TextIOWrapper with the given encoding, error handling and newline
    behaviour (universal newlines by default).
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: %r" % (mode,))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")

    file_mode = mode.replace("t", "")
    binary_file = KelvoFile(filename, file_mode, level=level, low_memory=low_memory,
                            index=index, threads=threads)

    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary_file, encoding, errors, newline)
    return binary_file
