"""KelvoFile on several threads: the library's parallel file functions run on
a worker thread (without the GIL) between two pipes, and Python threads move
the file's bytes in and out of them."""

import io
import os
import threading

from . import _kelvo

_CHUNK = 1 << 16


def _resolve(threads):
    if threads < 0:
        raise ValueError("threads must be 0 (one per usable CPU) or a positive count, not %d"
                         % threads)
    return threads or _kelvo._usable_cpus()


def _write_all(fd, data):
    with memoryview(data) as view, view.cast("B") as left:
        while left:
            n = os.write(fd, left)
            left = left[n:]


class _Worker(threading.Thread):
    """Runs one library call; keeps what it returned or raised."""

    def __init__(self, *args):
        super().__init__(daemon=True)
        self._args = args
        self.error = None
        self.garbage = False

    def run(self):
        try:
            self.garbage = _kelvo._parallel_fds(*self._args)
        except BaseException as e:  # handed to the thread that waits for it
            self.error = e


class _Pump(threading.Thread):
    """Copies between a file object and a pipe descriptor, which it closes."""

    def __init__(self, read, write, fd):
        super().__init__(daemon=True)
        self._read, self._write, self._fd = read, write, fd
        self.error = None

    def run(self):
        try:
            while True:
                data = self._read()
                if not data:
                    break
                self._write(data)
        except BrokenPipeError:
            pass  # the other side stopped first: its result says why
        except BaseException as e:
            self.error = e
        finally:
            os.close(self._fd)


class ParallelWriter:
    """Takes the bytes written, gives the stream to fp.write."""

    def __init__(self, fp, level, threads):
        if not 1 <= level <= 9:
            raise ValueError("level must be between 1 and 9, not %d" % level)
        threads = _resolve(threads)
        into_r, self._into = os.pipe()
        out_r, out_w = os.pipe()
        self._worker = _Worker(True, into_r, out_w, level, threads)
        self._pump = _Pump(lambda: os.read(out_r, _CHUNK), fp.write, out_r)
        self._worker.start()
        self._pump.start()

    def write(self, data):
        try:
            _write_all(self._into, data)
        except BrokenPipeError:
            self.close()
            raise OSError("kelvo: the parallel compressor stopped") from None

    def close(self):
        if self._into is None:
            return
        os.close(self._into)
        self._into = None
        self._worker.join()
        self._pump.join()
        for failure in (self._worker.error, self._pump.error):
            if failure is not None:
                raise failure


class ParallelReader(io.RawIOBase):
    """Reads the decompressed bytes that the worker writes to a pipe; seeks as
    DecompressReader does (backward by starting again)."""

    def __init__(self, fp, low_memory, threads):
        self._fp = fp
        self._low_memory = bool(low_memory)
        self._threads = _resolve(threads)
        try:
            self._start = fp.tell() if fp.seekable() else 0
        except (AttributeError, OSError, ValueError):
            self._start = 0
        self._out = None
        self._start_job()

    def _start_job(self):
        in_r, in_w = os.pipe()
        self._out, out_w = os.pipe()
        self._pos = 0
        self._eof = False
        self._failure = None
        self._size = getattr(self, "_size", -1)
        self._worker = _Worker(False, in_r, out_w, int(self._low_memory), self._threads)
        self._pump = _Pump(lambda: self._fp.read(_CHUNK), lambda b: _write_all(in_w, b), in_w)
        self._worker.start()
        self._pump.start()

    def _stop_job(self):
        if self._out is not None:
            os.close(self._out)  # the worker's next write fails, and it stops
            self._out = None
            self._worker.join()
            self._pump.join()

    def readable(self):
        return True

    def seekable(self):
        return self._fp.seekable()

    def readinto(self, b):
        if self._failure is not None:
            raise self._failure
        if self._eof:
            return 0
        with memoryview(b) as view, view.cast("B") as out:
            n = os.readv(self._out, [out])
        if n:
            self._pos += n
            return n
        self._worker.join()
        self._pump.join()
        self._eof = True
        self._size = self._pos
        self._failure = self._pump.error or self._worker.error
        if isinstance(self._failure, _kelvo.KelvoError):
            self._failure = self._named(self._failure)
        if self._failure is not None:
            raise self._failure
        return 0

    def _named(self, failure):
        """failure, or for damage an error that names the block, from a scan
        of the compressed data when the file can be read again."""
        if not str(failure).startswith("corrupt data"):
            return failure
        try:
            if not self._fp.seekable():
                return failure
            try:
                fd = self._fp.fileno()
                os.fstat(fd)
            except (AttributeError, OSError, ValueError):
                fd = None
            if fd is not None:
                # The scan reads the descriptor from its offset on; the file
                # object's own idea of where it stands is kept.
                kept = os.lseek(fd, 0, os.SEEK_CUR)
                os.lseek(fd, self._start, os.SEEK_SET)
                try:
                    named = _kelvo._damage(fd, self._threads)
                finally:
                    os.lseek(fd, kept, os.SEEK_SET)
            else:
                kept = self._fp.tell()
                self._fp.seek(self._start)
                try:
                    named = _kelvo._damage(self._fp.read(), self._threads)
                finally:
                    self._fp.seek(kept)
        except (AttributeError, OSError, ValueError):
            return failure  # the file cannot be read again: the library's words stand
        return failure if named is None else named

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            if self._size < 0:
                while self.read(io.DEFAULT_BUFFER_SIZE):
                    pass
            offset += self._size
        elif whence != io.SEEK_SET:
            raise ValueError("Invalid value for whence: {}".format(whence))
        if offset < self._pos:
            self._stop_job()
            self._fp.seek(self._start)
            self._start_job()
        skip = offset - self._pos
        while skip > 0:
            data = self.read(min(io.DEFAULT_BUFFER_SIZE, skip))
            if not data:
                break
            skip -= len(data)
        return self._pos

    def tell(self):
        return self._pos

    def close(self):
        if not self.closed:
            self._stop_job()
        super().close()
