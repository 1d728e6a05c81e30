"""kelvo.compress and kelvo.decompress."""
import array
import lzma
import sys

import pytest

import kelvo
from conftest import sample

EMPTY_STREAM_LENGTH = 14  # signature, end marker and a combined CRC of 0


@pytest.mark.parametrize("size", [0, 1, 2, 5, 100, 4096, 250_000])
def test_round_trip_sizes(size):
    data = sample(size, seed=size)
    assert kelvo.decompress(kelvo.compress(data)) == data


@pytest.mark.parametrize("level", range(1, 10))
def test_round_trip_levels(level, text):
    packed = kelvo.compress(text, level)
    assert packed[:4] == b"JXh" + str(level).encode()
    assert kelvo.decompress(packed) == text
    assert kelvo.decompress(packed, low_memory=True) == text


def test_empty_input_gives_the_empty_stream():
    packed = kelvo.compress(b"")
    assert len(packed) == EMPTY_STREAM_LENGTH
    assert kelvo.decompress(packed) == b""


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview,
                                  lambda b: array.array("B", b)])
def test_any_buffer_is_accepted(make, text):
    data = text[:5000]
    packed = kelvo.compress(make(data))
    assert type(packed) is bytes
    out = kelvo.decompress(make(packed))
    assert type(out) is bytes and out == data


def test_wide_items_count_bytes():
    data = array.array("I", range(1000))
    assert kelvo.decompress(kelvo.compress(data)) == data.tobytes()


def test_argument_errors():
    with pytest.raises(TypeError):
        kelvo.compress("text")
    with pytest.raises(TypeError):
        kelvo.decompress("text")
    with pytest.raises(TypeError):
        kelvo.compress(b"x", 5.0)
    with pytest.raises(TypeError):
        kelvo.compress(b"x", 9, 1)  # threads is keyword-only
    for level in (0, 10, -1):
        with pytest.raises(ValueError, match="level must be between 1 and 9"):
            kelvo.compress(b"x", level)
    with pytest.raises(ValueError, match="threads"):
        kelvo.compress(b"x", threads=-1)
    with pytest.raises(ValueError, match="threads"):
        kelvo.decompress(kelvo.compress(b"x"), threads=-2)


@pytest.mark.parametrize("threads", [0, 2, 7])
@pytest.mark.parametrize("level", [1, 5, 9])
def test_threads_give_the_same_bytes(threads, level):
    data = sample(700_000, seed=level)
    single = kelvo.compress(data, level)
    assert kelvo.compress(data, level, threads=threads) == single
    assert kelvo.decompress(single, threads=threads) == data
    assert kelvo.decompress(single, threads=threads, low_memory=True) == data


@pytest.mark.parametrize("threads", [1, 3])
def test_concatenated_streams(threads, text):
    parts = [text[:1000], b"", text[1000:90_000]]
    joined = b"".join(kelvo.compress(p, level) for p, level in zip(parts, (1, 9, 4)))
    assert kelvo.decompress(joined, threads=threads) == b"".join(parts)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("tail", [b"x", b"JX", b"JXh0", b"garbage after the stream", b"\0" * 8])
def test_trailing_garbage_raises(threads, tail, text):
    packed = kelvo.compress(text[:20_000])
    with pytest.raises(kelvo.KelvoError, match="trailing data .*not a kelvo stream"):
        kelvo.decompress(packed + tail, threads=threads)
    with pytest.raises(kelvo.KelvoError, match="trailing data"):
        kelvo.decompress(packed + packed + tail, threads=threads)


@pytest.mark.parametrize("threads", [1, 3])
def test_not_a_stream(threads):
    with pytest.raises(kelvo.KelvoError, match="not a kelvo stream"):
        kelvo.decompress(b"this is plain text", threads=threads)
    with pytest.raises(kelvo.KelvoError, match="not a kelvo stream"):
        kelvo.decompress(lzma.compress(b"another format"), threads=threads)


@pytest.mark.parametrize("threads", [1, 3])
def test_empty_input_raises(threads):
    with pytest.raises(kelvo.KelvoError, match="empty input"):
        kelvo.decompress(b"", threads=threads)


@pytest.mark.parametrize("threads", [1, 3])
def test_truncated_raises(threads, text):
    packed = kelvo.compress(text)
    for cut in (4, 10, len(packed) // 2, len(packed) - 1):
        with pytest.raises(kelvo.KelvoError, match="ended before the end of"):
            kelvo.decompress(packed[:cut], threads=threads)


@pytest.mark.parametrize("threads", [1, 3])
def test_corrupt_raises(threads, text):
    packed = bytearray(kelvo.compress(text, 1))
    packed[len(packed) // 3] ^= 0x10
    with pytest.raises(kelvo.KelvoError, match="corrupt data"):
        kelvo.decompress(bytes(packed), threads=threads)


def test_every_single_byte_flip_is_handled():
    data = sample(3000, seed=5)
    packed = kelvo.compress(data)
    for i in range(len(packed)):
        for bit in (0x01, 0x80):
            broken = bytearray(packed)
            broken[i] ^= bit
            try:
                out = kelvo.decompress(bytes(broken))
            except kelvo.KelvoError:
                continue
            # A flip in the padding bits of the last byte changes nothing.
            assert out == data


def test_refcounts_unchanged_after_errors():
    bad = bytearray(b"JXh9" + b"\x55" * 200)
    garbage = b"not kelvo at all" * 10
    good = bytes(kelvo.compress(b"abc" * 1000))
    truncated = good[:-3]
    for obj in (bad, garbage, truncated, good + b"junk"):
        before = sys.getrefcount(obj)
        for _ in range(50):
            for threads in (1, 2):
                with pytest.raises(kelvo.KelvoError):
                    kelvo.decompress(obj, threads=threads)
        assert sys.getrefcount(obj) == before
    view = memoryview(good)
    before = sys.getrefcount(good), sys.getrefcount(view)
    for _ in range(50):
        with pytest.raises(ValueError):
            kelvo.compress(view, 11)
        with pytest.raises(ValueError):
            kelvo.decompress(view, threads=-1)
    assert (sys.getrefcount(good), sys.getrefcount(view)) == before
    # The buffer is released: a bytearray can be resized again.
    bad.extend(b"x")


@pytest.fixture
def small_pieces():
    """Hand the library pieces of at most 777 bytes, to run the paths that
    split inputs and outputs beyond the library's 32-bit counts."""
    old = kelvo._kelvo._set_piece_limit(777)
    yield
    kelvo._kelvo._set_piece_limit(old)


def test_piecewise_paths_give_the_same_bytes(text, small_pieces):
    kelvo._kelvo._set_piece_limit(1 << 30)
    expected = kelvo.compress(text, 2)
    kelvo._kelvo._set_piece_limit(777)
    assert kelvo.compress(text, 2) == expected
    assert kelvo.compress(text, 2, threads=3) == expected  # through the FILE path
    assert kelvo.decompress(expected + expected) == text + text
    c = kelvo.KelvoCompressor(2)
    assert c.compress(text) + c.flush() == expected
    d = kelvo.KelvoDecompressor()
    assert d.decompress(expected) == text and d.eof


def test_version():
    assert kelvo.LIBRARY_VERSION == "0.9.0c"
    assert kelvo.__version__ == kelvo.LIBRARY_VERSION
