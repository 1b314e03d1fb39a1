"""Checks macOS extension modules the way dyld and a Mac user would meet them.

    python check.py [PYTHON] [--macos 10.9] BUNDLE...     # bundles as built
    python check.py [PYTHON] --wheels WHEEL...            # the bundles inside wheels
    python check.py --system-symbols-only BUNDLE...       # the probe's bundles

PYTHON says where the interpreter's exported C API comes from:
  --python-exports FILE   one name a line (as llvm-nm prints a Linux
                          libpython), or a Mach-O image (thin or universal:
                          a Mac's libpython, Python.framework's Python, or a
                          static interpreter's executable);
  --this-python           the interpreter running this script, from its
                          library or executable;
  neither                 the Python symbols are not checked (said so).

For each bundle (a kelvor_lib module built for macOS x86-64):
  - an x86_64 MH_BUNDLE with two-level namespace, as Python's importer loads;
  - its minimum macOS (LC_VERSION_MIN_MACOSX, or LC_BUILD_VERSION's minos):
    exactly --macos for a bundle as built; for a wheel, no newer than the
    platform tag claims (macosx_10_9_x86_64: 10.9);
  - exports nothing but PyInit_<name>: anything else (weak template
    instances, say) would be coalesced by dyld across the four modules;
  - loads nothing but /usr/lib/libc++.1.dylib and /usr/lib/libSystem.B.dylib;
  - every symbol it takes from those two is on the reviewed list of what the
    claimed macOS exports (macos-10.9-symbols.txt next to this script; each
    entry says where it is known from). dyld binds each import from the
    library the bundle names, so a symbol the Mac's library lacks fails the
    load (or, lazily bound, the first call) there, whatever the headers said;
  - every symbol left to be looked up at load time (the Python C API: modules
    are linked with -undefined dynamic_lookup) is one that interpreter
    exports;
  - in a wheel, the file name carries the wheel's CPython tag
    (.cpython-38-darwin.so in a cp38 wheel).

Reads the Mach-O files itself, so the verdict depends on no tool's output
format and it runs anywhere Python 3.8+ does (Linux here, the Mac runner in
the workflow). Prints one line per bundle; exits 1 if any is off.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import zipfile

MH_MAGIC_64 = 0xFEEDFACF
FAT_MAGIC, FAT_MAGIC_64 = 0xCAFEBABE, 0xCAFEBABF
CPU_TYPE_X86_64 = 0x01000007
MH_BUNDLE = 8
MH_TWOLEVEL = 0x80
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
PLATFORM_MACOS = 1
DYLIB_COMMANDS = {LC_LOAD_DYLIB, LC_LAZY_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB,
                  LC_REEXPORT_DYLIB, LC_LOAD_UPWARD_DYLIB}
N_TYPE, N_EXT, N_UNDF, N_SECT = 0x0E, 0x01, 0x0, 0xE
DYNAMIC_LOOKUP_ORDINAL = 0xFE

HERE = os.path.dirname(os.path.abspath(__file__))
SYMBOL_LIST = os.path.join(HERE, "macos-10.9-symbols.txt")
# The short names the symbol list uses for the libraries a bundle may load.
DYLIBS = {"libc++": "/usr/lib/libc++.1.dylib", "libSystem": "/usr/lib/libSystem.B.dylib"}
# What every wheel must hold: the four modules, nothing else compiled.
MODULES = ["kelvor_lib/events/rpc_client", "kelvor_lib/events/rpc_server",
           "kelvor_lib/logger/journal_post", "kelvor_lib/workflow/route_lookup"]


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


def parse_version(text):
    parts = [int(p) for p in text.split(".")]
    return tuple((parts + [0, 0])[:3])


def show(ver):
    return ".".join(map(str, ver[:2] if ver[2] == 0 else ver))


def x86_64_slice(data):
    """The x86_64 image of a Mach-O file: itself if thin, its slice if universal."""
    (magic,) = struct.unpack_from(">I", data, 0)
    if magic not in (FAT_MAGIC, FAT_MAGIC_64):
        return data
    (count,) = struct.unpack_from(">I", data, 4)
    pos = 8
    for _ in range(count):
        if magic == FAT_MAGIC:
            cputype, _, offset, size, _ = struct.unpack_from(">5I", data, pos)
            pos += 20
        else:
            cputype, _, offset, size, _, _ = struct.unpack_from(">2I2Q2I", data, pos)
            pos += 32
        if cputype == CPU_TYPE_X86_64:
            return data[offset:offset + size]
    raise ValueError("a universal file without an x86_64 slice")


def read(data):
    data = x86_64_slice(data)
    magic, cputype, _, filetype, ncmds, _, flags, _ = struct.unpack_from("<8I", data, 0)
    info = {"magic": magic, "cputype": cputype, "filetype": filetype, "flags": flags,
            "dylibs": [], "min_macos": None, "exports": None, "imports": {}, "defined": set()}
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
            platform, minos = struct.unpack_from("<2I", data, pos + 8)
            if platform == PLATFORM_MACOS:
                info["min_macos"] = version(minos)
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
            if not ntype & N_EXT:
                continue
            if ntype & N_TYPE == N_UNDF:
                # The high byte of n_desc: which loaded library (1-based) the
                # symbol is bound from, or a special ordinal.
                info["imports"][cstring(data, stroff + strx)] = desc >> 8
            elif ntype & N_TYPE == N_SECT:
                info["defined"].add(cstring(data, stroff + strx))
    return info


# --- the reviewed list -------------------------------------------------------------------------

def load_symbol_list(path):
    """{(dylib path, symbol): macOS version it is known present from}."""
    known = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split(None, 3)
            if len(fields) < 4 or fields[1] not in DYLIBS or not re.match(r"^\d+\.\d+$", fields[2]):
                sys.exit("check: %s:%d: expected 'SYMBOL DYLIB SINCE WHERE-FROM' with DYLIB one of %s, "
                         "SINCE like 10.9" % (path, number, ", ".join(DYLIBS)))
            key = (DYLIBS[fields[1]], fields[0])
            if key in known:
                sys.exit("check: %s:%d: %s is listed twice" % (path, number, fields[0]))
            known[key] = parse_version(fields[2])
    return known


def demangled(names):
    """The C++ names, where a demangler is at hand (llvm-cxxfilt, c++filt)."""
    tool = next((t for t in ("llvm-cxxfilt-14", "llvm-cxxfilt", "c++filt") if shutil.which(t)), None)
    if not tool or not names:
        return {}
    try:
        out = subprocess.run([tool, "-_"] if "llvm" in tool else [tool], input="\n".join(names),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             universal_newlines=True, timeout=30).stdout.split("\n")
    except (OSError, subprocess.SubprocessError):
        return {}
    return {n: d for n, d in zip(names, out) if d and d != n and d != n[1:]}


# --- the interpreter's C API -------------------------------------------------------------------

def python_exports(path):
    """The interpreter's exported names (no leading underscore) from FILE."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] in (b"\xcf\xfa\xed\xfe", b"\xca\xfe\xba\xbe", b"\xca\xfe\xba\xbf"):
        info = read(data)
        names = set(info["exports"] or ()) | info["defined"]
        return {n[1:] for n in names if n.startswith("_")}
    if data[:4] == b"\x7fELF":
        sys.exit("check: %s is an ELF file; give its exported names, one a line "
                 "(llvm-nm -D --defined-only --format=just-symbols)" % path)
    return set(data.decode("utf-8", "replace").split())


