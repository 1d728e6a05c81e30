"""Streams from the module are the kelvo program's, byte for byte, and each
side reads the other's."""
import subprocess

import pytest

import kelvo
from conftest import sample

DATA = sample(450_000, seed=21)


def run(cli, args, data):
    done = subprocess.run([cli, *args], input=data, capture_output=True, check=True)
    return done.stdout


@pytest.mark.parametrize("level", range(1, 10))
def test_same_bytes_as_the_program(cli, level, tmp_path):
    from_cli = run(cli, ["-c", f"-{level}"], DATA)
    assert kelvo.compress(DATA, level) == from_cli
    assert kelvo.compress(DATA, level, threads=4) == from_cli
    path = tmp_path / "f.jx"
    with kelvo.open(path, "wb", level=level) as f:
        f.write(DATA)
    assert path.read_bytes() == from_cli
    assert kelvo.decompress(from_cli) == DATA


@pytest.mark.parametrize("size", [0, 1, 3000])
def test_small_inputs(cli, size):
    data = DATA[:size]
    assert kelvo.compress(data) == run(cli, ["-c"], data)
    assert run(cli, ["-dc"], kelvo.compress(data)) == data


def test_program_reads_module_streams(cli, tmp_path):
    joined = kelvo.compress(DATA[:100_000], 3) + kelvo.compress(DATA[100_000:], 8)
    assert run(cli, ["-dc"], joined) == DATA
    path = tmp_path / "g.jx"
    path.write_bytes(joined)
    with kelvo.open(path) as f:
        assert f.read() == DATA
