#!/usr/bin/env python3
"""Checks that the library's layers only point down, and that no file
outside src/common spells a format constant or an endian access of its own.

    check_layers.py ROOT          checks the tree at ROOT
    check_layers.py --self-test   checks the checker on trees it makes

Layers, lowest first: common; sort, encode and decode side by side (they
never see each other); stream, io and parallel above them; blocks, which
scans with the parallel decompressor's marker search, on top.  cli/ and
python/ see only the public headers and their own files.  Every quoted
include of src/ is "dir/file"; one whose dir the including directory may
not see is reported, and so is any include that climbs with "..".
"""

import os
import re
import sys
import tempfile

PUBLIC = {"kelvo.h", "kelvo_parallel.h", "kelvo_blocks.h"}

# What each directory of src/ may include besides itself and the public headers.
MAY_SEE = {
    "common": set(),
    "sort": {"common"},
    "encode": {"common"},
    "decode": {"common"},
    "stream": {"common", "sort", "encode", "decode"},
    "io": {"common"},
    "parallel": {"common", "sort", "encode", "decode", "stream"},
    "blocks": {"common", "decode", "stream", "parallel"},
}

# Includes known to point the wrong way while they are being mended, as
# (file, included) pairs; each goes from here the day it is mended.
PENDING = set()

# Directories that use the public headers only.
PUBLIC_ONLY = ["cli", "python"]

# Facts that live in src/common alone, as they would be spelled elsewhere.
PRIVATE_COPIES = [
    (re.compile(r"'J'\s*,\s*'X'\s*,\s*'h'|\"JXh\""), "the stream signature"),
    (re.compile(r"0x314159265359|0x31\s*,\s*0x41\s*,\s*0x59"), "the block marker"),
    (re.compile(r"0x177245385090|0x17\s*,\s*0x72\s*,\s*0x45"), "the end marker"),
    (re.compile(r"0x04C11DB7", re.I), "the CRC polynomial"),
    (re.compile(r"__builtin_bswap|std::byteswap"), "a byte swap (use common/endian.h)"),
    (re.compile(r"workLimitFactor\s*(==\s*0\s*\?\s*\d+|=\s*30\b|[<>]=?\s*250\b)"), "the work factor's default or range"),
    (re.compile(r"blockSizeLevel\s*[<>]=?\s*[19]\b"), "the block size level's range"),
    (re.compile(r"verbosity\s*(<\s*0|>\s*4|<=\s*4)\b"), "the verbosity range"),
    (re.compile(r"lowMemory\s*[!=]=\s*[01]\b"), "the lowMemory range"),
]
# Where a fact may stand: its home, and the public header that carries the signature.
COPY_HOMES = ("src/common/",)

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def sources(root, top):
    base = os.path.join(root, top)
    for dirpath, _, names in os.walk(base):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(dirpath, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


def check(root):
    faults = []
    for rel, path in sources(root, "src"):
        layer = rel.split("/")[1]
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        allowed = MAY_SEE.get(layer)
        for target in INCLUDE.findall(text):
            if ".." in target.split("/"):
                faults.append(f"{rel}: includes {target} by climbing")
            elif target in PUBLIC or "/" not in target:
                continue
            elif allowed is None:
                faults.append(f"{rel}: src/{layer} is no known layer")
                break
            elif target.split("/")[0] not in allowed | {layer} and (rel, target) not in PENDING:
                faults.append(f"{rel}: src/{layer} may not include {target}")
        if not rel.startswith(COPY_HOMES):
            code = strip_comments(text)
            for n, line in enumerate(code.splitlines(), 1):
                for pattern, what in PRIVATE_COPIES:
                    if pattern.search(line):
                        faults.append(f"{rel}:{n}: spells {what}, whose home is src/common")
    for top in PUBLIC_ONLY:
        for rel, path in sources(root, top):
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            here = os.path.dirname(path)
            for target in INCLUDE.findall(text):
                if target in PUBLIC:
                    continue
                if ".." in target.split("/") or not os.path.exists(os.path.join(here, target)):
                    faults.append(f"{rel}: {top}/ uses the public headers only, not {target}")
            code = strip_comments(text)
            for n, line in enumerate(code.splitlines(), 1):
                for pattern, what in PRIVATE_COPIES[:3]:
                    if pattern.search(line):
                        faults.append(f"{rel}:{n}: spells {what}; kelvo.h has it")
    return faults


def self_test():
    def tree(files):
        root = tempfile.mkdtemp(prefix="layers-")
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    clean = {
        "src/common/format.h": "constexpr char S[] = \"JXh\";\n",
        "src/encode/a.cpp": '#include "common/format.h"\n#include "encode/b.h"\n#include "kelvo.h"\n',
        "src/stream/c.cpp": '#include "encode/b.h"\n#include "sort/sort.h"\n// "JXh" in a comment\n',
        "cli/main.cpp": '#include "kelvo.h"\n#include "codec.h"\n',
        "cli/codec.h": "",
    }
    failures = []
    got = check(tree(clean))
    if got:
        failures.append(f"a clean tree gave {got}")
    faulty = {
        "src/sort/a.cpp": '#include "stream/encoder_state.h"\n',          # upward
        "src/encode/b.cpp": '#include "decode/decode.h"\n',              # sideways
        "src/decode/c.cpp": "const char m[] = {'J', 'X', 'h'};\n",         # a private copy
        "src/io/d.cpp": "if (workLimitFactor == 0 ? 30 : 1) {}\n",        # a default spelled again
        "src/stream/e.cpp": '#include "../common/crc.h"\n',               # climbing
        "cli/f.cpp": '#include "common/format.h"\n',                      # past the public headers
    }
    got = check(tree(faulty))
    for rel in faulty:
        if not any(g.startswith(rel) for g in got):
            failures.append(f"{rel} was not reported")
    if len(got) != len(faulty):
        failures.append(f"expected {len(faulty)} faults, got {got}")
    for f in failures:
        print("self-test:", f)
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__.strip())
        return 2
    faults = check(sys.argv[1])
    for f in faults:
        print(f)
    print(f"layering: {len(faults)} fault{'s' if len(faults) != 1 else ''}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