def this_python_library():
    """Where the running interpreter's C API is exported from: the framework's
    or the shared library, or (a static build) the executable itself."""
    get = sysconfig.get_config_var
    candidates = []
    if get("PYTHONFRAMEWORK") and get("PYTHONFRAMEWORKPREFIX"):
        candidates.append(os.path.join(get("PYTHONFRAMEWORKPREFIX"), get("LDLIBRARY") or ""))
    if get("Py_ENABLE_SHARED"):
        for name in (get("INSTSONAME"), get("LDLIBRARY")):
            if name:
                candidates.append(os.path.join(get("LIBDIR") or "", name))
    for path in candidates:
        if os.path.isfile(path):
            return path
    return os.path.realpath(sys.executable)


# --- the checks -------------------------------------------------------------------------------

def problems(data, name, python, known, min_macos, exact, system_only=False):
    """What is off with one bundle (its bytes; NAME its module's name)."""
    info = read(data)
    if info["magic"] != MH_MAGIC_64:
        return ["not a 64-bit Mach-O file (magic %#x)" % info["magic"]], info
    found = []
    if info["cputype"] != CPU_TYPE_X86_64:
        found.append("CPU type %#x, not x86_64" % info["cputype"])
    if info["filetype"] != MH_BUNDLE:
        found.append("file type %d, not MH_BUNDLE (8)" % info["filetype"])
    if not info["flags"] & MH_TWOLEVEL:
        found.append("flat namespace: dyld would look its imports up anywhere, so which library "
                     "provides each cannot be checked")
    declared = info["min_macos"]
    if declared is None:
        found.append("declares no minimum macOS (no LC_VERSION_MIN_MACOSX or LC_BUILD_VERSION)")
    elif exact and declared != min_macos:
        found.append("minimum macOS %s, not %s" % (show(declared), show(min_macos)))
    elif declared > min_macos:
        found.append("minimum macOS %s, newer than the %s its wheel's tag claims" % (
            show(declared), show(min_macos)))
    others = [d for d in info["dylibs"] if d not in DYLIBS.values()]
    if others:
        found.append("loads %s" % ", ".join(others))

    # Every import bound from a library must be one that library has on the
    # oldest macOS claimed.
    not_there = {}
    for sym, ordinal in sorted(info["imports"].items()):
        if ordinal == DYNAMIC_LOOKUP_ORDINAL:
            continue
        if not 1 <= ordinal <= len(info["dylibs"]):
            found.append("imports %s with library ordinal %d, which names no loaded library" % (sym, ordinal))
            continue
        dylib = info["dylibs"][ordinal - 1]
        since = known.get((dylib, sym))
        if since is None or since > min_macos:
            not_there.setdefault(dylib, []).append(sym)
    if not_there:
        names = demangled([s for syms in not_there.values() for s in syms])
        for dylib, syms in sorted(not_there.items()):
            found.append("imports %d symbol%s from %s not on the reviewed list of what macOS %s "
                         "exports (%s):\n%s" % (
                             len(syms), "" if len(syms) == 1 else "s", dylib, show(min_macos),
                             os.path.relpath(SYMBOL_LIST),
                             "\n".join("        %s%s" % (s, "  (%s)" % names[s] if s in names else "")
                                       for s in syms)))
    if system_only:
        return found, info

    exports = info["exports"]
    if exports is None:
        found.append("no exports trie")
    elif sorted(exports) != ["_PyInit_" + name]:
        extra = sorted(set(exports) - {"_PyInit_" + name})
        found.append("exports %d symbols besides _PyInit_%s, e.g. %s" % (
            len(extra), name, ", ".join(extra[:3])) if extra else "does not export _PyInit_" + name)
    looked_up = sorted(s for s, ordinal in info["imports"].items() if ordinal == DYNAMIC_LOOKUP_ORDINAL)
    if not looked_up:
        found.append("looks up no Python symbols at all (linked without -undefined dynamic_lookup?)")
    if python is not None:
        unknown = [s for s in looked_up if s[1:] not in python]
        if unknown:
            found.append("looks up %d symbols this Python does not export: %s" % (
                len(unknown), ", ".join(unknown[:5])))
    return found, info


