import requests as requests
from typing import Any, Literal

# The queue name as the workflow service's JSON has it (normally a str).
# The GET waits at most 10 s to connect and 10 s for each read of the answer,
# then raises requests.exceptions.Timeout (a RequestException).
def call(task_type: str, url: str, mode: Literal["_sync", "_async"]) -> Any: ...
