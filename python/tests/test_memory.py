"""Repeated calls keep the process's memory flat (the long loop is
bench/python_bench.py --leak)."""
import os

import kelvo


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def cycle(data):
    packed = kelvo.compress(data, 1)
    assert kelvo.decompress(packed) == data
    c = kelvo.KelvoCompressor(1)
    c.compress(data)
    c.flush()
    d = kelvo.KelvoDecompressor()
    d.decompress(packed + b"tail", 3)
    try:
        kelvo.decompress(packed[:-2])
    except kelvo.KelvoError:
        pass
    try:
        kelvo.KelvoDecompressor().decompress(b"JXh1" + data)
    except kelvo.KelvoError:
        pass


def test_memory_stays_flat():
    data = b"some small record with a few fields, 12345\n" * 3
    for _ in range(300):
        cycle(data)
    before = rss_kib()
    for _ in range(3000):
        cycle(data)
    grown = rss_kib() - before
    assert grown < 4096, f"resident memory grew by {grown} KiB over 3000 cycles"
