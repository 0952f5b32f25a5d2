"""The compiled core of the client library: data server connections, node access and errors."""

# numpy is loaded here first, so that an interrupt (Ctrl-C) or an exit while it loads reaches the caller as
# it came. A numpy that fails to load is left to the compiled module, whose message names the cause.
try:
    import numpy  # noqa: F401
except Exception:  # noqa: BLE001
    pass

from tolva.core._core import *  # noqa: F401,F403,E402
from tolva.core._core import __doc__, __version__, __commit_hash__, _tracing  # noqa: F401,E402