def summary(info, python):
    looked_up = sum(1 for o in info["imports"].values() if o == DYNAMIC_LOOKUP_ORDINAL)
    system = len(info["imports"]) - looked_up
    return "x86_64 bundle, macOS %s+, exports %s, loads %s, %d system symbols (all listed), %d Python symbols%s" % (
        show(info["min_macos"]), " ".join(info["exports"] or ()),
        " ".join(os.path.basename(d) for d in info["dylibs"]), system, looked_up,
        "" if python is not None else " (not checked: no interpreter given)")


WHEEL_NAME = re.compile(r"^(?P<dist>[^-]+)-(?P<ver>[^-]+)(-\d[^-]*)?-(?P<py>[^-]+)-(?P<abi>[^-]+)-(?P<plat>[^-]+)\.whl$")
MACOS_TAG = re.compile(r"^macosx_(\d+)_(\d+)_(x86_64|universal2|intel)$")


def wheel_claim(filename):
    """(CPython tag, e.g. cp314t; oldest macOS the wheel claims to run on) from its name."""
    m = WHEEL_NAME.match(os.path.basename(filename))
    if not m:
        raise ValueError("not a wheel's file name")
    claims = []
    for plat in m.group("plat").split("."):
        t = MACOS_TAG.match(plat)
        if not t:
            raise ValueError("platform tag %s is not an x86-64 macOS one" % plat)
        claims.append((int(t.group(1)), int(t.group(2)), 0))
    # With several platform tags, pip installs it on the oldest.
    return m.group("abi"), min(claims)


