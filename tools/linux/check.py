"""Checks Linux extension modules against the manylinux2014 floor they claim.

    python check.py MODULE.so...          # shared objects as built
    python check.py --wheels WHEEL...     # every shared object inside wheels

For each shared object (an x86-64 ELF file):
  - every symbol version it needs is no newer than manylinux2014 allows:
    GLIBC 2.17, GLIBCXX 3.4.19, CXXABI 1.3.7, GCC 4.8.0 -- what the dynamic
    linker checks, version by version, when the module loads on an older
    system;
  - every library it needs is one every such system has (glibc's, libgcc_s,
    libstdc++), and no libpython: the interpreter provides the C API.

Reads the ELF files itself (the dynamic section and the version needs), so
the verdict depends on no tool's output format. Prints one line per shared
object; exits 1 if any is off.
"""

import argparse
import os
import struct
import sys
import zipfile

# The newest version of each name a manylinux2014 system provides.
FLOOR = {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}
ALLOWED_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1", "libutil.so.1",
    "libgcc_s.so.1", "libstdc++.so.6", "ld-linux-x86-64.so.2",
}
EM_X86_64 = 62
ET_DYN = 3
SHT_DYNAMIC, SHT_GNU_VERNEED = 6, 0x6FFFFFFE
DT_NEEDED = 1


def parse_version(text):
    return tuple(int(p) for p in text.split("."))


def show(version):
    return ".".join(map(str, version))


def read(data):
    """(needed libraries, {library: [version names]}) of an x86-64 ELF shared object."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF file")
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    if e_machine != EM_X86_64 or e_type != ET_DYN:
        raise ValueError("not an x86-64 shared object (type %d, machine %d)" % (e_type, e_machine))
    (shoff,) = struct.unpack_from("<Q", data, 40)
    shentsize, shnum = struct.unpack_from("<HH", data, 58)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]

    def string(section_index, offset):
        base = sections[section_index][4]
        end = data.index(b"\0", base + offset)
        return data[base + offset:end].decode()

    needed, versions = [], {}
    for _, sh_type, _, _, off, size, link, info, _, entsize in sections:
        if sh_type == SHT_DYNAMIC:
            for pos in range(off, off + size, entsize):
                tag, val = struct.unpack_from("<qQ", data, pos)
                if tag == DT_NEEDED:
                    needed.append(string(link, val))
        elif sh_type == SHT_GNU_VERNEED:
            pos = off
            for _ in range(info):
                _, cnt, file_off, aux, nxt = struct.unpack_from("<HHIII", data, pos)
                names = versions.setdefault(string(link, file_off), [])
                apos = pos + aux
                for _ in range(cnt):
                    _, _, _, name_off, anext = struct.unpack_from("<IHHII", data, apos)
                    names.append(string(link, name_off))
                    apos += anext
                pos += nxt
    return needed, versions


def problems(data):
    """What is off with the shared object in DATA, and a summary of what it needs."""
    try:
        needed, versions = read(data)
    except (ValueError, struct.error, IndexError) as e:
        return ["unreadable: %s" % e], ""
    found = []
    for lib in needed:
        if lib not in ALLOWED_LIBRARIES:
            found.append("needs %s, which a manylinux2014 system need not have" % lib)
    newest = {}
    for lib, names in sorted(versions.items()):
        for name in names:
            prefix, _, number = name.partition("_")
            if prefix not in FLOOR:
                found.append("needs %s from %s, a version manylinux2014 says nothing about" % (name, lib))
                continue
            version = parse_version(number)
            newest[prefix] = max(newest.get(prefix, version), version)
            if version > FLOOR[prefix]:
                found.append("needs %s from %s: newer than %s_%s" % (name, lib, prefix, show(FLOOR[prefix])))
    summary = "needs %s; newest %s" % (
        ", ".join(needed) or "no library",
        ", ".join("%s_%s" % (p, show(v)) for p, v in sorted(newest.items())) or "no versioned symbol")
    return found, summary


def report(name, data):
    found, summary = problems(data)
    if found:
        print("  FAILED %s:\n%s" % (name, "\n".join("    - " + p for p in found)))
        return 1
    print("  ok %s: %s" % (name, summary))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--wheels", action="store_true", help="the arguments are wheels")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    bad = 0
    for path in args.files:
        if args.wheels:
            with zipfile.ZipFile(path) as z:
                members = sorted(n for n in z.namelist() if n.endswith(".so") or ".so." in n)
                print("  %s:" % os.path.basename(path))
                if not members:
                    print("    FAILED: no shared object inside")
                    bad += 1
                for member in members:
                    bad += report("  " + member, z.read(member))
        else:
            with open(path, "rb") as f:
                bad += report(os.path.basename(path), f.read())
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
