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

Blocks (each block is independent and marked):
    list(source, *, threads=1) -> Index: the streams and blocks, checked
    Index: .blocks, .streams, .lost, .read(source, start, end), .to_bytes(),
        Index.from_bytes(data), .matches(source)
    KelvoFile(path, index=index): seeks that decode only the blocks touched
    salvage(source, output=None, *, threads=1): every intact block of a
        damaged file
    scan_slice(slice, slice_offset, from_byte, to_byte, ...): the blocks that
        begin in a byte range, for readers that split one file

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
from ._blocks import BlockInfo, Index, LostRegion, StreamInfo, list, salvage, scan_slice
from ._fsspec import register_compression as _register_compression

__version__ = LIBRARY_VERSION

__all__ = [
    "KelvoCompressor",
    "KelvoDecompressor",
    "KelvoError",
    "KelvoFile",
    "compress",
    "decompress",
    "open",
    "list",
    "salvage",
    "scan_slice",
    "Index",
    "BlockInfo",
    "StreamInfo",
    "LostRegion",
    "LIBRARY_VERSION",
]

# fsspec (and so Dask) opens .jx files once kelvo is imported.
_register_compression()
