"""KelvoFile and kelvo.open.  The semantic cases run against lzma.LZMAFile
side by side: kelvo must behave as lzma does on each."""
import io
import lzma
import os
import pathlib
import shutil
import tarfile

import pytest

import kelvo
from conftest import sample

DATA = sample(350_000, seed=3)
LINES = b"".join(b"line %d of the file %s\n" % (i, b"x" * (i % 50)) for i in range(4000))

CODECS = {
    "lzma": (lzma.LZMAFile, lzma.open, lzma.compress, lzma.LZMAError),
    "kelvo": (kelvo.KelvoFile, kelvo.open, lambda d: kelvo.compress(d, 1), kelvo.KelvoError),
}


@pytest.fixture(params=sorted(CODECS))
def codec(request):
    return CODECS[request.param]


def test_read_whole(codec):
    File, _, compress, _ = codec
    with File(io.BytesIO(compress(DATA))) as f:
        assert f.read() == DATA
        assert f.read() == b""
        assert f.read(10) == b""


def test_read_pieces_read1_readinto(codec):
    File, _, compress, _ = codec
    with File(io.BytesIO(compress(DATA))) as f:
        out = bytearray()
        out += f.read(0)
        out += f.read(1)
        out += f.read(12345)
        out += f.read1(1000)
        piece = f.read1()
        assert 0 < len(piece) <= io.DEFAULT_BUFFER_SIZE
        out += piece
        buf = bytearray(50_000)
        n = f.readinto(buf)
        out += buf[:n]
        out += f.read()
        assert bytes(out) == DATA
        assert f.readinto(bytearray(10)) == 0


def test_lines_and_iteration(codec):
    File, _, compress, _ = codec
    packed = compress(LINES)
    with File(io.BytesIO(packed)) as f:
        assert f.readline() == b"line 0 of the file \n"
        assert f.readline(4) == b"line"
        assert f.readline() == b" 1 of the file x\n"
        rest = list(f)
    assert b"".join([b"line 0 of the file \n", b"line 1 of the file x\n"] + rest) == LINES
    with File(io.BytesIO(packed)) as f:
        assert f.readlines() == LINES.splitlines(keepends=True)


def test_peek(codec):
    File, _, compress, _ = codec
    with File(io.BytesIO(compress(DATA))) as f:
        head = f.peek()
        assert head and DATA.startswith(head)
        assert f.tell() == 0
        assert f.read(100) == DATA[:100]
        f.read()
        assert f.peek() == b""


def test_seek_and_tell(codec):
    File, _, compress, _ = codec
    with File(io.BytesIO(compress(DATA))) as f:
        assert f.seekable()
        assert f.seek(200_000) == 200_000 and f.tell() == 200_000
        assert f.read(100) == DATA[200_000:200_100]
        assert f.seek(5) == 5 and f.read(10) == DATA[5:15]                 # backward
        assert f.seek(1000, io.SEEK_CUR) == 1015
        assert f.read(3) == DATA[1015:1018]
        assert f.seek(-10, io.SEEK_END) == len(DATA) - 10
        assert f.read() == DATA[-10:]
        assert f.seek(len(DATA) + 100) == len(DATA)                       # past the end
        assert f.read() == b""
        assert f.seek(0) == 0 and f.read(7) == DATA[:7]
        with pytest.raises(ValueError):
            f.seek(0, 3)


def test_truncated_file_raises_eoferror(codec):
    File, _, compress, _ = codec
    with File(io.BytesIO(compress(DATA)[:-30])) as f:
        with pytest.raises(EOFError):
            f.read()


