"""Exits non-zero unless each module's stub re-exports exactly the modules
(pika, requests, uuid) the compiled module has as attributes, which stubtest
leaves out. `import x as x` is how a stub says the module has an attribute x.

    python tools/typecheck/reexports.py kelvor_lib.events.rpc_server ...
"""

import ast
import importlib
import os
import sys
import types


def main():
    bad = 0
    for name in sys.argv[1:]:
        module = importlib.import_module(name)
        stub = os.path.join(os.path.dirname(module.__file__), name.rsplit(".", 1)[1] + ".pyi")
        with open(stub) as f:
            tree = ast.parse(f.read())
        declared = {alias.name for node in tree.body if isinstance(node, ast.Import)
                    for alias in node.names if alias.asname == alias.name}
        present = {k for k, v in vars(module).items() if isinstance(v, types.ModuleType)}
        if declared != present:
            print("  %s: the stub re-exports %s, the module has %s" % (name, sorted(declared), sorted(present)))
            bad = 1
    sys.exit(bad)


if __name__ == "__main__":
    main()
