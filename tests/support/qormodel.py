"""Writer of `.qormodel` container files for tests.

Used as a library by pytest (``from support import qormodel``) and as a command line that
writes one file for the C++ test fixtures::

    python3 tests/support/qormodel.py OUT [--preset NAME] [--header FIELD=VALUE ...]
        [--section HEX] [--section-suffix HEX] [--flip OFFSET:BIT] [--append HEX] [--truncate N]
    python3 tests/support/qormodel.py --batch JOBS   (one "OUT ARGS..." per line)

The file layout: a u16 header length H, the magic, the header fields (format version, body
length, body checksum, header checksum, all varints) and optional tail bytes; then the body:
the u32 metadata length M, the metadata section, padding up to a 64-byte boundary and the
data region of little-endian f32 weights.

Everything is written in its shortest form by default. Switches produce the long forms, tail
bytes, other versions and raw overrides of any header field, and `mutate` changes a valid
file for failure tests. Model files are generated at test time and never committed.
"""

from __future__ import annotations

import argparse
import dataclasses
import struct
import sys
import zlib
from dataclasses import dataclass, field
from typing import Callable, Optional, Sequence

MAGIC = bytes([0x5D, 0x0F, 0xB7, 0x3E, 0x91])
FORMAT_VERSION = 7
ALIGNMENT = 64

# Varint total lengths by form, and their markers.
_MARKERS = {3: 251, 5: 252, 9: 253}
_FORM_LIMITS = {1: 250, 3: 0xFFFF, 5: 0xFFFF_FFFF, 9: 0xFFFF_FFFF_FFFF_FFFF}


def crc32(data: bytes) -> int:
    """CRC-32 of IEEE 802.3, as both checksums of the container use it."""
    return zlib.crc32(data) & 0xFFFF_FFFF


def shortest_varint_length(value: int) -> int:
    for length in (1, 3, 5, 9):
        if value <= _FORM_LIMITS[length]:
            return length
    raise ValueError(f"varint value out of range: {value}")


def varint(value: int, form: Optional[int] = None) -> bytes:
    """Encodes `value` as a varint of total length `form` (1, 3, 5 or 9; shortest if None)."""
    if value < 0:
        raise ValueError("varints are unsigned")
    length = shortest_varint_length(value) if form is None else form
    if length not in _FORM_LIMITS or value > _FORM_LIMITS[length]:
        raise ValueError(f"value {value} does not fit a {length}-byte varint")
    if length == 1:
        return bytes([value])
    return bytes([_MARKERS[length]]) + value.to_bytes(length - 1, "little")


class Encoder:
    """Appends values in the container's value encoding. With `long_forms` every varint whose
    form is not given takes its longest accepted form (5 bytes for 32-bit fields, 9 for
    64-bit ones), which the reader must accept as well as the shortest."""

    def __init__(self, long_forms: bool = False) -> None:
        self.buf = bytearray()
        self.long_forms = long_forms

    def raw(self, data: bytes) -> "Encoder":
        self.buf += data
        return self

    def u32(self, value: int, form: Optional[int] = None) -> "Encoder":
        if value > 0xFFFF_FFFF:
            raise ValueError("u32 field out of range")
        if form == 9:
            raise ValueError("a 32-bit field has no 9-byte form")
        if form is None and self.long_forms:
            form = 5
        return self.raw(varint(value, form))

    def u64(self, value: int, form: Optional[int] = None) -> "Encoder":
        if form is None and self.long_forms:
            form = 9
        return self.raw(varint(value, form))

    def variant(self, index: int) -> "Encoder":
        return self.u32(index)

    def tag(self, present: bool) -> "Encoder":
        return self.raw(b"\x01" if present else b"\x00")

    def bool(self, value: bool) -> "Encoder":
        return self.raw(b"\x01" if value else b"\x00")

    def f32(self, value: float) -> "Encoder":
        return self.raw(struct.pack("<f", value))

    def string(self, text: str | bytes) -> "Encoder":
        data = text.encode("utf-8") if isinstance(text, str) else text
        return self.u64(len(data)).raw(data)

    def optional(self, value, encode: Callable[["Encoder", object], None]) -> "Encoder":
        self.tag(value is not None)
        if value is not None:
            encode(self, value)
        return self

    def optional_f32(self, value: Optional[float]) -> "Encoder":
        return self.optional(value, lambda e, v: e.f32(v))

    def bytes(self) -> bytes:
        return bytes(self.buf)


