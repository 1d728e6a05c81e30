"""KelvoCompressor and KelvoDecompressor.  The semantic cases run against
lzma's LZMACompressor/LZMADecompressor side by side: kelvo must behave as
lzma does on each."""
import lzma
import sys
import threading
from dataclasses import dataclass

import pytest

import kelvo
from conftest import sample


@dataclass
class Codec:
    name: str
    compress: object
    Compressor: object
    Decompressor: object
    Error: type


CODECS = [
    Codec("lzma", lzma.compress, lzma.LZMACompressor, lzma.LZMADecompressor, lzma.LZMAError),
    Codec("kelvo", kelvo.compress, kelvo.KelvoCompressor, kelvo.KelvoDecompressor,
          kelvo.KelvoError),
]

DATA = sample(400_000, seed=11)


@pytest.fixture(params=CODECS, ids=lambda c: c.name)
def codec(request):
    return request.param


@pytest.fixture
def packed(codec):
    return codec.compress(DATA)


def drain(d, first, max_length):
    """Output of decompress(first, max_length), then of decompress(b"",
    max_length) while needs_input is False and eof not reached."""
    out = [d.decompress(first, max_length)]
    while not d.eof and not d.needs_input:
        piece = d.decompress(b"", max_length)
        assert len(piece) <= max_length
        out.append(piece)
    return b"".join(out)


def test_whole_input_no_limit(codec, packed):
    d = codec.Decompressor()
    assert d.needs_input and not d.eof and d.unused_data == b""
    assert d.decompress(packed) == DATA
    assert d.eof and not d.needs_input and d.unused_data == b""


def test_max_length_zero(codec, packed):
    d = codec.Decompressor()
    assert d.decompress(packed, 0) == b""
    assert not d.needs_input and not d.eof
    assert d.decompress(b"", 0) == b""
    assert drain(d, b"", 1 << 20) == DATA
    assert d.eof


def test_max_length_one(codec):
    data = DATA[:3000]
    d = codec.Decompressor()
    out = []
    piece = d.decompress(codec.compress(data), 1)
    while True:
        assert len(piece) <= 1
        out.append(piece)
        if d.eof:
            break
        assert not d.needs_input
        piece = d.decompress(b"", 1)
    assert b"".join(out) == data


@pytest.mark.parametrize("max_length", [7, 4096, 100_000, 1 << 40])
def test_max_length_bounds_each_call(codec, packed, max_length):
    d = codec.Decompressor()
    assert drain(d, packed, max_length) == DATA
    assert d.eof and d.unused_data == b""


def test_max_length_with_input_in_pieces(codec, packed):
    """Nothing is lost between calls when input keeps coming while the
    output limit is reached."""
    d = codec.Decompressor()
    out = []
    for i in range(0, len(packed), 5000):
        out.append(d.decompress(packed[i:i + 5000], 3000))
    while not d.eof:
        assert not d.needs_input
        out.append(d.decompress(b"", 3000))
    assert b"".join(out) == DATA


def test_max_length_exactly_the_size(codec):
    data = DATA[:50_000]
    d = codec.Decompressor()
    out = d.decompress(codec.compress(data), len(data))
    assert out == data
    if not d.eof:  # the end marker may still be unread
        assert d.decompress(b"") == b""
    assert d.eof


