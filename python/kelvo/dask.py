"""Reading and writing kelvo files on Dask, split across workers.

A kelvo file is a run of independent blocks, each opened by a marker and
closed by its own CRC, so one large file can be read by many workers at
once: each partition covers a range of the file's *compressed* bytes and
decodes the blocks whose markers begin in it.  No index and no scan of the
whole file is needed to cut the ranges; an index, when there is one, cuts
them at block limits.

    >>> from kelvo.dask import read_text
    >>> lines = read_text("logs/*.jx", blocksize="64 MiB")   # doctest: +SKIP
    >>> lines.filter(lambda s: "ERROR" in s).count().compute()   # doctest: +SKIP

Which partition owns a line: partition 0 begins with the file's first line;
every later partition skips the bytes of its first blocks up to and
including the first delimiter that lies wholly in them, and the partition
before it reads on past its own range through that same delimiter.  A
partition whose blocks hold no whole delimiter owns no line.  So every line
lands in exactly one partition, in file order, whatever the block and
partition limits, for delimiters that cannot overlap themselves ("\\n",
"\\r\\n", "\\0", ...).

Damaged data raises KelvoError naming the file and the compressed offset
of the damage; with salvage=True the damaged blocks are skipped instead and
reported by a warning (KelvoSalvageWarning).

fsspec learns the "kelvo" compression (suffix .jx) when kelvo is imported,
so fsspec.open("x.jx", compression="infer"), dask.bag.read_text("*.jx")
and dask.dataframe.read_csv("*.csv.jx", blocksize=None) read kelvo files
whole, one per partition.  Worker processes that have not imported kelvo
learn it through register(client).
"""

import warnings

import dask.bag
from dask.delayed import delayed
from dask.utils import parse_bytes

import fsspec
from fsspec.core import get_fs_token_paths

from . import KelvoDecompressor, KelvoError, compress, decompress, scan_slice
from . import list as kelvo_list
from ._fsspec import register_compression

__all__ = ["read_text", "read_blocks", "write_text", "register", "KelvoSalvageWarning"]


def _teach_new_workers():
    """Worker processes started from now on import kelvo, and so open .jx
    files through fsspec: the distributed workers by preloading it, the
    processes of dask's multiprocessing scheduler through its initializer
    (unless the user has set one)."""
    import dask.config
    preload = list(dask.config.get("distributed.worker.preload", None) or [])
    if "kelvo" not in preload:
        dask.config.set({"distributed.worker.preload": preload + ["kelvo"]})
    if dask.config.get("multiprocessing.initializer", None) is None:
        dask.config.set({"multiprocessing.initializer": register_compression})


_teach_new_workers()

# The compressed bytes of one block never reach this (a level-9 block of
# incompressible bytes is about 0.9 MiB), so a slice that reaches this far
# past a range holds every block that begins in it.
BLOCK_REACH = 2 << 20

# A stream's signature: the bytes between its start and its first block.
SIGNATURE_SIZE = 4

# Compressed bytes a partition reads on past its range at first, and at
# most at a time: its last line mostly ends in the next block.
READ_ON_FIRST = 64 << 10
READ_ON_MOST = 4 << 20


class KelvoSalvageWarning(UserWarning):
    """Damaged blocks were skipped while reading with salvage=True."""


# ---------------------------------------------------------------- ranges