# --- Records of the metadata section ----------------------------------------------------


@dataclass
class Duration:
    seconds: int = 0
    nanoseconds: int = 0

    def encode(self, e: Encoder) -> None:
        e.u64(self.seconds).u32(self.nanoseconds)


@dataclass
class MemoryPlan:
    bump_size: int = 0
    stack_size: int = 0
    heap_size: int = 0

    def encode(self, e: Encoder) -> None:
        e.u64(self.bump_size).u64(self.stack_size).u64(self.heap_size)


@dataclass
class StftConfig:
    sample_rate: int = 16000
    fft_size: int = 320
    window_length: int = 320
    window_type: int = 0
    window_symmetry: int = 0
    hop_size: int = 160

    def encode(self, e: Encoder) -> None:
        e.u32(self.sample_rate).u64(self.fft_size).u64(self.window_length)
        e.variant(self.window_type).variant(self.window_symmetry).u64(self.hop_size)


@dataclass
class VadConfig:
    sensitivity: float = 6.0
    minimum_speech_duration: Duration = field(default_factory=Duration)
    speech_hold_duration: Duration = field(default_factory=lambda: Duration(0, 30_000_000))

    def encode(self, e: Encoder) -> None:
        e.f32(self.sensitivity)
        self.minimum_speech_duration.encode(e)
        self.speech_hold_duration.encode(e)


@dataclass
class DynamicOaConfig:
    smoothing_time: Duration = field(default_factory=Duration)
    minimum_speech_duration: Duration = field(default_factory=Duration)
    speech_hold_duration: Duration = field(default_factory=Duration)
    vad_threshold_low_clip: float = 0.0
    vad_threshold_max: float = 0.0
    max_dry_wet: float = 0.0
    routing_probability_threshold: float = 0.0
    routing_duration: Duration = field(default_factory=Duration)

    def encode(self, e: Encoder) -> None:
        self.smoothing_time.encode(e)
        self.minimum_speech_duration.encode(e)
        self.speech_hold_duration.encode(e)
        e.f32(self.vad_threshold_low_clip).f32(self.vad_threshold_max).f32(self.max_dry_wet)
        e.f32(self.routing_probability_threshold)
        self.routing_duration.encode(e)


@dataclass
class StreamingConfig:
    first: int = 0
    second: int = 0

    def encode(self, e: Encoder) -> None:
        e.u64(self.first).u64(self.second)


def _encode_record(e: Encoder, record) -> None:
    record.encode(e)


@dataclass
class Enhancement:
    KIND = 0
    stft: StftConfig = field(default_factory=StftConfig)
    lookahead_frames: int = 0
    default_enhancement_level: Optional[float] = None
    enhancement_level_scale: Optional[float] = None
    vad: Optional[VadConfig] = None
    dynamic_oa: Optional[DynamicOaConfig] = None

    def encode(self, e: Encoder) -> None:
        e.variant(self.KIND)
        self.stft.encode(e)
        e.u64(self.lookahead_frames)
        e.optional_f32(self.default_enhancement_level).optional_f32(self.enhancement_level_scale)
        e.optional(self.vad, _encode_record).optional(self.dynamic_oa, _encode_record)


