"""The GIL is released while the library works: other Python threads run
during a call, and calls on different buffers from several threads give the
same results as one after another."""
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import kelvo
from conftest import sample

BIG = sample(1_500_000, seed=31)
PACKED = kelvo.compress(BIG * 4)


@pytest.mark.parametrize("call", [
    lambda: kelvo.compress(BIG),
    lambda: kelvo.compress(BIG, threads=2),
    lambda: kelvo.decompress(PACKED),
    lambda: kelvo.decompress(PACKED, threads=2),
    lambda: kelvo.KelvoCompressor(1).compress(BIG),  # blocks fill and are coded
    lambda: kelvo.KelvoDecompressor().decompress(PACKED),
    lambda: kelvo.list(PACKED),
], ids=["compress", "compress-threads", "decompress", "decompress-threads",
        "compressor", "decompressor", "list"])
def test_other_threads_run_during_a_call(call):
    inside = threading.Event()
    done = threading.Event()

    def work():
        inside.set()
        call()
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    inside.wait()
    steps = 0
    while not done.is_set():
        steps += 1
    worker.join()
    # Holding the GIL for the call would leave this thread a handful of
    # steps at most; released, it runs all through the call (even on a
    # busy machine, for a good part of it).
    assert steps > 100


def test_threads_on_different_buffers():
    buffers = [sample(200_000 + 1000 * i, seed=i) for i in range(8)]
    with ThreadPoolExecutor(8) as pool:
        packed = list(pool.map(lambda b: kelvo.compress(b, 5), buffers))
        assert packed == [kelvo.compress(b, 5) for b in buffers]
        assert list(pool.map(kelvo.decompress, packed)) == buffers


def test_one_object_used_from_several_threads():
    """Calls on one compressor are serialised: no crash, and the pieces, in
    whatever order they went in, form one valid stream (they fit one block,
    so every compress call returns nothing and flush the whole stream)."""
    c = kelvo.KelvoCompressor(9)
    pieces = [bytes([65 + i]) * 50_000 for i in range(8)]
    out = []
    lock = threading.Lock()

    def feed(piece):
        got = c.compress(piece)
        with lock:
            out.append(got)

    threads = [threading.Thread(target=feed, args=(p,)) for p in pieces]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == [b""] * 8
    data = kelvo.decompress(c.flush())
    assert sorted(data[i:i + 50_000] for i in range(0, len(data), 50_000)) == pieces
