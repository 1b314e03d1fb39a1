"""Checks macOS extension modules the way dyld and a Mac user would meet them.

    python check.py --python-exports FILE BUNDLE...

For each BUNDLE (a kelvor_lib module built for macOS x86-64):
  - an x86_64 MH_BUNDLE, as Python's importer loads;
  - minimum macOS 10.9, from LC_VERSION_MIN_MACOSX;
  - exports nothing but PyInit_<name>: anything else (weak template
    instances, say) would be coalesced by dyld across the four modules;
  - loads nothing but /usr/lib/libc++.1.dylib and /usr/lib/libSystem.B.dylib,
    which every Mac since 10.9 has;
  - every symbol left to be looked up at load time (the Python C API: modules
    are linked with -undefined dynamic_lookup) is one that interpreter version
    exports, as listed in FILE, one name a line.

Reads the Mach-O files itself, so the verdict depends on no tool's output
format. Prints one line per bundle; exits 1 if any is off.
"""

import argparse
import os
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPE_X86_64 = 0x01000007
MH_BUNDLE = 8
LC_SYMTAB = 0x2
LC_LOAD_DYLIB = 0xC
LC_LAZY_LOAD_DYLIB = 0x20
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_REEXPORT_DYLIB = 0x8000001F
LC_LOAD_UPWARD_DYLIB = 0x80000023
LC_DYLD_INFO = 0x22
LC_DYLD_INFO_ONLY = 0x80000022
LC_DYLD_EXPORTS_TRIE = 0x80000033
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
DYLIB_COMMANDS = {LC_LOAD_DYLIB, LC_LAZY_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB,
                  LC_REEXPORT_DYLIB, LC_LOAD_UPWARD_DYLIB}
N_TYPE, N_EXT, N_UNDF = 0x0E, 0x01, 0x0
DYNAMIC_LOOKUP_ORDINAL = 0xFE

MIN_MACOS = (10, 9, 0)
ALLOWED_DYLIBS = {"/usr/lib/libc++.1.dylib", "/usr/lib/libSystem.B.dylib"}


def uleb(data, pos):
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def cstring(data, pos):
    end = data.index(b"\0", pos)
    return data[pos:end].decode("utf-8", "replace")


def trie_names(data, start, size):
    """Every name in a dyld exports trie."""
    names, stack = [], [(start, "")]
    while stack:
        node, prefix = stack.pop()
        info_size, pos = uleb(data, node)
        if info_size:
            names.append(prefix)
        pos += info_size
        children = data[pos]
        pos += 1
        for _ in range(children):
            edge = cstring(data, pos)
            pos += len(edge.encode()) + 1
            offset, pos = uleb(data, pos)
            if offset >= size:
                raise ValueError("exports trie points outside itself")
            stack.append((start + offset, prefix + edge))
    return names


def version(packed):
    return (packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF)


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, cputype, _, filetype, ncmds, _, _, _ = struct.unpack_from("<8I", data, 0)
    info = {"magic": magic, "cputype": cputype, "filetype": filetype,
            "dylibs": [], "min_macos": None, "build_version": False,
            "exports": None, "imports": {}}
    if magic != MH_MAGIC_64:
        return info
    pos = 32
    symtab = None
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<2I", data, pos)
        if cmd in DYLIB_COMMANDS:
            (name_off,) = struct.unpack_from("<I", data, pos + 8)
            info["dylibs"].append(cstring(data, pos + name_off))
        elif cmd == LC_VERSION_MIN_MACOSX:
            info["min_macos"] = version(struct.unpack_from("<I", data, pos + 8)[0])
        elif cmd == LC_BUILD_VERSION:
            info["build_version"] = True
        elif cmd in (LC_DYLD_INFO, LC_DYLD_INFO_ONLY):
            off, tsize = struct.unpack_from("<2I", data, pos + 40)
            info["exports"] = trie_names(data, off, tsize) if tsize else []
        elif cmd == LC_DYLD_EXPORTS_TRIE:
            off, tsize = struct.unpack_from("<2I", data, pos + 8)
            info["exports"] = trie_names(data, off, tsize) if tsize else []
        elif cmd == LC_SYMTAB:
            symtab = struct.unpack_from("<4I", data, pos + 8)
        pos += size
    if symtab:
        symoff, nsyms, stroff, _ = symtab
        for i in range(nsyms):
            strx, ntype, _, desc, _ = struct.unpack_from("<IBBHQ", data, symoff + 16 * i)
            if ntype & N_EXT and ntype & N_TYPE == N_UNDF:
                info["imports"][cstring(data, stroff + strx)] = desc >> 8
    return info


def problems(path, python_exports):
    info = read(path)
    if info["magic"] != MH_MAGIC_64:
        return ["not a 64-bit Mach-O file (magic %#x)" % info["magic"]]
    found = []
    if info["cputype"] != CPU_TYPE_X86_64:
        found.append("CPU type %#x, not x86_64" % info["cputype"])
    if info["filetype"] != MH_BUNDLE:
        found.append("file type %d, not MH_BUNDLE (8)" % info["filetype"])
    if info["min_macos"] != MIN_MACOS:
        found.append("minimum macOS %s, not 10.9 (LC_VERSION_MIN_MACOSX)" % (
            ".".join(map(str, info["min_macos"])) if info["min_macos"] else
            "missing" + (" (LC_BUILD_VERSION instead)" if info["build_version"] else "")))
    name = os.path.basename(path).split(".")[0]
    exports = info["exports"]
    if exports is None:
        found.append("no exports trie")
    elif sorted(exports) != ["_PyInit_" + name]:
        extra = sorted(set(exports) - {"_PyInit_" + name})
        found.append("exports %d symbols besides _PyInit_%s, e.g. %s" % (
            len(extra), name, ", ".join(extra[:3])) if extra else "does not export _PyInit_" + name)
    others = [d for d in info["dylibs"] if d not in ALLOWED_DYLIBS]
    if others:
        found.append("loads %s" % ", ".join(others))
    looked_up = sorted(s for s, ordinal in info["imports"].items() if ordinal == DYNAMIC_LOOKUP_ORDINAL)
    unknown = [s for s in looked_up if s[1:] not in python_exports]
    if unknown:
        found.append("looks up %d symbols this Python does not export: %s" % (
            len(unknown), ", ".join(unknown[:5])))
    if not looked_up:
        found.append("looks up no Python symbols at all (linked without -undefined dynamic_lookup?)")
    return found


def summary(path):
    info = read(path)
    looked_up = sum(1 for o in info["imports"].values() if o == DYNAMIC_LOOKUP_ORDINAL)
    return "x86_64 bundle, macOS %s+, exports %s, loads %s, %d Python symbols" % (
        ".".join(map(str, info["min_macos"][:2])), " ".join(info["exports"]),
        " ".join(os.path.basename(d) for d in info["dylibs"]), looked_up)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--python-exports", required=True,
                        help="the interpreter's exported symbols, one a line")
    parser.add_argument("bundles", nargs="+")
    args = parser.parse_args()
    with open(args.python_exports) as f:
        python_exports = set(f.read().split())
    if len(python_exports) < 500:
        sys.exit("check: only %d symbols in %s" % (len(python_exports), args.python_exports))
    bad = 0
    for path in args.bundles:
        found = problems(path, python_exports)
        if found:
            bad += 1
            print("  FAILED %s:\n%s" % (path, "\n".join("    - " + p for p in found)))
        else:
            print("  ok %s: %s" % (os.path.basename(path), summary(path)))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
