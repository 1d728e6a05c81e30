from typing import Any, Callable, Mapping, Sequence, Union

import dask.bag
from dask.delayed import Delayed

_Paths = Union[str, Sequence[str]]
_Index = Union[None, bool, str, bytes, Mapping[str, Union[str, bytes]]]

class KelvoSalvageWarning(UserWarning): ...

def read_text(
    urlpath: _Paths,
    blocksize: Union[int, str] = ...,
    *,
    encoding: str = ...,
    errors: str = ...,
    linedelimiter: str = ...,
    index: _Index = ...,
    salvage: bool = ...,
    storage_options: Mapping[str, Any] | None = ...,
) -> dask.bag.Bag: ...
def read_blocks(
    urlpath: _Paths,
    blocksize: Union[int, str] = ...,
    *,
    index: _Index = ...,
    salvage: bool = ...,
    storage_options: Mapping[str, Any] | None = ...,
) -> dask.bag.Bag: ...
def write_text(
    bag: dask.bag.Bag,
    urlpath: str,
    *,
    level: int = ...,
    threads: int = ...,
    encoding: str = ...,
    linedelimiter: str = ...,
    index: bool = ...,
    name_function: Callable[[int], str] | None = ...,
    compute: bool = ...,
    storage_options: Mapping[str, Any] | None = ...,
) -> list[str] | list[Delayed]: ...
def register(client: Any) -> None: ...
