import requests as requests
from typing import Any, Literal

# The queue name as the workflow service's JSON has it (normally a str).
def call(task_type: str, url: str, mode: Literal["_sync", "_async"]) -> Any: ...
