"""The test model writer against byte layouts worked out by hand."""

import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from support import qormodel as q

WRITER = Path(__file__).parent / "support" / "qormodel.py"

# The golden file, laid out by hand (the C++ reader tests decode the same bytes):
# header length 17, magic, version 7, body length 53, body checksum 0x210388AD (u32 form),
# header checksum 0x08BD8B95 over the 12 bytes from the magic, metadata length 35,
# identifier "ab", memory plan 64 128 300, Passthrough, Vad metadata (16000 Hz, FFT 320,
# window 320, Hann, symmetric, hop 160, look-ahead 2, sensitivity 0.5, 0.25 s, 1 s),
# 6 padding bytes, data region 1.0 -2.0.
GOLDEN = bytes.fromhex(
    "1100" "5d0fb73e91" "07" "35" "fcad880321" "fc958bbd08"
    "23000000"
    "026162" "4080fb2c01" "01"
    "02" "fb803e" "fb4001" "fb4001" "00" "01" "a0" "02" "0000003f" "00fc80b2e60e" "0100"
    "000000000000"
    "0000803f000000c0"
)


def test_golden_file():
    model, header = q.PRESETS["golden"]()
    assert q.build(model, header) == GOLDEN


@pytest.mark.parametrize(
    "value, form, expected",
    [
        (0, None, "00"),
        (250, None, "fa"),
        (251, None, "fbfb00"),
        (5, 3, "fb0500"),
        (65535, None, "fbffff"),
        (65536, None, "fc00000100"),
        (7, 5, "fc07000000"),
        (0xFFFFFFFF, None, "fcffffffff"),
        (1 << 32, None, "fd0000000001000000"),
        (3, 9, "fd0300000000000000"),
    ],
)
def test_varint_forms(value, form, expected):
    assert q.varint(value, form).hex() == expected


@pytest.mark.parametrize("value, form", [(251, 1), (65536, 3), (1 << 32, 5), (-1, None)])
def test_varint_refuses_forms_too_small(value, form):
    with pytest.raises(ValueError):
        q.varint(value, form)


def test_u32_fields_have_no_eight_byte_form():
    with pytest.raises(ValueError):
        q.Encoder().u32(1, 9)
    with pytest.raises(ValueError):
        q.Encoder().u32(1 << 32)


@pytest.mark.parametrize(
    "metadata, expected",
    [
        (q.FixedEnhancement(), "04"),
        (q.Enhancement(q.StftConfig(), 1), "00" "fb803e" "fb4001" "fb4001" "00" "00" "a0" "01" "00000000"),
        (
            q.Enhancement(q.StftConfig(), 0, 0.5, None, q.VadConfig(1.0, q.Duration(2, 3), q.Duration(0, 0))),
            "00" "fb803e" "fb4001" "fb4001" "0000a0" "00" "010000003f" "00" "01" "0000803f" "0203" "0000" "00",
        ),
        (
            q.TseEnhancement(q.StftConfig(8000, 256, 200, 0, 1, 80), 0, 300),
            "01" "fb401f" "fb0001" "c8" "00" "01" "50" "00" "fb2c01" "00000000",
        ),
        (
            q.Vad(q.StftConfig(), 2, q.VadConfig(0.5, q.Duration(0, 250_000_000), q.Duration(1, 0))),
            "02" "fb803e" "fb4001" "fb4001" "0000a0" "02" "0000003f" "00fc80b2e60e" "0100",
        ),
        (
            q.Analysis(q.StftConfig(), 313, 50, (1.0, 0.0, -1.0), q.StreamingConfig(1, 2)),
            "03" "fb803e" "fb4001" "fb4001" "0000a0" "fb3901" "32" "0000803f" "00000000" "000080bf" "01" "0102",
        ),
        (
            q.Enrollment(q.StftConfig(), 500, (192, 3, 1 << 40)),
            "05" "fb803e" "fb4001" "fb4001" "0000a0" "fbf401" "c0" "03" "fd0000000000010000",
        ),
    ],
)
def test_metadata_records(metadata, expected):
    e = q.Encoder()
    metadata.encode(e)
    assert e.bytes().hex() == expected


def test_dynamic_oa_config_field_order():
    e = q.Encoder()
    q.DynamicOaConfig(q.Duration(1, 0), q.Duration(2, 0), q.Duration(3, 0), 0.5, 1.0, 2.0, -2.0,
                      q.Duration(4, 5)).encode(e)
    assert e.bytes().hex() == "0100" "0200" "0300" "0000003f" "0000803f" "00000040" "000000c0" "0405"