@dataclass
class TseEnhancement:
    KIND = 1
    stft: StftConfig = field(default_factory=StftConfig)
    lookahead_frames: int = 0
    speaker_embedding_id: int = 0
    default_enhancement_level: Optional[float] = None
    enhancement_level_scale: Optional[float] = None
    vad: Optional[VadConfig] = None
    dynamic_oa: Optional[DynamicOaConfig] = None

    def encode(self, e: Encoder) -> None:
        e.variant(self.KIND)
        self.stft.encode(e)
        e.u64(self.lookahead_frames).u64(self.speaker_embedding_id)
        e.optional_f32(self.default_enhancement_level).optional_f32(self.enhancement_level_scale)
        e.optional(self.vad, _encode_record).optional(self.dynamic_oa, _encode_record)


@dataclass
class Vad:
    KIND = 2
    stft: StftConfig = field(default_factory=StftConfig)
    lookahead_frames: int = 0
    vad: VadConfig = field(default_factory=VadConfig)

    def encode(self, e: Encoder) -> None:
        e.variant(self.KIND)
        self.stft.encode(e)
        e.u64(self.lookahead_frames)
        self.vad.encode(e)


@dataclass
class Analysis:
    KIND = 3
    stft: StftConfig = field(default_factory=StftConfig)
    max_frames: int = 0
    min_frames: int = 0
    risk_weights: Sequence[float] = (0.0, 0.0, 0.0)
    streaming: Optional[StreamingConfig] = None

    def encode(self, e: Encoder) -> None:
        e.variant(self.KIND)
        self.stft.encode(e)
        e.u64(self.max_frames).u64(self.min_frames)
        for w in self.risk_weights:
            e.f32(w)
        e.optional(self.streaming, _encode_record)


@dataclass
class FixedEnhancement:
    KIND = 4

    def encode(self, e: Encoder) -> None:
        e.variant(self.KIND)


@dataclass
class Enrollment:
    KIND = 5
    stft: StftConfig = field(default_factory=StftConfig)
    enrollment_frames: int = 0
    further_values: Sequence[int] = (0, 0, 0)

    def encode(self, e: Encoder) -> None:
        e.variant(self.KIND)
        self.stft.encode(e)
        e.u64(self.enrollment_frames)
        for v in self.further_values:
            e.u64(v)


# --- Tensors and the data region ----------------------------------------------------------


@dataclass
class TensorRecord:
    """A tensor record: byte range in the data region, rank, four shape and four stride slots
    (right-aligned; strides in elements, stored as the 64-bit two's complement)."""

    start: int
    end: int
    rank: int
    shape: Sequence[int]
    strides: Sequence[int]

    def encode(self, e: Encoder) -> None:
        e.u64(self.start).u64(self.end).u64(self.rank)
        for s in self.shape:
            e.u64(s)
        for s in self.strides:
            e.u64(s & 0xFFFF_FFFF_FFFF_FFFF)


def right_aligned(shape: Sequence[int]) -> tuple[list[int], list[int]]:
    """The four shape slots and the row-major strides over all four slots."""
    if len(shape) > 4:
        raise ValueError("rank above 4")
    slots = [1] * (4 - len(shape)) + list(shape)
    strides = [1] * 4
    for k in range(2, -1, -1):
        strides[k] = strides[k + 1] * slots[k + 1]
    return slots, strides


class DataRegion:
    """Collects weights as little-endian f32 at aligned offsets of the data region."""

    def __init__(self, alignment: int = ALIGNMENT) -> None:
        self.alignment = alignment
        self.buf = bytearray()

    def add(self, array, alignment: Optional[int] = None) -> TensorRecord:
        import numpy as np  # imported here: most fixtures need no weights, and start faster

        a = np.ascontiguousarray(np.asarray(array, dtype="<f4"))
        align = self.alignment if alignment is None else alignment
        self.buf += bytes((-len(self.buf)) % align)
        start = len(self.buf)
        self.buf += a.tobytes()
        slots, strides = right_aligned(a.shape)
        return TensorRecord(start, len(self.buf), a.ndim, slots, strides)

    def bytes(self) -> bytes:
        return bytes(self.buf)