def test_corrupt_file_raises(codec):
    File, _, compress, Error = codec
    broken = bytearray(compress(DATA))
    broken[len(broken) // 2] ^= 0x20
    with File(io.BytesIO(bytes(broken))) as f:
        with pytest.raises(Error):
            f.read()


def test_not_compressed_raises(codec):
    File, _, _, Error = codec
    with File(io.BytesIO(b"just some text, not compressed" * 10)) as f:
        with pytest.raises(Error):
            f.read()


def test_concatenated_and_trailing_garbage(codec):
    File, _, compress, _ = codec
    packed = compress(DATA[:1000]) + compress(DATA[1000:]) + b"trailing garbage"
    with File(io.BytesIO(packed)) as f:
        assert f.read() == DATA


def test_empty_file_is_truncated(codec):
    File, _, _, _ = codec
    with File(io.BytesIO(b"")) as f:
        with pytest.raises(EOFError):
            f.read()


def test_write_modes(codec, tmp_path):
    File, _, _, _ = codec
    path = tmp_path / "f"
    with File(path, "w") as f:
        assert f.writable() and not f.readable()
        assert f.write(DATA[:1000]) == 1000
        assert f.write(memoryview(DATA[1000:2000])) == 1000
        assert f.tell() == 2000
    with pytest.raises(FileExistsError):
        File(path, "x")
    with File(path, "a") as f:
        f.write(b"appended")
    with File(path) as f:
        assert f.read() == DATA[:2000] + b"appended"
    with File(tmp_path / "new", "xb") as f:
        f.write(b"made")
    with File(str(tmp_path / "new"), "rb") as f:
        assert f.read() == b"made"
    with File(os.fsencode(tmp_path / "new")) as f:
        assert f.read() == b"made"


def test_closed_and_wrong_mode(codec, tmp_path):
    File, _, compress, _ = codec
    f = File(io.BytesIO(compress(b"abc")))
    with pytest.raises(io.UnsupportedOperation):
        f.write(b"x")
    f.close()
    f.close()
    assert f.closed
    for call in (f.read, f.readline, f.peek, f.tell, lambda: f.seek(0)):
        with pytest.raises(ValueError):
            call()
    w = File(tmp_path / "w", "w")
    with pytest.raises(io.UnsupportedOperation):
        w.read()
    with pytest.raises(io.UnsupportedOperation):
        w.seek(0)
    w.close()
    with pytest.raises(ValueError):
        File(tmp_path / "w", "rw")
    with pytest.raises(TypeError):
        File(12.5)


def test_file_object_stays_open(codec):
    File, _, compress, _ = codec
    raw = io.BytesIO(compress(b"abc"))
    with File(raw) as f:
        f.read()
    assert not raw.closed
    out = io.BytesIO()
    with File(out, "w") as f:
        f.write(b"abc")
    assert not out.closed and out.getvalue()


def test_text_mode_universal_newlines(codec, tmp_path):
    _, open_, _, _ = codec
    path = tmp_path / "t"
    with open_(path, "wt", encoding="utf-8", newline="") as f:
        f.write("one\r\ntwo\rthree\nfour é\n")
    with open_(path, "rt", encoding="utf-8") as f:
        assert f.readlines() == ["one\n", "two\n", "three\n", "four é\n"]
    with open_(path, "rt", encoding="utf-8", newline="") as f:
        assert f.read() == "one\r\ntwo\rthree\nfour é\n"
    with open_(path, "rb") as f:
        assert f.read() == "one\r\ntwo\rthree\nfour é\n".encode()
    for bad in (dict(encoding="utf-8"), dict(errors="strict"), dict(newline="")):
        with pytest.raises(ValueError):
            open_(path, "rb", **bad)
    with pytest.raises(ValueError):
        open_(path, "rtb")


def test_tarfile_and_copyfileobj(codec, tmp_path):
    File, _, _, _ = codec
    member = tmp_path / "member.bin"
    member.write_bytes(DATA)
    archive = tmp_path / "a.tar.packed"
    with File(archive, "w") as f:
        with tarfile.open(fileobj=f, mode="w") as tar:
            tar.add(member, arcname="member.bin")
    with File(archive) as f:
        with tarfile.open(fileobj=f, mode="r") as tar:
            assert tar.extractfile("member.bin").read() == DATA
    copy = io.BytesIO()
    with File(archive) as f:
        shutil.copyfileobj(f, copy)
    assert tarfile.open(fileobj=io.BytesIO(copy.getvalue())).getnames() == ["member.bin"]


# ------------------------------------------------------------ kelvo only

@pytest.mark.parametrize("level", [1, 6, 9])
def test_written_file_equals_compress(level, tmp_path):
    path = tmp_path / "f.jx"
    with kelvo.open(path, "wb", level=level) as f:
        for i in range(0, len(DATA), 7000):
            f.write(DATA[i:i + 7000])
    assert path.read_bytes() == kelvo.compress(DATA, level)


def test_pathlike_and_name(tmp_path):
    path = pathlib.Path(tmp_path / "p.jx")
    with kelvo.open(path, "w") as f:
        f.write(b"abc")
        assert f.name == str(path) and f.mode == "wb"
        assert f.fileno() >= 0
    with kelvo.open(path) as f:
        assert f.mode == "rb" and f.read() == b"abc"


def test_low_memory_read(tmp_path):
    with kelvo.open(io.BytesIO(kelvo.compress(DATA)), low_memory=True) as f:
        assert f.read() == DATA


def test_messages():
    with kelvo.open(io.BytesIO(kelvo.compress(DATA)[:-5])) as f:
        with pytest.raises(EOFError, match="ended before the end of the kelvo stream"):
            f.read()
    with kelvo.open(io.BytesIO(b"plain text here")) as f:
        with pytest.raises(kelvo.KelvoError, match="not a kelvo stream"):
            f.read()
        with pytest.raises(kelvo.KelvoError, match="earlier error"):
            f.read()


def test_rewind_goes_to_where_the_data_began():
    prefix = b"header bytes before the stream"
    raw = io.BytesIO(prefix + kelvo.compress(DATA))
    raw.seek(len(prefix))
    with kelvo.KelvoFile(raw) as f:
        assert f.read(10) == DATA[:10]
        f.seek(100_000)
        assert f.seek(3) == 3
        assert f.read(5) == DATA[3:8]


@pytest.mark.parametrize("threads", [0, 3])
def test_threads_write_the_same_bytes_and_read_them(threads, tmp_path):
    path = tmp_path / "t.jx"
    with kelvo.open(path, "wb", level=2, threads=threads) as f:
        for i in range(0, len(DATA), 50_000):
            assert f.write(DATA[i:i + 50_000]) == len(DATA[i:i + 50_000])
        assert f.tell() == len(DATA)
    assert path.read_bytes() == kelvo.compress(DATA, 2)
    sink = io.BytesIO()
    with kelvo.KelvoFile(sink, "w", threads=threads) as f:
        f.write(DATA)
    assert sink.getvalue() == kelvo.compress(DATA)
    packed = kelvo.compress(DATA, 1) + kelvo.compress(b"more", 9) + b"garbage"
    with kelvo.KelvoFile(io.BytesIO(packed), threads=threads) as f:
        assert f.read(10) == DATA[:10]
        assert f.seek(300_000) == 300_000 and f.read(5) == DATA[300_000:300_005]
        assert f.seek(7) == 7 and f.read(3) == DATA[7:10]              # backward: again
        assert f.read() == DATA[10:] + b"more"
        assert f.read() == b""
    with kelvo.open(path, "rt", encoding="latin-1", threads=threads) as f:
        assert f.readline() == DATA[:DATA.index(b"\n") + 1].decode("latin-1")


@pytest.mark.parametrize("threads", [2])
def test_threads_report_errors(threads):
    packed = kelvo.compress(DATA, 1)
    with kelvo.KelvoFile(io.BytesIO(packed[:-40]), threads=threads) as f:
        with pytest.raises(EOFError, match="truncated"):
            f.read()
        with pytest.raises(EOFError):
            f.read()
    broken = bytearray(packed)
    broken[len(broken) // 2] ^= 0x40
    with kelvo.KelvoFile(io.BytesIO(bytes(broken)), threads=threads) as f:
        with pytest.raises(kelvo.KelvoError, match="corrupt data"):
            f.read()
    with kelvo.KelvoFile(io.BytesIO(b"plain text" * 100), threads=threads) as f:
        with pytest.raises(kelvo.KelvoError, match="not a kelvo stream"):
            f.read()
    with pytest.raises(EOFError):
        kelvo.KelvoFile(io.BytesIO(b""), threads=threads).read()
    # Closing in the middle stops the worker.
    f = kelvo.KelvoFile(io.BytesIO(packed), threads=threads)
    f.read(100)
    f.close()
    with pytest.raises(ValueError):
        kelvo.KelvoFile(io.BytesIO(), "w", threads=-1)
