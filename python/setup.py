"""Builds the kelvo package: libkelvo's static library (PIC) from the source
tree that this folder sits in, through its own CMake build, and the
extension module kelvo._kelvo linked against it.

    /usr/bin/python3 -m pip install --no-build-isolation ./python

Environment:
    KELVO_SOURCE_DIR   the kelvo source tree (default: the folder above this one)
    KELVO_SANITIZE     e.g. "address,undefined": build library and extension
                       with those sanitizers (the interpreter then needs the
                       runtime preloaded, LD_PRELOAD=$(gcc -print-file-name=libasan.so))
    KELVO_BUILD_JOBS   parallel jobs of the library build (default: 4 at most)
"""
import os
import re
import shutil
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def source_root():
    root = os.environ.get("KELVO_SOURCE_DIR") or os.path.dirname(HERE)
    root = os.path.abspath(root)
    for need in ("CMakeLists.txt", os.path.join("include", "kelvo.h")):
        if not os.path.exists(os.path.join(root, need)):
            raise SystemExit(
                f"kelvo: no kelvo source tree at {root} (missing {need}); "
                "build from a clone of the repository or set KELVO_SOURCE_DIR")
    return root


def library_version(root):
    with open(os.path.join(root, "include", "kelvo.h"), encoding="ascii") as header:
        match = re.search(r'#define KELVO_VERSION_STRING "(\d+\.\d+\.\d+)', header.read())
    if not match:
        raise SystemExit("kelvo: no KELVO_VERSION_STRING in include/kelvo.h")
    return match.group(1)


class BuildWithLibrary(build_ext):
    """Builds libkelvo.a with the project's CMake, then the extension on it."""

    def run(self):
        root = source_root()
        sanitize = os.environ.get("KELVO_SANITIZE", "")
        build_dir = os.path.abspath(
            os.path.join(self.build_temp, "libkelvo" + ("-" + sanitize.replace(",", "-") if sanitize else "")))
        cmake = shutil.which("cmake")
        if not cmake:
            raise SystemExit("kelvo: cmake is needed to build the library (apt-get install cmake)")
        configure = [
            cmake, "-S", root, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=" + ("RelWithDebInfo" if sanitize else "Release"),
            "-DKELVO_BUILD_TESTS=OFF", "-DKELVO_BUILD_BENCH=OFF", "-DKELVO_BUILD_CLI=OFF",
            "-DKELVO_SANITIZE=" + sanitize,
        ]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("KELVO_BUILD_JOBS") or str(min(4, os.cpu_count() or 2))
        subprocess.check_call(configure)
        subprocess.check_call([cmake, "--build", build_dir, "--target", "kelvo_static", "-j", jobs])
        library = os.path.join(build_dir, "libkelvo.a")
        if not os.path.exists(library):
            raise SystemExit(f"kelvo: the library build made no {library}")
        # setuptools does not see changed flags: a build of another flavour
        # than the last one compiles everything again.
        stamp = os.path.join(self.build_temp, "kelvo-flavour")
        flavour = "sanitize=" + sanitize
        if not os.path.exists(stamp) or open(stamp).read() != flavour:
            self.force = True
        os.makedirs(self.build_temp, exist_ok=True)
        with open(stamp, "w") as f:
            f.write(flavour)
        for ext in self.extensions:
            ext.include_dirs.append(os.path.join(root, "include"))
            ext.extra_objects.append(library)
            ext.depends.append(library)
            if sanitize:
                flags = ["-fsanitize=" + sanitize, "-fno-omit-frame-pointer"]
                ext.extra_compile_args += flags
                ext.extra_link_args += flags
        super().run()


setup(
    name="kelvo",
    version=library_version(source_root()),
    description="Block-sorting compression, with the interface of the standard library's "
                "compression modules",
    long_description=open(os.path.join(HERE, "README.md"), encoding="utf-8").read(),
    long_description_content_type="text/markdown",
    python_requires=">=3.9",
    packages=["kelvo"],
    package_data={"kelvo": ["*.pyi", "py.typed"]},
    ext_modules=[
        Extension(
            "kelvo._kelvo",
            sources=["src/kelvomodule.cpp", "src/buffers.cpp", "src/blocks.cpp"],
            depends=["src/buffers.h", "src/blocks.h"],
            language="c++",
            extra_compile_args=["-std=c++17", "-O2", "-Wall", "-Wextra", "-fvisibility=hidden"],
            extra_link_args=["-pthread"],
        )
    ],
    cmdclass={"build_ext": BuildWithLibrary},
    zip_safe=False,
)
