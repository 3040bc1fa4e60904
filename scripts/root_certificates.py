#!/usr/bin/env python3
"""The built-in trust roots: exactly the roots of the pinned certifi release, whatever the
installed copy of its bundle holds.

    scripts/root_certificates.py select <bundle> <pins> <output>
    scripts/root_certificates.py pin <release bundle> <version> <pins>

`select` runs at configure time. It writes to <output> the certificate blocks of <bundle> whose
DER encoding has a SHA-256 the pins file lists, each once, in the bundle's order. A root of the
bundle that the pins do not list is left out and named on standard error (the build goes on);
a listed root the bundle lacks, or a certificate block that does not decode, is a refusal
(exit status 1, the reason on standard error). Standard output gets one line for the build's
log.

`pin` writes the pins file from the release's own cacert.pem: the file's SHA-256, then each
root's. Run it on the file from the release's wheel, whose SHA-256 the wheel's RECORD states,
never on an installed copy, which may have been modified.
"""

import base64
import binascii
import hashlib
import re
import sys
from pathlib import Path

BLOCK = re.compile(rb"-----BEGIN CERTIFICATE-----([^-]*)-----END CERTIFICATE-----")
LABEL = re.compile(rb'^# Label: "(.*)"$', re.M)
RELEASE = re.compile(r"^release certifi==(\S+) cacert\.pem sha256=([0-9a-f]{64})$")
ROOT = re.compile(r"^root ([0-9a-f]{64})(?: (.*))?$")


class Refusal(Exception):
    pass


def blocks(text):
    """(PEM block, DER digest, label or None, DER) of every certificate block of a bundle; the
    label is the one a comment gives between the previous block and this one."""
    out = []
    previous_end = 0
    for m in BLOCK.finditer(text):
        try:
            der = base64.b64decode(b"".join(m.group(1).split()), validate=True)
        except binascii.Error:
            raise Refusal(f"certificate block {len(out) + 1} is not base64") from None
        labels = LABEL.findall(text, previous_end, m.start())
        label = labels[-1].decode("utf-8", "replace") if labels else None
        out.append((m.group(0), hashlib.sha256(der).hexdigest(), label, der))
        previous_end = m.end()
    return out


def read_der(data, at):
    """(tag, start of the value, end of the value) of the DER element at `at`."""
    tag, length = data[at], data[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    if at + length > len(data):
        raise IndexError
    return tag, at, at + length


def children(data, start, end):
    while start < end:
        element = read_der(data, start)
        yield element
        start = element[2]


NAMES = {b"\x55\x04\x03": "CN", b"\x55\x04\x0a": "O", b"\x55\x04\x0b": "OU"}


def subject(der):
    """The subject's common name, organisation and unit, as "CN=..., O=...", or "" when the
    certificate cannot be read that far."""
    try:
        _, start, end = read_der(der, 0)                            # Certificate
        _, start, end = next(children(der, start, end))             # TBSCertificate
        fields = list(children(der, start, end))
        if fields[0][0] == 0xA0:                                    # explicit version
            fields = fields[1:]
        _, start, end = fields[4]                                   # serial, algorithm,
        parts = []                                                  # issuer, validity, subject
        for _, set_start, set_end in children(der, start, end):
            for _, a_start, a_end in children(der, set_start, set_end):
                (_, o_start, o_end), (_, v_start, v_end) = list(children(der, a_start, a_end))
                name = NAMES.get(der[o_start:o_end])
                if name:
                    parts.append(f"{name}={der[v_start:v_end].decode('utf-8', 'replace')}")
        return ", ".join(parts)
    except (IndexError, ValueError, StopIteration):
        return ""


def read_pins(path):
    """(version, file digest, {root digest: label}) of a pins file."""
    release = None
    roots = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        if m := RELEASE.match(line):
            release = m.groups()
        elif m := ROOT.match(line):
            roots[m.group(1)] = m.group(2) or ""
        else:
            raise Refusal(f"{path}: unreadable line: {line}")
    if release is None or not roots:
        raise Refusal(f"{path} names no release or no root")
    return release[0], release[1], roots


def select(bundle, pins, output):
    version, file_digest, roots = read_pins(pins)
    text = Path(bundle).read_bytes()
    kept, seen, extra = [], set(), []
    for block, digest, label, der in blocks(text):
        if digest in seen:
            continue
        seen.add(digest)
        if digest in roots:
            kept.append(block)
        else:
            extra.append((digest, label or subject(der) or "a root without a name"))
    missing = [(d, label) for d, label in roots.items() if d not in seen]
    if missing:
        listed = "\n".join(f"  {label} (SHA-256 {d})" for d, label in missing)
        raise Refusal(f"certificate bundle {bundle} lacks {len(missing)} of the {len(roots)} "
                      f"roots of certifi {version}:\n{listed}\nInstall certifi=={version} "
                      f"afresh (pip install --force-reinstall certifi=={version}).")
    if extra:
        listed = "\n".join(f"  {name} (SHA-256 {d})" for d, name in extra)
        print(f"certificate bundle {bundle} holds {len(extra)} root(s) that certifi {version} "
              f"does not; they are not built in:\n{listed}", file=sys.stderr)
    Path(output).parent.mkdir(parents=True, exist_ok=True)
    Path(output).write_bytes(b"\n".join(kept) + b"\n")
    same = hashlib.sha256(text).hexdigest() == file_digest
    print(f"the {len(kept)} roots of certifi {version}"
          + (" (the release's own file)" if same else " (from a modified copy of its bundle)"))


def pin(bundle, version, pins):
    text = Path(bundle).read_bytes()
    lines = [
        "# The trust roots the library builds in: those of the pinned certifi release. The",
        "# release line gives its cacert.pem's SHA-256 (as its wheel's RECORD states it); each root",
        "# line the SHA-256 of one root's DER encoding and the label the release gives it.",
        "# Written by scripts/root_certificates.py pin from the release's own file.",
        f"release certifi=={version} cacert.pem sha256={hashlib.sha256(text).hexdigest()}",
    ]
    for _, digest, label, der in blocks(text):
        lines.append(f"root {digest} {label or subject(der)}".rstrip())
    Path(pins).write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"wrote {pins}: {len(lines) - 5} roots of certifi {version}")


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == "select":
            select(*argv[2:])
        elif len(argv) == 5 and argv[1] == "pin":
            pin(*argv[2:])
        else:
            print(__doc__.strip().splitlines()[3].strip(), file=sys.stderr)
            print(__doc__.strip().splitlines()[4].strip(), file=sys.stderr)
            return 2
    except (Refusal, OSError) as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