def test_needs_input_after_part(codec, packed):
    d = codec.Decompressor()
    first = d.decompress(packed[:len(packed) // 2])
    assert d.needs_input and not d.eof
    assert first + d.decompress(packed[len(packed) // 2:]) == DATA


def test_trailing_bytes_go_to_unused_data(codec, packed):
    d = codec.Decompressor()
    assert d.decompress(packed + b"trailing bytes") == DATA
    assert d.eof and not d.needs_input
    assert d.unused_data == b"trailing bytes"


def test_trailing_bytes_with_a_limit(codec, packed):
    d = codec.Decompressor()
    assert drain(d, packed + b"tail", 65536) == DATA
    assert d.unused_data == b"tail"


def test_one_byte_at_a_time(codec):
    data = DATA[:20_000]
    stream = codec.compress(data)
    d = codec.Decompressor()
    out = []
    for i in range(len(stream)):
        assert not d.eof
        out.append(d.decompress(stream[i:i + 1]))
    assert d.eof and b"".join(out) == data and d.unused_data == b""


def test_one_byte_at_a_time_with_output_limit(codec):
    data = DATA[:5000]
    stream = codec.compress(data)
    d = codec.Decompressor()
    out = []
    i = 0
    while not d.eof:
        if d.needs_input:
            chunk = stream[i:i + 1]
            i += 1
        else:
            chunk = b""
        out.append(d.decompress(chunk, 1))
    assert b"".join(out) == data


def test_after_eof_raises_eoferror(codec, packed):
    d = codec.Decompressor()
    d.decompress(packed)
    with pytest.raises(EOFError):
        d.decompress(b"")
    with pytest.raises(EOFError):
        d.decompress(packed)
    assert d.eof


def test_truncated_input_waits_for_more(codec, packed):
    d = codec.Decompressor()
    d.decompress(packed[:-10])
    assert not d.eof and d.needs_input
    d.decompress(packed[-10:])
    assert d.eof


def test_corrupt_input_raises_and_stays_failed(codec, packed):
    broken = bytearray(packed)
    broken[len(broken) // 2] ^= 0xFF
    d = codec.Decompressor()
    with pytest.raises(codec.Error):
        d.decompress(bytes(broken))
    assert not d.eof
    with pytest.raises(codec.Error):
        d.decompress(b"")


def test_not_a_stream_raises(codec):
    d = codec.Decompressor()
    with pytest.raises(codec.Error):
        d.decompress(b"definitely not compressed data")
    assert not d.eof


def test_compressor_pieces_equal_one_shot(codec):
    c = codec.Compressor()
    pieces = [c.compress(DATA[i:i + 7777]) for i in range(0, len(DATA), 7777)]
    pieces.append(c.flush())
    assert codec.Decompressor().decompress(b"".join(pieces)) == DATA


def test_compressor_after_flush(codec):
    c = codec.Compressor()
    c.compress(b"abc")
    c.flush()
    with pytest.raises(ValueError):
        c.compress(b"more")
    with pytest.raises(ValueError):
        c.flush()


# ------------------------------------------------------------ kelvo only

@pytest.mark.parametrize("level", range(1, 10))
def test_compressor_bytes_equal_compress(level):
    c = kelvo.KelvoCompressor(level)
    out = b"".join(c.compress(DATA[i:i + 30011]) for i in range(0, len(DATA), 30011))
    assert out + c.flush() == kelvo.compress(DATA, level)


def test_compressor_empty_and_buffers():
    c = kelvo.KelvoCompressor()
    assert c.compress(b"") == b""
    assert c.compress(memoryview(b"xyz")) == b""
    assert c.compress(bytearray(b"xyz")) == b""
    assert c.flush() == kelvo.compress(b"xyzxyz")
    assert kelvo.KelvoCompressor().flush() == kelvo.compress(b"")


def test_arguments():
    with pytest.raises(ValueError):
        kelvo.KelvoCompressor(0)
    with pytest.raises(TypeError):
        kelvo.KelvoCompressor().compress("text")
    with pytest.raises(TypeError):
        kelvo.KelvoDecompressor().decompress("text")
    with pytest.raises(TypeError):
        kelvo.KelvoDecompressor().decompress(b"", "1")
    d = kelvo.KelvoDecompressor(low_memory=True)
    assert d.decompress(kelvo.compress(DATA)) == DATA


def test_messages():
    d = kelvo.KelvoDecompressor()
    with pytest.raises(kelvo.KelvoError, match="not a kelvo stream"):
        d.decompress(b"plain text")
    with pytest.raises(kelvo.KelvoError, match="cannot go on after an earlier error: not a kelvo"):
        d.decompress(b"")
    broken = bytearray(kelvo.compress(DATA, 1))
    broken[len(broken) // 2] ^= 0x04
    d = kelvo.KelvoDecompressor()
    with pytest.raises(kelvo.KelvoError, match="corrupt data"):
        d.decompress(bytes(broken))


def test_decompressor_refcounts_after_errors():
    broken = bytearray(kelvo.compress(DATA[:50_000]))
    broken[200] ^= 0xFF
    broken = bytes(broken)
    before = sys.getrefcount(broken)
    for _ in range(30):
        d = kelvo.KelvoDecompressor()
        with pytest.raises(kelvo.KelvoError):
            d.decompress(broken, 100)
            while True:
                d.decompress(b"", 100)
        with pytest.raises(kelvo.KelvoError):
            d.decompress(broken)
    assert sys.getrefcount(broken) == before


def test_shared_objects_across_threads():
    """One decompressor fed from several threads: calls are serialised, the
    output is whole."""
    stream = kelvo.compress(DATA)
    d = kelvo.KelvoDecompressor()
    out = []
    lock = threading.Lock()

    def work():
        while True:
            with lock:
                if d.eof:
                    return
                piece = d.decompress(b"", 1000) if not d.needs_input else None
                if piece is None:
                    chunk = stream[work.pos:work.pos + 333]
                    work.pos += 333
                    piece = d.decompress(chunk, 1000)
                out.append(piece)
    work.pos = 0
    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert b"".join(out) == DATA