# --- Network descriptions -----------------------------------------------------------------
# A network is any object with `encode(encoder, data_region)` that writes its variant index and
# its payload record, adding each weight to the data region (`DataRegion.add`) and writing the
# tensor record it gets back. Presets for networks register themselves with `register_preset`.


@dataclass
class Passthrough:
    KIND = 1

    def encode(self, e: Encoder, data: DataRegion) -> None:
        e.variant(self.KIND)


# --- The container ------------------------------------------------------------------------


@dataclass
class Model:
    identifier: str | bytes = "test-model"
    memory_plan: MemoryPlan = field(default_factory=MemoryPlan)
    network: object = field(default_factory=Passthrough)
    metadata: object = field(default_factory=FixedEnhancement)
    # Bytes that start the data region; networks append their weights to a copy of it while
    # they are encoded, so a model can be built any number of times.
    data: DataRegion = field(default_factory=DataRegion)
    # Every varint of the metadata section in its longest form.
    long_forms: bool = False

    def metadata_section(self) -> tuple[bytes, bytes]:
        """Encodes the metadata section; returns it with the resulting data region."""
        data = DataRegion(self.data.alignment)
        data.buf += self.data.buf
        e = Encoder(long_forms=self.long_forms)
        e.string(self.identifier)
        self.memory_plan.encode(e)
        self.network.encode(e, data)
        self.metadata.encode(e)
        return e.bytes(), data.bytes()


@dataclass
class Header:
    """Switches for the header. `None` means: the correct value in its shortest form."""

    version: int = FORMAT_VERSION
    version_form: Optional[int] = None
    body_length_form: Optional[int] = None
    body_checksum_form: Optional[int] = None
    header_checksum_form: Optional[int] = None
    tail: bytes = b""
    magic: bytes = MAGIC
    # Raw overrides of the stored values.
    header_length: Optional[int] = None
    body_length: Optional[int] = None
    body_checksum: Optional[int] = None
    header_checksum: Optional[int] = None
    metadata_length: Optional[int] = None
    # The whole body (metadata length, section, padding, data) as given, instead of the
    # laid-out one.
    body: Optional[bytes] = None


def padding_length(header_length: int, metadata_length: int) -> int:
    return (ALIGNMENT - ((6 + header_length + metadata_length) % ALIGNMENT)) % ALIGNMENT


def assemble(section: bytes, data: bytes, header: Header = Header(), padding_byte: int = 0) -> bytes:
    """Lays out header, metadata section, padding and data region.

    The padding depends on the header length, which depends on the lengths of the body-length
    and checksum varints, which depend on the padding: iterate to the fixed point.
    """
    # Start from the given forms, and from 5-byte checksums (what nearly every CRC needs).
    h_guess = (len(header.magic) + (header.version_form or len(varint(header.version)))
               + (header.body_length_form or 1) + (header.body_checksum_form or 5)
               + (header.header_checksum_form or 5) + len(header.tail))
    for _ in range(16):
        if header.body is not None:
            body = header.body
        else:
            pad = padding_length(h_guess, len(section))
            m = len(section) if header.metadata_length is None else header.metadata_length
            body = struct.pack("<I", m) + section + bytes([padding_byte]) * pad + data
        fields = Encoder()
        fields.u32(header.version, header.version_form)
        fields.u64(len(body) if header.body_length is None else header.body_length,
                   header.body_length_form)
        fields.u32(crc32(body) if header.body_checksum is None else header.body_checksum,
                   header.body_checksum_form)
        covered = header.magic + fields.bytes()
        hc = crc32(covered) if header.header_checksum is None else header.header_checksum
        head = covered + varint(hc, header.header_checksum_form) + header.tail
        if len(head) == h_guess:
            h = len(head) if header.header_length is None else header.header_length
            return struct.pack("<H", h) + head + body
        h_guess = len(head)
    raise RuntimeError("header length did not settle; pass explicit varint forms")