def test_tensors_at_aligned_offsets():
    data = q.DataRegion()
    a = data.add(np.arange(6, dtype=np.float32).reshape(2, 3))
    b = data.add([0.5] * 5)
    c = data.add(np.ones((2, 1, 3, 2), dtype=np.float64))  # stored as f32
    assert (a.start, a.end, a.rank, list(a.shape), list(a.strides)) == (0, 24, 2, [1, 1, 2, 3], [6, 6, 3, 1])
    assert (b.start, b.end, b.rank, list(b.shape), list(b.strides)) == (64, 84, 1, [1, 1, 1, 5], [5, 5, 5, 1])
    assert (c.start, c.end, c.rank, list(c.shape), list(c.strides)) == (128, 176, 4, [2, 1, 3, 2], [6, 6, 2, 1])
    region = data.bytes()
    assert len(region) == 176
    assert region[:24] == struct.pack("<6f", 0, 1, 2, 3, 4, 5)
    assert region[24:64] == bytes(40)
    assert region[64:84] == struct.pack("<5f", *[0.5] * 5)
    e = q.Encoder()
    b.encode(e)
    assert e.bytes().hex() == "40" "54" "01" "01010105" "05050501"


def test_tensor_record_negative_stride_is_twos_complement():
    e = q.Encoder()
    q.TensorRecord(0, 16, 1, [1, 1, 1, 4], [4, 4, 4, -1]).encode(e)
    assert e.bytes().hex() == "00" "10" "01" "01010104" "040404" "fdffffffffffffffff"


@pytest.mark.parametrize("identifier_length", range(0, 70, 7))
def test_data_region_starts_on_a_64_byte_boundary(identifier_length):
    data = q.DataRegion()
    data.add([1.0, 2.0])
    file = q.build(q.Model(identifier="x" * identifier_length, data=data))
    lay = q.layout(file)
    assert lay.data_offset % 64 == 0
    assert file[lay.data_offset:] == struct.pack("<2f", 1.0, 2.0)
    assert file[lay.metadata_offset + lay.metadata_length:lay.data_offset] == bytes(lay.padding_length)


def test_header_switches():
    model = q.Model(identifier="m")
    plain = q.build(model)
    long = q.build(model, q.Header(version_form=5, body_length_form=9, body_checksum_form=5, tail=b"\xaa\xbb"))
    # version 252-form, body length 253-form, tail after the header checksum
    assert long[7:12].hex() == "fc07000000"
    assert long[12] == 0xFD
    h = struct.unpack_from("<H", long, 0)[0]
    assert long[2 + h - 2:2 + h] == b"\xaa\xbb"
    # The header checksum covers the magic up to the body checksum, as stored.
    field_end = 2 + h - 2
    stored = long[field_end - 4:field_end]
    assert long[field_end - 5] == 0xFC
    assert int.from_bytes(stored, "little") == q.crc32(long[2:field_end - 5])
    # Raw overrides are stored as given.
    assert q.build(model, q.Header(version=8))[7] == 8
    assert q.build(model, q.Header(magic=b"\x01\x02\x03\x04\x05"))[2:7] == b"\x01\x02\x03\x04\x05"
    body = q.build(model, q.Header(body=b"\x00\x00\x00"))
    assert body.endswith(b"\x00\x00\x00") and body[8] == 3
    assert plain != long


def test_small_header_checksum_preset_keeps_the_layout_in_both_forms():
    model, header = q.PRESETS["small-header-checksum"]()
    short = q.build(model, header)
    longer = q.build(model, q.Header(body_length_form=1, body_checksum_form=5, header_checksum_form=5))
    assert len(short) == len(longer)
    assert [i for i in range(len(short)) if short[i] != longer[i]] == [14]
    assert (short[14], longer[14]) == (0xFB, 0xFC)


def test_mutate():
    file = q.build()
    assert q.mutate(file, flip=(3, 0))[3] == file[3] ^ 1
    assert q.mutate(file, set_byte=(0, 0xFF))[0] == 0xFF
    assert q.mutate(file, append=b"\x00") == file + b"\x00"
    assert q.mutate(file, truncate=5) == file[:5]


def test_command_line_writes_the_preset(tmp_path):
    out = tmp_path / "m.qormodel"
    subprocess.run([sys.executable, str(WRITER), str(out), "--preset", "golden"], check=True)
    assert out.read_bytes() == GOLDEN
    subprocess.run([sys.executable, str(WRITER), str(out), "--preset", "golden", "--header", "version=8",
                    "--flip", "70:1", "--append", "aabb"], check=True)
    changed = out.read_bytes()
    assert changed[7] == 8 and changed[-2:] == b"\xaa\xbb" and len(changed) == len(GOLDEN) + 2


def test_every_preset_builds():
    for name, make in q.PRESETS.items():
        model, header = make()
        file = q.build(model, header)
        assert q.layout(file).data_offset <= len(file), name
