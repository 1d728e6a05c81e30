"""Compression with kelvo, a block-sorting compressor, in the manner of the
standard library's zlib, gzip and lzma modules.

One-shot:
    compress(data, level=9, *, threads=1) -> bytes
    decompress(data, *, threads=1, low_memory=False) -> bytes

Incremental:
    KelvoCompressor(level=9): .compress(data), .flush()
    KelvoDecompressor(low_memory=False): .decompress(data, max_length=-1),
        .eof, .unused_data, .needs_input

Files:
    open(filename, mode="rb", ...) -> KelvoFile or io.TextIOWrapper
    KelvoFile(filename, mode="r", ...)

Errors: KelvoError for data that is not a kelvo stream, is corrupt, or ends
inside a stream (EOFError from a KelvoFile whose data ends too early);
ValueError and TypeError for bad arguments; OSError from the file beneath.

The streams are those of the kelvo program and of libkelvo, byte for byte,
at every level and thread count.  Compression and decompression release
the GIL, so Python threads working on different buffers run in parallel;
threads=N spreads one large buffer over N threads (0: one per usable CPU).

Example:
    >>> import kelvo
    >>> packed = kelvo.compress(b"hello " * 1000)
    >>> kelvo.decompress(packed) == b"hello " * 1000
    True
"""

from ._kelvo import (
    LIBRARY_VERSION,
    KelvoCompressor,
    KelvoDecompressor,
    KelvoError,
    compress,
    decompress,
)
from ._file import KelvoFile, open

__version__ = LIBRARY_VERSION

__all__ = [
    "KelvoCompressor",
    "KelvoDecompressor",
    "KelvoError",
    "KelvoFile",
    "compress",
    "decompress",
    "open",
    "LIBRARY_VERSION",
]
