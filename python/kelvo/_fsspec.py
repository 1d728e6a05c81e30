"""The "kelvo" compression of fsspec (suffix .jx): fsspec.open("x.jx",
compression="infer") then reads and writes kelvo files, and so do the Dask
readers and writers built on fsspec, one file per partition."""


def _open(infile, mode="rb", **kwargs):
    from ._file import KelvoFile
    return KelvoFile(infile, mode=mode.replace("t", ""), **kwargs)


def register_compression():
    """Registers kelvo with fsspec; nothing happens without fsspec, or when
    it already knows kelvo."""
    try:
        from fsspec.compression import compr, register_compression as register
    except ImportError:
        return
    if compr.get("kelvo") is not _open:
        register("kelvo", _open, "jx", force=True)