def build(model: Model = None, header: Header = Header(), *, section: Optional[bytes] = None,
          section_suffix: bytes = b"", padding_byte: int = 0) -> bytes:
    """A whole container file. `section` replaces the encoded metadata section and
    `section_suffix` is appended to it (for decode failures); the checksums and lengths stay
    consistent."""
    model = Model() if model is None else model
    encoded, data = model.metadata_section()
    return assemble((encoded if section is None else section) + section_suffix, data, header,
                    padding_byte)


@dataclass
class Layout:
    """Where the parts of a container lie."""

    header_length: int
    metadata_offset: int
    metadata_length: int
    padding_length: int
    data_offset: int


def layout(file: bytes) -> Layout:
    h = struct.unpack_from("<H", file, 0)[0]
    m = struct.unpack_from("<I", file, 2 + h)[0]
    p = padding_length(h, m)
    return Layout(h, 6 + h, m, p, 6 + h + m + p)


def mutate(file: bytes, *, flip: Optional[tuple[int, int]] = None, set_byte: Optional[tuple[int, int]] = None,
           append: bytes = b"", truncate: Optional[int] = None) -> bytes:
    """Changes a valid file: flips bit `flip[1]` of the byte at `flip[0]`, stores a byte, appends
    bytes or cuts the file to `truncate` bytes. Checksums are not recomputed."""
    out = bytearray(file)
    if flip is not None:
        out[flip[0]] ^= 1 << flip[1]
    if set_byte is not None:
        out[set_byte[0]] = set_byte[1]
    out += append
    if truncate is not None:
        del out[truncate:]
    return bytes(out)


# --- Presets for the command line ---------------------------------------------------------
# Each returns the model and header of a named fixture. The C++ tests that read them state
# the expected values themselves.


def _golden() -> tuple[Model, Header]:
    data = DataRegion()
    data.buf += struct.pack("<2f", 1.0, -2.0)
    model = Model(
        identifier="ab",
        memory_plan=MemoryPlan(64, 128, 300),
        metadata=Vad(StftConfig(16000, 320, 320, 0, 1, 160), 2,
                     VadConfig(0.5, Duration(0, 250_000_000), Duration(1, 0))),
        data=data,
    )
    return model, Header()


def _enhancement_full() -> tuple[Model, Header]:
    return Model(
        identifier="enhancer-v1",
        memory_plan=MemoryPlan(1024, 2048, 4096),
        metadata=Enhancement(
            StftConfig(48000, 960, 960, 0, 0, 480), 2, 0.75, 1.5,
            VadConfig(4.5, Duration(0, 100_000_000), Duration(0, 50_000_000)),
            DynamicOaConfig(Duration(0, 20_000_000), Duration(0, 60_000_000), Duration(0, 80_000_000),
                            0.25, 0.5, 0.875, 0.625, Duration(2, 500_000_000)),
        ),
    ), Header()


def _enhancement_bare() -> tuple[Model, Header]:
    return Model(identifier="enhancer-bare", metadata=Enhancement(StftConfig(16000, 320, 320, 0, 1, 160), 0)), Header()


def _tse_full() -> tuple[Model, Header]:
    return Model(
        identifier="tse",
        metadata=TseEnhancement(
            StftConfig(16000, 512, 400, 0, 1, 128), 3, 123456789, 0.5, 2.0,
            VadConfig(5.0, Duration(1, 0), Duration(0, 40_000_000)),
            DynamicOaConfig(Duration(0, 10_000_000), Duration(0, 0), Duration(0, 0), 0.125, 0.75,
                            1.0, 0.5, Duration(0, 0)),
        ),
    ), Header()


