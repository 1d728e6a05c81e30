"""kelvo.dask: every line of a file lands in exactly one partition, in file
order, whatever the block and partition limits, on a cluster of worker
processes."""

import os
import random
import warnings

import pytest

import kelvo

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
fsspec = pytest.importorskip("fsspec")
kdask = pytest.importorskip("kelvo.dask")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40)
    with distributed.Client(cluster) as c:
        kdask.register(c)
        yield c
    cluster.close()


def text_lines(seed, count, delimiter, longest=200):
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "error", "warn", "info", "kelvo", "δέλτα", "ü"]
    out = []
    for i in range(count):
        n = rng.randrange(0, longest)
        out.append(f"{i:06d} " + " ".join(rng.choice(words) for _ in range(n // 6)) + delimiter)
    return "".join(out)


def long_line_text():
    # Lines longer than a level-1 block, between short ones.
    rng = random.Random(7)
    big = "".join(rng.choice("abcdefghij") for _ in range(250_000))
    return "head\n" + big + "\nmiddle\n" + big[::-1] + big + "\ntail"


def serial_lines(path, delimiter):
    if os.path.getsize(path) == 0:
        return []       # a file of no bytes holds no lines (kelvo.open would call it truncated)
    with kelvo.open(path, "rb") as f:
        text = f.read().decode("utf-8")
    parts = text.split(delimiter)
    lines = [p + delimiter for p in parts[:-1]]
    if parts[-1]:
        lines.append(parts[-1])
    return lines


def write(path, pieces, level):
    """A kelvo file of one stream per piece."""
    with open(path, "wb") as f:
        for piece in pieces:
            f.write(kelvo.compress(piece.encode("utf-8"), level))
    return str(path)


CASES = [
    # name, streams' texts, level, delimiter
    ("one-block", [text_lines(1, 300, "\n")], 9, "\n"),
    ("many-blocks", [text_lines(2, 12_000, "\n")], 1, "\n"),
    ("long-lines", [long_line_text()], 1, "\n"),
    ("crlf", [text_lines(3, 8_000, "\r\n")], 1, "\r\n"),
    ("nul", [text_lines(4, 8_000, "\0")], 1, "\0"),
    ("no-final-delimiter", [text_lines(5, 6_000, "\n") + "last line"], 1, "\n"),
    ("multi-stream", [text_lines(6, 3_000, "\n"), "", text_lines(7, 4_000, "\n")[:-1], "joined\n"], 1, "\n"),
    ("empty", [], 9, "\n"),
    ("empty-stream", [""], 9, "\n"),
]


def block_count(path):
    if os.path.getsize(path) == 0:
        return 1
    return max(1, len(kelvo.list(path).blocks))


@pytest.mark.parametrize("name,pieces,level,delimiter", CASES, ids=[c[0] for c in CASES])
def test_lines_match_serial_read_at_every_partition_count(client, tmp_path, name, pieces, level, delimiter):
    path = write(tmp_path / f"{name}.jx", pieces, level)
    expected = serial_lines(path, delimiter)
    size = len(open(path, "rb").read())
    blocks = block_count(path)
    for partitions in range(1, blocks + 4):
        blocksize = max(1, -(-size // partitions))
        bag = kdask.read_text(path, blocksize=blocksize, linedelimiter=delimiter, index=False)
        assert bag.compute() == expected, f"{partitions} partitions"


def test_glob_of_several_files_in_order(client, tmp_path):
    texts = [text_lines(10 + i, 2_000 + 500 * i, "\n") for i in range(3)]
    for i, t in enumerate(texts):
        write(tmp_path / f"part-{i}.jx", [t], 1)
    expected = [line for i in range(3) for line in serial_lines(str(tmp_path / f"part-{i}.jx"), "\n")]
    bag = kdask.read_text(str(tmp_path / "part-*.jx"), blocksize=8_000, index=False)
    assert bag.npartitions > 3
    assert bag.compute() == expected


@pytest.mark.skipif(not hasattr(kelvo, "Index"), reason="no block index in this build")
def test_index_cuts_ranges_at_block_limits(client, tmp_path):
    path = write(tmp_path / "indexed.jx", [text_lines(20, 12_000, "\n"), text_lines(21, 3_000, "\n")], 1)
    with open(path + ".idx", "wb") as f:
        f.write(kelvo.list(path).to_bytes())
    expected = serial_lines(path, "\n")
    for blocksize in (1, 30_000, 10**9):
        assert kdask.read_text(path, blocksize=blocksize).compute() == expected


def test_read_blocks_gives_the_decoded_bytes(client, tmp_path):
    data = bytes(random.Random(30).randrange(256) for _ in range(350_000))
    path = tmp_path / "binary.jx"
    path.write_bytes(kelvo.compress(data, 1))
    bag = kdask.read_blocks(str(path), blocksize=50_000, index=False)
    assert b"".join(bag.compute()) == data


def test_write_text_then_read_text_keeps_every_line(client, tmp_path):
    lines = text_lines(40, 5_000, "\n").splitlines(keepends=True)
    bag = dask.bag.from_sequence(lines, npartitions=5)
    out = str(tmp_path / "out" / "part-*.jx")
    paths = kdask.write_text(bag, out, level=3)
    assert len(paths) == 5
    for part, written in zip(bag.to_delayed(), paths):
        expected = kelvo.compress("".join(part.compute()).encode("utf-8"), 3)
        assert open(written, "rb").read() == expected
    back = kdask.read_text(str(tmp_path / "out" / "part-*.jx"), blocksize=20_000).compute()
    assert back == lines


def flip_middle(packed):
    packed[len(packed) // 2] ^= 0x10
    return packed


DAMAGE = [
    ("flipped-bit", flip_middle),
    ("truncated", lambda packed: packed[:-5000]),
    ("trailing-garbage", lambda packed: packed + b"this is no kelvo stream"),
]


@pytest.mark.parametrize("name,damage", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damage_names_the_file_or_is_salvaged(client, tmp_path, name, damage):
    text = text_lines(50, 12_000, "\n")
    packed = damage(bytearray(kelvo.compress(text.encode("utf-8"), 1)))
    path = tmp_path / f"{name}.jx"
    path.write_bytes(bytes(packed))
    whole = text.splitlines(keepends=True)
    for blocksize in (30_000, 10**9):
        with pytest.raises(kelvo.KelvoError, match=f"{name}.jx"):
            kdask.read_text(str(path), blocksize=blocksize, index=False).compute(scheduler="sync")
        with pytest.raises(kelvo.KelvoError, match=f"{name}.jx"):
            kdask.read_blocks(str(path), blocksize=blocksize, index=False).compute(scheduler="sync")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = kdask.read_text(str(path), blocksize=blocksize, index=False,
                                  salvage=True).compute(scheduler="sync")
        assert any(issubclass(w.category, kdask.KelvoSalvageWarning) for w in caught)
        assert 0 < len(got) <= len(whole)
        assert got[0] == whole[0]


def test_fsspec_and_dask_bag_read_kelvo_files_whole(client, tmp_path):
    text = text_lines(60, 3_000, "\n")
    path = write(tmp_path / "whole.txt.jx", [text], 9)
    with fsspec.open(path, "rt", compression="infer") as f:
        assert f.read() == text
    assert dask.bag.read_text(path).compute() == text.splitlines(keepends=True)


def test_read_csv_through_fsspec(client, tmp_path):
    dd = pytest.importorskip("dask.dataframe")
    rows = "a,b\n" + "".join(f"{i},{i * i}\n" for i in range(2_000))
    path = write(tmp_path / "table.csv.jx", [rows], 9)
    frame = dd.read_csv(path, blocksize=None).compute()
    assert list(frame["b"][:4]) == [0, 1, 4, 9] and len(frame) == 2_000
