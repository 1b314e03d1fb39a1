"""Imports the four modules and says whether the GIL is on; on a
free-threaded interpreter, fails if importing them turned it on. Run without
PYTHON_GIL, so that only the modules' own declaration keeps it off.

    python tools/gil_check.py
"""

import os
import sys
import sysconfig

import kelvor_lib.events.rpc_client  # noqa: F401
import kelvor_lib.events.rpc_server  # noqa: F401
import kelvor_lib.logger.journal_post  # noqa: F401
import kelvor_lib.workflow.route_lookup  # noqa: F401

free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
gil = getattr(sys, "_is_gil_enabled", lambda: True)()
print(sys.version.split()[0], "free-threaded" if free_threaded else "with a GIL", "- GIL", "on" if gil else "off")
if free_threaded and "PYTHON_GIL" not in os.environ and gil:
    sys.exit("importing the modules turned the GIL on")
