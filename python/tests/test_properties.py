"""Round trips of arbitrary data, levels and chunkings."""
from hypothesis import HealthCheck, given, settings, strategies as st

import kelvo

# Runs and repeats find the paths that plain random bytes do not.
chunks = st.one_of(
    st.binary(max_size=300),
    st.builds(lambda b, n: bytes([b]) * n, st.integers(0, 255), st.integers(1, 700)),
    st.builds(lambda s, n: s * n, st.binary(min_size=1, max_size=8), st.integers(1, 200)),
)
data_strategy = st.lists(chunks, max_size=12).map(b"".join)
common = settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@common
@given(data=data_strategy, level=st.integers(1, 9))
def test_round_trip(data, level):
    packed = kelvo.compress(data, level)
    assert kelvo.decompress(packed) == data
    assert kelvo.decompress(packed, low_memory=True) == data


@common
@given(data=data_strategy, level=st.integers(1, 9), sizes=st.lists(st.integers(0, 500), min_size=1))
def test_compressor_in_pieces(data, level, sizes):
    c = kelvo.KelvoCompressor(level)
    out, pos, i = [], 0, 0
    while pos < len(data):
        n = sizes[i % len(sizes)] or 1
        out.append(c.compress(data[pos:pos + n]))
        pos += n
        i += 1
    out.append(c.flush())
    assert b"".join(out) == kelvo.compress(data, level)


@common
@given(data=data_strategy, in_sizes=st.lists(st.integers(1, 400), min_size=1),
       limits=st.lists(st.integers(0, 600), min_size=1), tail=st.binary(max_size=20))
def test_decompressor_in_pieces(data, in_sizes, limits, tail):
    stream = kelvo.compress(data) + tail
    d = kelvo.KelvoDecompressor()
    out, pos, i = [], 0, 0
    while not d.eof:
        assert i < 10 * (len(stream) + len(data)) + 100, "no progress"
        if d.needs_input:
            assert pos < len(stream), "needs input after the whole stream was given"
            n = in_sizes[i % len(in_sizes)]
            chunk = stream[pos:pos + n]
            pos += n
        else:
            chunk = b""
        # A limit of 0 yields nothing: every other call has room for output.
        limit = limits[i % len(limits)] or i % 2
        piece = d.decompress(chunk, limit)
        assert len(piece) <= limit
        out.append(piece)
        i += 1
    assert b"".join(out) == data
    assert d.unused_data + stream[pos:] == tail


@settings(max_examples=200, deadline=None)
@given(junk=st.binary(max_size=400))
def test_arbitrary_bytes_never_crash(junk):
    for candidate in (junk, b"JXh9" + junk, b"JXh1" + junk):
        try:
            kelvo.decompress(candidate)
        except kelvo.KelvoError:
            pass
        d = kelvo.KelvoDecompressor()
        try:
            d.decompress(candidate, 50)
        except kelvo.KelvoError:
            pass
