"""A compressed file's blocks as units: listing, the index, random access,
salvage, and the slice scan for readers that split one file."""

import builtins
import os
from collections import namedtuple

from ._kelvo import _Index

BlockInfo = namedtuple("BlockInfo", [
    "marker_bit",    # first bit of the block's marker, from the input's first byte
    "bit_length",    # bits from the marker to the block's end
    "out_offset",    # uncompressed offset of its first byte
    "out_length",    # bytes it decodes to
    "stored_crc",    # the CRC in its header
    "computed_crc",  # the CRC of its decoded bytes
    "stream",        # index of its stream in Index.streams
    "randomised",    # its header's randomised flag
    "crc_matched",   # True: intact and delivered
])
BlockInfo.__doc__ = "One block of a compressed input."

StreamInfo = namedtuple("StreamInfo", [
    "start_byte",    # its signature, or without one its first block's byte
    "end_byte",      # the byte after its end, or after its last bit found
    "first_block",   # its blocks: Index.blocks[first_block:first_block + block_count]
    "block_count",
    "out_offset",    # uncompressed offset of its first byte
    "out_length",    # bytes its intact blocks deliver
    "stored_crc",    # combined CRC of its trailer (0 without one)
    "computed_crc",  # combined CRC of its intact blocks
    "level",         # block size level 1..9; 0 when the signature was not found
    "has_header",
    "has_trailer",
])
StreamInfo.__doc__ = "One stream of a compressed input."

LostRegion = namedtuple("LostRegion", ["start_bit", "end_bit", "out_offset", "kind"])
LostRegion.__doc__ = (
    "Compressed bits [start_bit, end_bit) that yielded nothing; out_offset is "
    "where the gap falls in the output.  kind: 'data' (could have held a block: "
    "data is missing), 'frame' (a damaged signature, end marker or padding), "
    "'trailing' (bytes after the last stream that begin none).")


class Index(_Index):
    """The streams, blocks and lost regions of a compressed input.

    Made by kelvo.list (a scan that decodes every block to check it),
    kelvo.salvage, kelvo.scan_slice, or Index.from_bytes (an index kept
    beside its file with to_bytes).  An Index never changes once made, and
    may be used by several threads at once.

    Attributes: streams, blocks, lost (tuples of StreamInfo, BlockInfo,
    LostRegion), input_size (compressed bytes looked at), output_size (bytes
    of all intact blocks), intact (every stream whole, every CRC matched,
    nothing lost or trailing), trailing_garbage.

    index.read(source, start, end) gives uncompressed bytes [start, end) by
    decoding only the blocks that hold them; KelvoFile(..., index=index)
    seeks through it.
    """

    __slots__ = ("_cache",)

    def __init__(self):
        raise TypeError("make an Index with kelvo.list, kelvo.salvage, kelvo.scan_slice "
                        "or Index.from_bytes")

    @classmethod
    def _empty(cls):
        self = cls.__new__(cls)
        self._cache = {}
        return self

    @classmethod
    def from_bytes(cls, data):
        """Read an index written by to_bytes."""
        self = cls._empty()
        self._read_index(data)
        return self

    def _get(self, name, make, convert):
        try:
            return self._cache[name]
        except KeyError:
            value = self._cache[name] = tuple(convert._make(t) for t in make())
            return value

    @property
    def blocks(self):
        return self._get("blocks", self._blocks, BlockInfo)

    @property
    def streams(self):
        return self._get("streams", self._streams, StreamInfo)

    @property
    def lost(self):
        return self._get("lost", self._lost, LostRegion)

    @property
    def input_size(self):
        return self._summary()[0]

    @property
    def output_size(self):
        return self._summary()[1]

    @property
    def intact(self):
        return self._summary()[2]

    @property
    def trailing_garbage(self):
        return self._summary()[3]

    def read(self, source, start, end, *, threads=1):
        """The uncompressed bytes [start, end) of source (a path, a file
        object, a file descriptor or a bytes-like object holding the whole
        compressed file), decoding only the blocks that hold them, on up to
        `threads` threads."""
        return _with_source(source, lambda src: _Index.read(self, src, start, end,
                                                            threads=threads))

    def matches(self, source):
        """Whether this index belongs to source (as for read): its size, the
        signatures of its streams and a sample of its blocks."""
        return _with_source(source, lambda src: _Index.matches(self, src))

    def __len__(self):
        return len(self.blocks)

    def __repr__(self):
        return ("<kelvo.Index: %d stream(s), %d block(s), %d lost region(s), "
                "%d bytes -> %d bytes%s>" % (
                    len(self.streams), len(self.blocks), len(self.lost), self.input_size,
                    self.output_size, "" if self.intact else ", damaged"))


def _with_source(source, use):
    """Calls use(src) with src a bytes-like object or a file descriptor: a
    path is opened (and closed again), a file object gives its descriptor
    (placed where the object stands) or, without one, its bytes."""
    if isinstance(source, (str, os.PathLike)):
        with builtins.open(source, "rb") as f:
            return use(f.fileno())
    if isinstance(source, int):
        return use(source)
    if hasattr(source, "read"):
        try:
            fd = source.fileno()
        except (AttributeError, OSError, ValueError):
            return use(source.read())
        if source.seekable():
            os.lseek(fd, source.tell(), os.SEEK_SET)
        return use(fd)
    return use(source)


def list(source, *, threads=1):
    """List the streams and blocks of a compressed input, checking every
    block's CRC (on `threads` threads, 0: one per usable CPU).

    source: a path (str or os.PathLike), a file object (read from where it
    stands), a file descriptor, or a bytes-like object.  Returns an Index.
    A damaged input is listed as far as it is intact (index.intact is
    False and index.lost says where); KelvoError when nothing of it is
    kelvo data or it is empty.
    """
    index = Index._empty()
    _with_source(source, lambda src: index._scan(src, threads))
    return index


def salvage(source, output=None, *, threads=1):
    """Recover every intact block of a damaged compressed input, in order.

    After any damage (a flipped bit, lost or inserted bytes, a truncation,
    two files joined) it takes up again at the next intact block.  For an
    intact input the output is the full decompression.

    source as for kelvo.list.  output None: returns (data, index); a path
    or a binary file object: the bytes are written there and (None, index)
    is returned.  index.lost lists every region that yielded nothing.
    """
    index = Index._empty()
    if output is None:
        data = _with_source(source, lambda src: index._salvage(src, None, threads))
        return data, index
    if isinstance(output, (str, os.PathLike)):
        with builtins.open(output, "wb") as f:
            _with_source(source, lambda src: index._salvage(src, f.write, threads))
        return None, index
    if not hasattr(output, "write"):
        raise TypeError("output must be None, a path or a binary file object")
    _with_source(source, lambda src: index._salvage(src, output.write, threads))
    return None, index


def scan_slice(slice, slice_offset, from_byte, to_byte, *, level=0, threads=1, data=True):
    """Decode the intact blocks whose marker begins in the compressed bytes
    [from_byte, to_byte) of a file, for readers that split one file.

    slice holds the file's bytes [slice_offset, slice_offset + len(slice));
    it must reach past to_byte by the longest block to decode every block
    that begins before to_byte.  level is the stream's block size level
    (1..9) or 0 when not known.  Returns (bytes, Index): the blocks' bytes
    in order (b"" with data=False, which only lists them), and an Index whose
    bit offsets are the file's and whose out_offset counts from the first
    byte this call delivers.  Lost regions between blocks are listed; what
    lies before the first and after the last is another reader's.
    """
    index = Index._empty()
    out = index._scan_slice(slice, slice_offset, from_byte, to_byte, level, threads, data)
    return out, index
