import os
import random
import shutil

import pytest
from hypothesis import settings

# No example database written into the tree the tests run from.
settings.register_profile("kelvo", database=None)
settings.load_profile("kelvo")

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _find_cli():
    candidates = [os.environ.get("KELVO_CLI")]
    candidates += [os.path.join(REPO, "build", preset, "cli", "kelvo")
                   for preset in ("release", "clang", "debug", "asan")]
    candidates.append(shutil.which("kelvo"))
    for path in candidates:
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


@pytest.fixture(scope="session")
def cli():
    """The kelvo program: $KELVO_CLI, a build of this tree, or one on PATH."""
    path = _find_cli()
    if path is None:
        pytest.skip("no kelvo program built (set KELVO_CLI or build the release preset)")
    return path


def sample(size, seed=1):
    """Text-like bytes with runs and repeats: compressible, several blocks
    at level 1 once size passes 100 000."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9)))
             for _ in range(300)]
    out = bytearray()
    while len(out) < size:
        r = rng.random()
        if r < 0.02:
            out += bytes([rng.randrange(256)]) * rng.randint(4, 600)   # a run
        elif r < 0.04:
            out += rng.randbytes(rng.randint(1, 200))                  # noise
        else:
            out += rng.choice(words) + b" "
            if rng.random() < 0.1:
                out += b"\n"
    return bytes(out[:size])


@pytest.fixture(scope="session")
def text():
    return sample(300_000)
