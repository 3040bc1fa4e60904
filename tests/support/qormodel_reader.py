"""Reader of `.qormodel` files for tools that need a network's weights outside the engine.

It walks the same record declarations the test model writer encodes from
(qormodel_networks.py), so every field is read in file order, and every tensor comes back as a
NumPy float32 array copied out of the file's data region (shape and strides from its tensor
record). Only what the tools need is checked: the magic, the lengths and the tensor ranges; a
malformed file raises `ValueError`.

    model = read_model(path_or_bytes)
    model.identifier, model.kind, model.params   # params: a filled record dataclass
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

import numpy as np

try:
    from . import qormodel as q
    from . import qormodel_networks as qn
except ImportError:  # run as a script from this folder
    import qormodel as q
    import qormodel_networks as qn

_KIND_RECORDS = {kind: cls for cls, kind in qn.NETWORK_KINDS.items()}
_WIDE = {251: 2, 252: 4, 253: 8}


@dataclass
class ReadModel:
    identifier: bytes
    kind: int
    params: object  # the record dataclass of the network kind


class _Cursor:
    def __init__(self, section: bytes, data: memoryview) -> None:
        self.buf = section
        self.at = 0
        self.data = data

    def take(self, n: int) -> bytes:
        if self.at + n > len(self.buf):
            raise ValueError(f"metadata ends at byte {len(self.buf)}, {n} more needed at {self.at}")
        out = self.buf[self.at:self.at + n]
        self.at += n
        return out

    def varint(self) -> int:
        first = self.take(1)[0]
        if first <= 250:
            return first
        if first not in _WIDE:
            raise ValueError(f"bad varint marker {first} at byte {self.at - 1}")
        return int.from_bytes(self.take(_WIDE[first]), "little")

    def flag(self) -> bool:
        b = self.take(1)[0]
        if b > 1:
            raise ValueError(f"tag or boolean byte {b} at byte {self.at - 1}")
        return b == 1

    def tensor(self) -> np.ndarray:
        start, end, rank = self.varint(), self.varint(), self.varint()
        shape = [self.varint() for _ in range(4)]
        strides = [self.varint() for _ in range(4)]
        strides = [s - (1 << 64) if s >= 1 << 63 else s for s in strides]
        if not 1 <= rank <= 4 or start > end or end > len(self.data) or start % 4:
            raise ValueError(f"bad tensor record {start}..{end} rank {rank}")
        flat = np.frombuffer(self.data[start:end], dtype="<f4")
        # Stored strides may describe a view; reading through them keeps that view's values.
        if min(shape) > 0:
            last = sum((n - 1) * s for n, s in zip(shape, strides))
            if min(strides) < 0 or last >= len(flat):
                raise ValueError("tensor strides reach outside its byte range")
        view = np.lib.stride_tricks.as_strided(flat, shape, [4 * s for s in strides])
        return np.array(view.reshape(shape[4 - rank:]), dtype=np.float32)

    def value(self, kind: tuple):
        tag = kind[0]
        if tag in ("u64", "variant"):
            return self.varint()
        if tag == "bool":
            return self.flag()
        if tag == "f32":
            return struct.unpack("<f", self.take(4))[0]
        if tag == "pair":
            return (self.varint(), self.varint())
        if tag == "tensor":
            return self.tensor()
        if tag == "record":
            cls = kind[1]
            return cls(**{name: self.value(sub) for name, sub in cls.SCHEMA})
        if tag == "opt":
            return self.value(kind[1]) if self.flag() else None
        if tag == "array":
            return [self.value(kind[1]) for _ in range(kind[2])]
        raise AssertionError(kind)


def read_model(source) -> ReadModel:
    """The network description of a container file (a path or its bytes)."""
    if not isinstance(source, (bytes, bytearray)):
        with open(source, "rb") as f:
            source = f.read()
    file = bytes(source)
    if len(file) < 6 or file[2:2 + len(q.MAGIC)] != q.MAGIC:
        raise ValueError("not a model file")
    lay = q.layout(file)
    if lay.data_offset > len(file):
        raise ValueError("the metadata section runs past the end of the file")
    section = file[lay.metadata_offset:lay.metadata_offset + lay.metadata_length]
    c = _Cursor(section, memoryview(file)[lay.data_offset:])
    identifier = c.take(c.varint())
    for _ in range(3):  # the memory plan
        c.varint()
    kind = c.varint()
    if kind not in _KIND_RECORDS:
        raise ValueError(f"network kind {kind} has no reader")
    params = c.value(qn.record(_KIND_RECORDS[kind]))
    return ReadModel(identifier, kind, params)
