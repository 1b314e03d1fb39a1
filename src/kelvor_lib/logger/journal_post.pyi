import requests as requests
from typing import Any, Optional, Union

# Best-effort: a delivery failure prints a line and returns None like success.
# A None URL is such a failure, not an off switch.
def call(logger: Optional[Union[str, bytes]], params: Any) -> None: ...
