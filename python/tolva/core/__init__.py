"""The compiled core of the client library: data server connections, node access and errors."""

from tolva.core._core import *  # noqa: F401,F403
from tolva.core._core import __doc__, __version__, __commit_hash__, _tracing  # noqa: F401
