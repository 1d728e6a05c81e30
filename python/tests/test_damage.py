"""Damage in a chosen block of a file of several streams of several blocks:
kelvo.decompress, KelvoDecompressor and KelvoFile name the same block, and
deliver what comes before it as lzma's objects deliver what comes before an
error: every call up to the failing one gives all it may, the failing call
gives nothing."""

import io

import pytest
from hypothesis import given, settings, strategies as st

import kelvo
from conftest import sample

PARTS = [sample(450_000, seed=3), sample(650_000, seed=4), sample(250_000, seed=5)]
DATA = b"".join(PARTS)


@pytest.fixture(scope="module")
def packed():
    return b"".join(kelvo.compress(part, 1) for part in PARTS)


@pytest.fixture(scope="module")
def index(packed):
    ix = kelvo.list(packed)
    assert [s.block_count for s in ix.streams] == [3, 4, 2]
    return ix


def damage(packed, index, stream, block, where):
    """The file with one bit of block `block` of stream `stream` flipped,
    and that block's BlockInfo."""
    info = index.blocks[index.streams[stream - 1].first_block + block - 1]
    bit = {
        "marker": info.marker_bit + 12,                     # the block marker
        "crc": info.marker_bit + 60,                        # its stored CRC
        "middle": info.marker_bit + info.bit_length // 2,   # its coded data
    }[where]
    broken = bytearray(packed)
    broken[bit // 8] ^= 0x80 >> (bit % 8)
    return bytes(broken), info


CASES = [(1, 1, "middle"), (1, 3, "crc"), (2, 1, "marker"), (2, 4, "middle"),
         (2, 3, "crc"), (3, 2, "marker")]


def message(block, stream, byte):
    return (f"corrupt data in block {block} of stream {stream} (compressed byte {byte}): "
            "the block is malformed or fails its CRC check")


def read_file(data, size, **kwargs):
    with kelvo.KelvoFile(io.BytesIO(data), **kwargs) as f:
        while f.read(size):
            pass


@pytest.mark.parametrize("stream,block,where", CASES)
def test_every_reader_names_the_block(packed, index, stream, block, where):
    broken, info = damage(packed, index, stream, block, where)
    expected = message(block, stream, info.marker_bit // 8)
    with pytest.raises(kelvo.KelvoError) as one_shot:
        kelvo.decompress(broken)
    assert str(one_shot.value) == expected
    for size, threads, low_memory in ((-1, 1, False), (1000, 1, False), (65536, 1, False),
                                      (1000, 1, True), (-1, 3, False)):
        with pytest.raises(kelvo.KelvoError) as whole_file:
            read_file(broken, size, threads=threads, low_memory=low_memory)
        assert str(whole_file.value) == expected


@pytest.mark.parametrize("stream,block,where", CASES)
@pytest.mark.parametrize("chunk,max_length", [(None, -1), (997, 4096), (65536, 100)])
def test_decompressor_names_the_block(packed, index, stream, block, where, chunk, max_length):
    """A decompressor given the damaged stream alone counts from its first byte."""
    broken, info = damage(packed, index, stream, block, where)
    start = index.streams[stream - 1].start_byte
    end = index.streams[stream - 1].end_byte
    own = broken[start:end]
    d = kelvo.KelvoDecompressor()
    chunk = chunk or len(own)
    pos = 0
    with pytest.raises(kelvo.KelvoError) as failure:
        while True:
            if d.needs_input:
                d.decompress(own[pos:pos + chunk], max_length)
                pos += chunk
            else:
                d.decompress(b"", max_length)
    assert str(failure.value) == message(block, 1, info.marker_bit // 8 - start)
    assert not d.eof and not d.needs_input
    with pytest.raises(kelvo.KelvoError, match="cannot go on after an earlier error: "
                                               + str(failure.value).replace("(", r"\(")
                                               .replace(")", r"\)")):
        d.decompress(b"")


@pytest.mark.parametrize("max_length", [1, 4096, 100_000])
def test_decompressor_delivers_up_to_the_failing_call(packed, index, max_length):
    """Each call gives max_length bytes while it can; the call that meets the
    damage raises and gives none."""
    for stream, block, where in ((2, 3, "marker"), (2, 3, "crc")):
        broken, info = damage(packed, index, stream, block, where)
        first = index.streams[stream - 1]
        own = broken[first.start_byte:first.end_byte]
        original = PARTS[stream - 1]
        begins = info.out_offset - first.out_offset
        ends = begins + info.out_length
        d = kelvo.KelvoDecompressor()
        out = [d.decompress(own, max_length)]
        with pytest.raises(kelvo.KelvoError, match=f"block {block} of stream 1"):
            while True:
                out.append(d.decompress(b"", max_length))
        assert all(len(piece) == max_length for piece in out)
        got = b"".join(out)
        if where == "marker":
            # Nothing of a block that cannot be decoded.
            assert got == original[:begins // max_length * max_length]
        else:
            # Its bytes come out before its CRC is checked at its end (here
            # they are right: only the stored CRC was damaged).
            assert got == original[:len(got)]
            assert ends - max_length <= len(got) <= ends


def test_file_delivers_up_to_the_damaged_block(packed, index):
    broken, info = damage(packed, index, 2, 3, "marker")
    got = bytearray()
    with kelvo.KelvoFile(io.BytesIO(broken)) as f:
        with pytest.raises(kelvo.KelvoError, match="block 3 of stream 2"):
            while piece := f.read(1024):
                got += piece
        # The reader stays failed, and says why.
        with pytest.raises(kelvo.KelvoError, match="earlier error: corrupt data in block 3"):
            f.read(1024)
    # Everything before the block but what its reader's last raw read held.
    assert got == DATA[:len(got)]
    assert info.out_offset - io.DEFAULT_BUFFER_SIZE < len(got) <= info.out_offset


@pytest.mark.parametrize("on_disk", [False, True])
@pytest.mark.parametrize("threads", [1, 2])
def test_file_counts_from_where_the_compressed_data_begins(packed, index, tmp_path, on_disk,
                                                            threads):
    broken, info = damage(packed, index, 3, 2, "crc")
    head = b"a header of another format\n"
    if on_disk:
        path = tmp_path / "with-header"
        path.write_bytes(head + broken)
        raw = open(path, "rb")
    else:
        raw = io.BytesIO(head + broken)
    with raw:
        assert raw.read(len(head)) == head
        with kelvo.KelvoFile(raw, threads=threads) as f:
            with pytest.raises(kelvo.KelvoError) as failure:
                f.read()
            assert str(failure.value) == message(2, 3, info.marker_bit // 8)
            # A rewind starts the count again.
            f.seek(0)
            assert f.read(1000) == DATA[:1000]
            with pytest.raises(kelvo.KelvoError) as again:
                f.read()
            assert str(again.value) == str(failure.value)


def test_named_when_the_library_is_handed_small_pieces(packed, index):
    """The input kept to place the damage is gathered piece by piece."""
    old = kelvo._kelvo._set_piece_limit(777)
    try:
        for stream, block, where in ((2, 4, "middle"), (3, 2, "marker")):
            broken, info = damage(packed, index, stream, block, where)
            with pytest.raises(kelvo.KelvoError) as failure:
                read_file(broken, -1)
            assert str(failure.value) == message(block, stream, info.marker_bit // 8)
    finally:
        kelvo._kelvo._set_piece_limit(old)


SMALL = [sample(150_000, seed=6), sample(120_000, seed=7), sample(90_000, seed=8)]
SMALL_PACKED = b"".join(kelvo.compress(part, 1) for part in SMALL)


@settings(max_examples=60, deadline=None)
@given(bit=st.integers(0, len(SMALL_PACKED) * 8 - 1))
def test_any_flipped_bit_is_named_alike(bit):
    broken = bytearray(SMALL_PACKED)
    broken[bit // 8] ^= 0x80 >> (bit % 8)
    broken = bytes(broken)
    try:
        expected = kelvo.decompress(broken)
    except kelvo.KelvoError as e:
        expected = e
    if isinstance(expected, kelvo.KelvoError) and str(expected).startswith("trailing data"):
        return  # a damaged signature: the file reader passes over what begins no stream
    for threads in (1, 2):
        try:
            got = kelvo.KelvoFile(io.BytesIO(broken), threads=threads).read()
        except (kelvo.KelvoError, EOFError) as e:
            got = e
        if isinstance(expected, bytes):
            assert got == expected
        else:
            assert isinstance(got, type(expected)) and str(got) == str(expected)


def test_combined_crc_names_the_stream(packed, index):
    """Blocks intact, the stream's combined CRC damaged: no block to name."""
    stream = index.streams[1]
    last = index.blocks[stream.first_block + stream.block_count - 1]
    bit = last.marker_bit + last.bit_length + 48 + 5   # past the end marker
    broken = bytearray(packed)
    broken[bit // 8] ^= 0x80 >> (bit % 8)
    broken = bytes(broken)
    expected = (f"corrupt data in stream 2 (compressed byte {stream.end_byte}): "
                "a block is malformed or fails its CRC check")
    for threads in (1, 3):
        with pytest.raises(kelvo.KelvoError) as one_shot:
            kelvo.decompress(broken, threads=threads)
        assert str(one_shot.value) == expected
        with pytest.raises(kelvo.KelvoError) as whole_file:
            read_file(broken, -1, threads=threads)
        assert str(whole_file.value) == expected


def test_threads_on_a_stream_that_cannot_be_read_again(packed, index):
    """Without a second reading there is no scan: the library's words stand."""
    broken, _ = damage(packed, index, 2, 4, "middle")

    class Unseekable:
        def __init__(self, data):
            self._raw = io.BytesIO(data)

        def read(self, n=-1):
            return self._raw.read(n)

    with kelvo.KelvoFile(Unseekable(broken), threads=2) as f:
        with pytest.raises(kelvo.KelvoError, match="^corrupt data in the stream: "):
            f.read()
