"""kelvo.list, kelvo.Index, KelvoFile through an index, kelvo.salvage and
kelvo.scan_slice."""
import io
import os

import pytest

import kelvo
from conftest import sample

DATA = sample(1_000_000, seed=8)


@pytest.fixture(scope="module")
def packed():
    return kelvo.compress(DATA, 1)  # about ten blocks


@pytest.fixture
def path(tmp_path, packed):
    p = tmp_path / "data.jx"
    p.write_bytes(packed)
    return p


def test_list_an_intact_file(path, packed):
    for source in (path, str(path), packed, memoryview(packed)):
        index = kelvo.list(source)
        assert index.intact and not index.lost and not index.trailing_garbage
        assert index.input_size == len(packed) and index.output_size == len(DATA)
        (stream,) = index.streams
        assert stream.level == 1 and stream.has_header and stream.has_trailer
        assert stream.block_count == len(index.blocks) >= 5
        offset = 0
        for block in index.blocks:
            assert block.crc_matched and block.stored_crc == block.computed_crc
            assert block.out_offset == offset
            offset += block.out_length
        assert offset == len(DATA)
    assert "%d block(s)" % len(index.blocks) in repr(index)


def test_list_from_file_objects_and_threads(path):
    with open(path, "rb") as f:
        assert kelvo.list(f, threads=4).output_size == len(DATA)
    with open(path, "rb") as f:
        assert kelvo.list(io.BytesIO(f.read()), threads=0).output_size == len(DATA)


def test_list_several_streams_and_garbage(packed):
    joined = packed + kelvo.compress(b"second stream", 9) + b"garbage"
    index = kelvo.list(joined)
    assert [s.level for s in index.streams] == [1, 9]
    assert index.trailing_garbage and not index.intact
    assert index.lost[-1].kind == "trailing"
    assert index.output_size == len(DATA) + len(b"second stream")


def test_list_refuses_what_is_not_kelvo():
    with pytest.raises(kelvo.KelvoError, match="no kelvo stream"):
        kelvo.list(b"plain text, nothing compressed here" * 20)
    with pytest.raises(kelvo.KelvoError, match="empty"):
        kelvo.list(b"")
    with pytest.raises(TypeError):
        kelvo.list(12.5)


def test_read_ranges(path, packed):
    index = kelvo.list(packed)
    for start, end in [(0, 0), (0, 10), (123_456, 654_321), (len(DATA) - 5, len(DATA)),
                       (0, len(DATA))]:
        assert index.read(packed, start, end) == DATA[start:end]
        assert index.read(path, start, end, threads=3) == DATA[start:end]
    with pytest.raises(ValueError, match="not inside"):
        index.read(packed, 0, len(DATA) + 1)
    with pytest.raises(ValueError):
        index.read(packed, 10, 5)


def test_index_round_trip(path, packed):
    index = kelvo.list(path)
    kept = index.to_bytes()
    assert len(kept) < 40 * len(index.blocks) + 200
    again = kelvo.Index.from_bytes(kept)
    assert again.blocks == index.blocks and again.streams == index.streams
    assert again.matches(path) and again.matches(packed)
    assert not again.matches(kelvo.compress(DATA[:-1], 1))
    assert again.read(path, 500_000, 500_100) == DATA[500_000:500_100]
    with pytest.raises(kelvo.KelvoError, match="not a kelvo index"):
        kelvo.Index.from_bytes(b"nonsense")
    broken = bytearray(kept)
    broken[len(broken) // 2] ^= 1
    with pytest.raises(kelvo.KelvoError):
        kelvo.Index.from_bytes(bytes(broken))
    with pytest.raises(TypeError):
        kelvo.Index()


def test_kelvofile_through_an_index(path, packed):
    index = kelvo.list(path)
    with kelvo.open(path, index=index) as f:
        assert f.seek(900_000) == 900_000
        assert f.read(10) == DATA[900_000:900_010]
        assert f.seek(3) == 3 and f.read(4) == DATA[3:7]
        assert f.seek(-6, io.SEEK_END) == len(DATA) - 6 and f.read() == DATA[-6:]
        assert f.read() == b""
        f.seek(0)
        assert f.readline() == DATA[:DATA.index(b"\n") + 1]
        f.seek(10)
        assert f.read() == DATA[10:]
    with kelvo.KelvoFile(io.BytesIO(packed), index=kelvo.Index.from_bytes(index.to_bytes()),
                         threads=2) as f:
        f.seek(777_777)
        assert f.read(1000) == DATA[777_777:778_777]
        assert f.read() == DATA[778_777:]
    with pytest.raises(kelvo.KelvoError, match="does not belong"):
        kelvo.open(io.BytesIO(kelvo.compress(b"other data")), index=index)
    with pytest.raises(ValueError):
        kelvo.open(io.BytesIO(), "wb", index=index)


def test_salvage_a_damaged_file(packed, tmp_path):
    index = kelvo.list(packed)
    victim = index.blocks[3]
    broken = bytearray(packed)
    broken[(victim.marker_bit + victim.bit_length // 2) // 8] ^= 0x08
    broken = bytes(broken)
    with pytest.raises(kelvo.KelvoError, match="corrupt data in block 4 of stream 1"):
        kelvo.decompress(broken)
    with pytest.raises(kelvo.KelvoError, match="corrupt data in block 4"):
        kelvo.decompress(broken, threads=3)
    data, found = kelvo.salvage(broken)
    assert not found.intact and found.lost
    expected = DATA[:victim.out_offset] + DATA[victim.out_offset + victim.out_length:]
    assert data == expected
    out = tmp_path / "salvaged"
    source = tmp_path / "broken.jx"
    source.write_bytes(broken)
    assert kelvo.salvage(source, out, threads=2)[0] is None
    assert out.read_bytes() == expected
    sink = io.BytesIO()
    kelvo.salvage(io.BytesIO(broken), sink)
    assert sink.getvalue() == expected


def test_salvage_an_intact_file_and_a_failing_writer(packed):
    data, index = kelvo.salvage(packed)
    assert data == DATA and index.intact

    class Full(Exception):
        pass

    class Writer:
        def write(self, b):
            raise Full()
    with pytest.raises(Full):
        kelvo.salvage(packed, Writer())


def test_scan_slice_splits_a_file(packed):
    index = kelvo.list(packed)
    cut = index.blocks[3].marker_bit // 8 + 1   # block 3 begins just before the cut
    first, first_index = kelvo.scan_slice(packed, 0, 0, cut, level=1)
    second, second_index = kelvo.scan_slice(packed[cut - 1000:], cut - 1000, cut, len(packed))
    assert first + second == DATA
    assert len(first_index.blocks) + len(second_index.blocks) == len(index.blocks)
    assert first_index.blocks[0].marker_bit == index.blocks[0].marker_bit
    assert second_index.blocks[0].marker_bit == index.blocks[len(first_index.blocks)].marker_bit
    assert second_index.blocks[0].out_offset == 0
    listed, listed_index = kelvo.scan_slice(packed, 0, 0, len(packed), data=False)
    assert listed == b"" and len(listed_index.blocks) == len(index.blocks)
    with pytest.raises(ValueError, match="inside the slice"):
        kelvo.scan_slice(packed[:100], 50, 0, 60)