def _paths(urlpath, storage_options):
    fs, _, paths = get_fs_token_paths(urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise OSError(f"kelvo.dask: no files match {urlpath!r}")
    return fs, sorted(paths) if isinstance(urlpath, str) else paths


def _read_index(fs, path, index):
    """The block list of an index for path: index is None (use PATH.idx when
    it exists), False (none), a path, bytes, or a mapping of paths to those."""
    if index is False:
        return None
    if isinstance(index, dict):
        index = index.get(path)
        if index is None:
            return None
    if index is None:
        side = path + ".idx"
        if not fs.exists(side):
            return None
        index = side
    if isinstance(index, (bytes, bytearray, memoryview)):
        data = bytes(index)
    else:
        with fs.open(index, "rb") as f:
            data = f.read()
    from . import Index
    return Index.from_bytes(data)


def _cut(size, blocksize, index):
    """Compressed byte ranges [start, end) that tile [0, size)."""
    if size == 0:
        return [(0, 0)]
    if index is None:
        return [(s, min(s + blocksize, size)) for s in range(0, size, blocksize)]
    starts = [0]
    for block in index.blocks:
        byte = block.marker_bit // 8
        if byte - starts[-1] >= blocksize:
            starts.append(byte)
    return list(zip(starts, starts[1:] + [size]))


# ---------------------------------------------------------------- decoding

def _damaged(path, what, salvage):
    if not salvage:
        raise KelvoError(f"{path}: {what}; read with salvage=True to skip it")
    warnings.warn(f"{path}: skipped {what}", KelvoSalvageWarning, stacklevel=4)


class _Block:
    __slots__ = ("marker_bit", "end_bit", "stream", "data")

    def __init__(self, marker_bit, end_bit, stream, data):
        self.marker_bit, self.end_bit, self.stream, self.data = marker_bit, end_bit, stream, data


class _Reader:
    """The intact blocks of one file whose markers begin in a byte range,
    read through fsspec a slice at a time, and the checks that nothing lies
    lost between one block and the next."""

    def __init__(self, fs, path, size, salvage):
        self.fs, self.path, self.size, self.salvage = fs, path, size, salvage
        self.file = fs.open(path, "rb")
        self.level = 0

    def close(self):
        self.file.close()

    def blocks(self, start, end):
        """Each intact block whose marker begins in [start, end), in order."""
        if start >= end:
            return []
        stop = min(self.size, end + BLOCK_REACH)
        self.file.seek(start)
        piece = self.file.read(stop - start)
        data, info = scan_slice(piece, start, start, end, level=self.level)
        for region in info.lost:
            self.damaged(region.start_bit, region.end_bit)
        out = []
        for block in info.blocks:
            if block.crc_matched:
                begin = block.out_offset
                out.append(_Block(block.marker_bit, block.marker_bit + block.bit_length,
                                  info.streams[block.stream], data[begin:begin + block.out_length]))
        if info.streams:
            self.level = info.streams[-1].level
        return out

    def damaged(self, start_bit, end_bit):
        _damaged(self.path, f"damaged data at compressed bytes {start_bit // 8}..{-(-end_bit // 8)} "
                            f"(the block there does not decode)", self.salvage)

    def check_follows(self, last, following):
        """Whether `following` (None: nothing up to the end of the file)
        takes up where block `last` ends."""
        if following is None:
            stream = last.stream
            if not stream.has_trailer:
                _damaged(self.path, f"data that ends inside a stream after compressed byte "
                                    f"{last.end_bit // 8} (the file is truncated or damaged)", self.salvage)
            elif stream.end_byte != self.size:
                _damaged(self.path, f"bytes after the last stream, from compressed byte "
                                    f"{stream.end_byte}, that begin no kelvo stream", self.salvage)
            return
        if following.marker_bit == last.end_bit:
            return
        if last.stream.has_trailer and following.marker_bit % 8 == 0 and \
                self.joins_streams(last.stream.end_byte, following.marker_bit // 8):
            return
        self.damaged(last.end_bit, following.marker_bit)

    def joins_streams(self, start, end):
        """Whether bytes [start, end) are whole empty streams and then the
        signature of the stream whose first block begins at end."""
        if end - start < SIGNATURE_SIZE:
            return False
        self.file.seek(start)
        gap = self.file.read(end - start)
        empties, signature = gap[:-SIGNATURE_SIZE], gap[-SIGNATURE_SIZE:]
        try:
            if empties and decompress(empties) != b"":
                return False
            opener = KelvoDecompressor()
            return opener.decompress(signature) == b"" and not opener.eof and opener.needs_input
        except KelvoError:
            return False


def _partition_bytes(fs, path, size, ranges, k, delimiter, salvage):
    """The bytes of the lines partition k of one file owns."""
    start, end = ranges[k]
    reader = _Reader(fs, path, size, salvage)
    try:
        mine = reader.blocks(start, end)
        own = b"".join(block.data for block in mine)
        if k > 0:
            cut = own.find(delimiter)
            if cut < 0:
                return b""
            own = own[cut + len(delimiter):]
        last = mine[-1] if mine else None
        # Read on through the first delimiter that lies wholly in the blocks
        # of a later partition: that is where that partition's lines begin.
        tail = []
        later = k + 1
        pending = b""     # blocks of partition `later` read so far
        position, step = end, READ_ON_FIRST
        while position < size:
            step_end = min(size, position + step)
            step = min(2 * step, READ_ON_MOST)
            for block in reader.blocks(position, step_end):
                if last is not None:
                    reader.check_follows(last, block)
                last = block
                while later + 1 < len(ranges) and block.marker_bit // 8 >= ranges[later][1]:
                    later += 1
                    pending = b""
                search_from = max(0, len(pending) - len(delimiter) + 1)
                pending += block.data
                hit = pending.find(delimiter, search_from)
                if hit >= 0:
                    keep = hit + len(delimiter) - (len(pending) - len(block.data))
                    tail.append(block.data[:keep])
                    return own + b"".join(tail)
                tail.append(block.data)
            position = step_end
        if last is not None:
            reader.check_follows(last, None)
        return own + b"".join(tail)
    finally:
        reader.close()


def _split_lines(data, delimiter, encoding, errors):
    text = data.decode(encoding, errors)
    sep = delimiter.decode(encoding)
    parts = text.split(sep)
    lines = [p + sep for p in parts[:-1]]
    if parts[-1]:
        lines.append(parts[-1])
    return lines


def _text_partition(fs, path, size, ranges, k, delimiter, encoding, errors, salvage):
    return _split_lines(_partition_bytes(fs, path, size, ranges, k, delimiter, salvage),
                        delimiter, encoding, errors)


def _blocks_partition(fs, path, size, ranges, k, salvage):
    start, end = ranges[k]
    reader = _Reader(fs, path, size, salvage)
    try:
        mine = reader.blocks(start, end)
        if mine:
            # The next partition's first block must take up where this one's
            # last ends.
            following, position, step = None, end, READ_ON_FIRST
            while following is None and position < size:
                step_end = min(size, position + step)
                found = reader.blocks(position, step_end)
                following = found[0] if found else None
                position, step = step_end, min(2 * step, READ_ON_MOST)
            reader.check_follows(mine[-1], following)
        return [block.data for block in mine]
    finally:
        reader.close()


def _plan(urlpath, blocksize, index, storage_options):
    fs, paths = _paths(urlpath, storage_options)
    blocksize = parse_bytes(blocksize) if isinstance(blocksize, str) else int(blocksize)
    if blocksize <= 0:
        raise ValueError("kelvo.dask: blocksize must be positive")
    for path in paths:
        size = fs.size(path)
        yield fs, path, size, _cut(size, blocksize, _read_index(fs, path, index))


# ---------------------------------------------------------------- public

def read_text(urlpath, blocksize="128 MiB", *, encoding="utf-8", errors="strict",
              linedelimiter="\n", index=None, salvage=False, storage_options=None):
    """A dask.bag.Bag of the lines of one or more kelvo files.

    urlpath: a path, a glob, or a list of paths, on any fsspec file system.
    blocksize: compressed bytes per partition (an int or "64 MiB"); each
        file is cut into ranges of about this many compressed bytes.
    linedelimiter: lines end with it and keep it, as file iteration does.
    index: None to use FILE.idx beside each file when there is one (as
        "kelvo --index FILE" writes it), False for none, or an index (its
        path or bytes, or a dict of file paths to those) to cut the ranges
        at block limits.
    salvage: skip damaged blocks with a warning instead of raising.
    """
    if not linedelimiter:
        raise ValueError("kelvo.dask: linedelimiter must not be empty")
    delimiter = linedelimiter.encode(encoding)
    parts = []
    for fs, path, size, ranges in _plan(urlpath, blocksize, index, storage_options):
        for k in range(len(ranges)):
            parts.append(delayed(_text_partition, pure=True)(
                fs, path, size, ranges, k, delimiter, encoding, errors, salvage,
                dask_key_name=f"kelvo-read-text-{fs.ukey(path)}-{k}-{len(ranges)}-{blocksize}"))
    return dask.bag.from_delayed(parts)


def read_blocks(urlpath, blocksize="128 MiB", *, index=None, salvage=False, storage_options=None):
    """A dask.bag.Bag of bytes: the decoded blocks of one or more kelvo
    files, in order, for data that is not text.  Partitions are cut as for
    read_text; each element is one block's bytes."""
    parts = []
    for fs, path, size, ranges in _plan(urlpath, blocksize, index, storage_options):
        for k in range(len(ranges)):
            parts.append(delayed(_blocks_partition, pure=True)(
                fs, path, size, ranges, k, salvage,
                dask_key_name=f"kelvo-read-blocks-{fs.ukey(path)}-{k}-{len(ranges)}-{blocksize}"))
    return dask.bag.from_delayed(parts)


def _encode_partition(lines, delimiter, encoding):
    pieces = []
    for line in lines:
        piece = line.encode(encoding) if isinstance(line, str) else bytes(line)
        pieces.append(piece if piece.endswith(delimiter) else piece + delimiter)
    return b"".join(pieces)


def _write_partition(lines, open_file, delimiter, encoding, level, threads, index):
    packed = compress(_encode_partition(lines, delimiter, encoding), level, threads=threads)
    with open_file as f:
        f.write(packed)
    if index:
        with open_file.fs.open(open_file.path + ".idx", "wb") as f:
            f.write(kelvo_list(packed).to_bytes())
    return open_file.path


def write_text(bag, urlpath, *, level=9, threads=1, encoding="utf-8", linedelimiter="\n",
               index=False, name_function=None, compute=True, storage_options=None):
    """Writes each partition of a bag of lines as one kelvo file, on the
    workers, in parallel.

    urlpath: a pattern with one "*" ("out/part-*.jx"), replaced by the
        partition number (or name_function(number)), on any fsspec file system.
    Each element is written followed by linedelimiter unless it already ends
    with it, so the lines of read_text come back as they were read.  The file
    is kelvo.compress(level) of the partition's bytes, byte for byte.
    index: also write FILE.idx beside each file.
    Returns the paths written, or with compute=False the delayed writes."""
    delimiter = linedelimiter.encode(encoding)
    files = fsspec.open_files(urlpath, mode="wb", name_function=name_function,
                              num=bag.npartitions, **(storage_options or {}))
    writes = [delayed(_write_partition, pure=False)(part, f, delimiter, encoding, level, threads, index)
              for part, f in zip(bag.to_delayed(), files)]
    if not compute:
        return writes
    import dask
    return list(dask.compute(*writes))


def register(client):
    """Teaches the workers of a distributed client the kelvo compression, so
    that fsspec and dask.bag.read_text on them open .jx files; workers that
    start later learn it too."""
    from distributed.diagnostics.plugin import WorkerPlugin

    class _KelvoCompression(WorkerPlugin):
        name = "kelvo-compression"

        def setup(self, worker):
            register_compression()

    client.register_worker_plugin(_KelvoCompression())