def _tse_bare() -> tuple[Model, Header]:
    return Model(identifier="tse-bare", metadata=TseEnhancement(StftConfig(), 1, 7)), Header()


def _vad() -> tuple[Model, Header]:
    return Model(
        identifier="vad",
        metadata=Vad(StftConfig(16000, 512, 512, 0, 0, 256), 1,
                     VadConfig(0.6, Duration(0, 200_000_000), Duration(0, 300_000_000))),
    ), Header()


def _analysis_full() -> tuple[Model, Header]:
    return Model(
        identifier="analysis",
        metadata=Analysis(StftConfig(16000, 512, 512, 0, 0, 256), 313, 50, (0.5, 0.25, 0.125),
                          StreamingConfig(70000, 5_000_000_000)),
    ), Header()


def _analysis_bare() -> tuple[Model, Header]:
    return Model(identifier="analysis-bare",
                 metadata=Analysis(StftConfig(), 100, 10, (1.0, 2.0, 3.0))), Header()


def _fixed() -> tuple[Model, Header]:
    return Model(identifier="fixed", metadata=FixedEnhancement()), Header()


def _enrollment() -> tuple[Model, Header]:
    return Model(identifier="enrollment",
                 metadata=Enrollment(StftConfig(16000, 512, 400, 0, 1, 160), 500, (192, 3, 1 << 40))), Header()


def _long_forms() -> tuple[Model, Header]:
    model, _ = _fixed()
    return model, Header(version_form=5, body_length_form=9, body_checksum_form=5, tail=b"\xAA\xBB\xCC")


def _weights() -> tuple[Model, Header]:
    model, header = _enhancement_bare()
    model.identifier = "weights"
    model.data.add([[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]])
    model.data.add([0.5] * 5)
    return model, header


def _small_header_checksum() -> tuple[Model, Header]:
    """A file whose header checksum is below 65536, stored in its shortest (3-byte) form and
    followed by two tail bytes. Storing it in the 5-byte form instead of the tail keeps every
    other byte where it is. Found by varying one weight of the data region."""
    model, _ = _fixed()
    header = Header(body_length_form=1, body_checksum_form=5, header_checksum_form=3,
                    tail=b"\x00\x00")
    section, _ = model.metadata_section()
    h = 5 + 1 + 1 + 5 + 3 + 2
    prefix = struct.pack("<I", len(section)) + section + bytes(padding_length(h, len(section)))
    fields_head = MAGIC + varint(FORMAT_VERSION)
    for counter in range(1 << 24):
        body = prefix + struct.pack("<I", counter)
        covered = fields_head + varint(len(body), 1) + varint(crc32(body), 5)
        if crc32(covered) <= 0xFFFF:
            model.data.buf += struct.pack("<I", counter)
            return model, header
    raise RuntimeError("no small header checksum found")


def _aligned_section() -> tuple[Model, Header]:
    """A file whose metadata section ends on a 64-byte boundary and has no data region."""
    for n in range(64):
        model = Model(identifier="a" * (1 + n), metadata=FixedEnhancement())
        file = build(model)
        lay = layout(file)
        if lay.padding_length == 0:
            return model, Header()
    raise RuntimeError("no aligned section length found")


PRESETS: dict[str, Callable[[], tuple[Model, Header]]] = {
    "small-header-checksum": _small_header_checksum,
    "aligned-section": _aligned_section,
    "golden": _golden,
    "enhancement-full": _enhancement_full,
    "enhancement-bare": _enhancement_bare,
    "tse-full": _tse_full,
    "tse-bare": _tse_bare,
    "vad": _vad,
    "analysis-full": _analysis_full,
    "analysis-bare": _analysis_bare,
    "fixed": _fixed,
    "enrollment": _enrollment,
    "long-forms": _long_forms,
    "weights": _weights,
}


def register_preset(name: str, make: Callable[[], tuple[Model, Header]]) -> None:
    """Adds a named fixture (network presets register themselves here)."""
    PRESETS[name] = make