def check_wheel(path, python, known):
    """Checks every bundle in the wheel at PATH; returns the number of bad ones."""
    try:
        abi, claim = wheel_claim(path)
    except ValueError as e:
        print("  FAILED %s: %s" % (path, e))
        return 1
    suffix = ".cpython-%s-darwin.so" % abi[2:] if abi.startswith("cp") else None
    bad = 0
    print("  %s (claims macOS %s+):" % (os.path.basename(path), show(claim)))
    with zipfile.ZipFile(path) as z:
        members = sorted(n for n in z.namelist() if n.endswith(".so") or n.endswith(".dylib"))
        held = sorted(m.split(".")[0] for m in members)
        if held != MODULES:
            print("    FAILED: holds %s, not the four modules %s" % (
                ", ".join(members) or "no extension modules", ", ".join(MODULES)))
            bad += 1
        for member in members:
            base = os.path.basename(member)
            found, info = problems(z.read(member), base.split(".")[0], python, known, claim, exact=False)
            if suffix and not base.endswith(suffix):
                found.append("its name does not end in %s, as the wheel's tag %s says" % (suffix, abi))
            if found:
                bad += 1
                print("    FAILED %s:\n%s" % (member, "\n".join("      - " + p for p in found)))
            else:
                print("    ok %s: %s" % (member, summary(info, python)))
    return bad


def main():
    global SYMBOL_LIST
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--python-exports", metavar="FILE",
                        help="the interpreter's exported symbols: one a line, or a Mach-O image")
    source.add_argument("--this-python", action="store_true",
                        help="the exported symbols of the interpreter running this script")
    parser.add_argument("--symbols", default=SYMBOL_LIST, help="the reviewed list (default: %(default)s)")
    parser.add_argument("--macos", default="10.9",
                        help="the minimum macOS bundles as built must declare (default: %(default)s)")
    parser.add_argument("--wheels", action="store_true", help="the arguments are wheels")
    parser.add_argument("--system-symbols-only", action="store_true",
                        help="check only the symbols taken from libc++ and libSystem (and the shape)")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    SYMBOL_LIST = args.symbols
    known = load_symbol_list(args.symbols)
    python = None
    if args.python_exports or args.this_python:
        source = args.python_exports or this_python_library()
        python = python_exports(source)
        if len(python) < 500:
            sys.exit("check: only %d symbols exported by %s" % (len(python), source))
        if args.this_python:
            print("  the C API of Python %s from %s (%d symbols)" % (
                sysconfig.get_python_version(), source, len(python)))
    bad = 0
    if args.wheels:
        for path in args.files:
            bad += check_wheel(path, python, known)
    else:
        min_macos = parse_version(args.macos)
        for path in args.files:
            with open(path, "rb") as f:
                data = f.read()
            name = os.path.basename(path).split(".")[0]
            found, info = problems(data, name, python, known, min_macos, exact=True,
                                   system_only=args.system_symbols_only)
            if found:
                bad += 1
                print("  FAILED %s:\n%s" % (path, "\n".join("    - " + p for p in found)))
            elif args.system_symbols_only:
                print("  ok %s: macOS %s+, every symbol from libc++ and libSystem listed" % (
                    os.path.basename(path), show(info["min_macos"])))
            else:
                print("  ok %s: %s" % (os.path.basename(path), summary(info, python)))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