def _pair(text: str) -> tuple[int, int]:
    a, b = text.split(":")
    return int(a, 0), int(b, 0)


_BYTES_FIELDS = {"tail", "magic", "body"}


def _header_field(text: str) -> tuple[str, object]:
    name, value = text.split("=", 1)
    if name not in {f.name for f in dataclasses.fields(Header)}:
        raise SystemExit(f"unknown header field: {name}")
    return name, bytes.fromhex(value) if name in _BYTES_FIELDS else int(value, 0)


def main(argv: Optional[Sequence[str]] = None) -> int:
    p = argparse.ArgumentParser(description="Write a .qormodel test file.")
    p.add_argument("out", help="path of the file to write")
    p.add_argument("--preset", default="fixed", help="name of the fixture (see PRESETS and the "
                   "network presets of qormodel_networks)")
    p.add_argument("--header", action="append", default=[], metavar="FIELD=VALUE",
                   help="set a field of the header switches (integers, or hex for bytes fields)")
    p.add_argument("--section", help="hex bytes that replace the metadata section")
    p.add_argument("--section-suffix", help="hex bytes appended to the metadata section")
    p.add_argument("--flip", type=_pair, metavar="OFFSET:BIT", help="flip one bit after writing")
    p.add_argument("--append", help="hex bytes appended after writing")
    p.add_argument("--truncate", type=int, help="cut the file to this many bytes")
    p.add_argument("--manifest", help="also write a JSON manifest of the network description")
    p.add_argument("--memory-plan", metavar="BUMP:STACK:HEAP",
                   help="replace the memory plan (three integers)")
    p.add_argument("--set", action="append", default=[], metavar="PATH=VALUE",
                   help="edit one field of the network record before writing (see "
                   "qormodel_networks.edit); e.g. vad_decoder=none, df_taps=0, "
                   "encoder.erb_conv0.conv.weight=rows-1")
    args = p.parse_args(argv)
    # The network module needs NumPy, whose import costs more than writing most fixtures.
    networks = (_network_module() if args.preset not in PRESETS or args.manifest or args.set
                else None)
    if args.preset not in PRESETS:
        p.error(f"unknown preset: {args.preset}")

    model, header = PRESETS[args.preset]()
    header = dataclasses.replace(header, **dict(_header_field(a) for a in args.header))
    if args.memory_plan:
        model.memory_plan = MemoryPlan(*(int(v, 0) for v in args.memory_plan.split(":")))
    for edit in args.set:
        path, value = edit.split("=", 1)
        networks.edit(model.network.params, path, value)
    section = bytes.fromhex(args.section) if args.section is not None else None
    suffix = bytes.fromhex(args.section_suffix) if args.section_suffix else b""
    data = build(model, header, section=section, section_suffix=suffix)
    data = mutate(data, flip=args.flip, append=bytes.fromhex(args.append or ""),
                  truncate=args.truncate)
    with open(args.out, "wb") as f:
        f.write(data)
    if args.manifest:
        networks.write_manifest(args.manifest, model, data)
    return 0


def run_batch(jobs_path: str) -> int:
    """Writes one file per line of `jobs_path`, each line being the arguments of one call."""
    import shlex

    with open(jobs_path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                main(shlex.split(line))
    return 0


def _network_module():
    """The network descriptions and their presets, which live in their own module and
    register their presets here."""
    try:
        from . import qormodel_networks as networks
    except ImportError:  # run as a script
        import qormodel_networks as networks
    networks.register_all(register_preset)
    return networks


if __name__ == "__main__":
    # Run the importable module rather than this script's own copy, so the network module
    # registers its presets in the same table the command line reads.
    import qormodel as _module

    if len(sys.argv) == 3 and sys.argv[1] == "--batch":
        sys.exit(_module.run_batch(sys.argv[2]))
    sys.exit(_module.main())
