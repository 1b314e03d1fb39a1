"""Checks which wheels the workflow's cibuildwheel steps would build.

    python cibw_config.py WORKFLOW PROJECT --cibuildwheel VERSION=PATH... \
        --expect PLATFORM=ID,ID,...

For every step of WORKFLOW that uses pypa/cibuildwheel@vVERSION, on a job
whose runner is macOS or Linux, runs that version of cibuildwheel (PATH, its
executable) with the step's environment (CIBW_BUILD and the like, which
override pyproject.toml) and its `only` input, and collects the build
identifiers it prints for that platform. Each platform's identifiers must
be exactly the expected ones, each built by one step only: a version two
steps build would be uploaded twice, one no step builds would not ship.

The workflow is read with ruamel.yaml (check-jsonschema's own YAML reader).
"""

import argparse
import os
import re
import subprocess
import sys

from ruamel.yaml import YAML

USES = re.compile(r"^pypa/cibuildwheel@v(\d+\.\d+\.\d+)$")


def steps(workflow):
    """(job id, platform, cibuildwheel version, step env, only) for every cibuildwheel step."""
    with open(workflow) as f:
        doc = YAML(typ="safe").load(f)
    for job_id, job in (doc.get("jobs") or {}).items():
        runner = str(job.get("runs-on", ""))
        platform = "macos" if "macos" in runner else "linux" if "ubuntu" in runner else None
        for step in job.get("steps") or []:
            m = USES.match(str(step.get("uses", "")))
            if not m:
                continue
            if platform is None:
                raise SystemExit("cibw_config: job %s runs cibuildwheel on %r, neither macOS nor Linux"
                                 % (job_id, runner))
            env = {str(k): str(v) for k, v in (job.get("env") or {}).items()}
            env.update({str(k): str(v) for k, v in (step.get("env") or {}).items()})
            only = (step.get("with") or {}).get("only")
            yield job_id, platform, m.group(1), env, only


def identifiers(cibuildwheel, project, platform, env, only):
    cmd = [cibuildwheel, "--print-build-identifiers"]
    cmd += ["--only", only] if only else ["--platform", platform]
    cmd.append(project)
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}
    full_env.update(env)
    out = subprocess.run(cmd, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         universal_newlines=True)
    if out.returncode != 0:
        raise SystemExit("%s\n%s failed" % (out.stderr, " ".join(cmd)))
    # Warnings go to stderr; only identifiers reach stdout.
    return [line for line in out.stdout.split() if line]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("workflow")
    parser.add_argument("project")
    parser.add_argument("--cibuildwheel", action="append", default=[], metavar="VERSION=PATH")
    parser.add_argument("--expect", action="append", default=[], metavar="PLATFORM=IDS")
    args = parser.parse_args()
    tools = dict(a.split("=", 1) for a in args.cibuildwheel)
    expect = {p: ids.split(",") for p, ids in (a.split("=", 1) for a in args.expect)}

    built = {p: {} for p in expect}
    ok = True
    for job_id, platform, version, env, only in steps(args.workflow):
        if version not in tools:
            raise SystemExit("cibw_config: no cibuildwheel %s given for job %s" % (version, job_id))
        ids = identifiers(tools[version], args.project, platform, env, only)
        shown = " ".join("%s=%s" % kv for kv in sorted(env.items()) if kv[0].startswith("CIBW_"))
        print("%s: cibuildwheel %s%s builds %s" % (
            job_id, version, " (%s)" % shown if shown else "", " ".join(ids) or "nothing"))
        if not ids:
            print("  a cibuildwheel step that builds nothing")
            ok = False
        for i in ids:
            if i in built.setdefault(platform, {}):
                print("  %s is built twice: by %s and by %s" % (i, built[platform][i], job_id))
                ok = False
            built[platform][i] = "%s (cibuildwheel %s)" % (job_id, version)
    for platform, want in sorted(expect.items()):
        have = set(built.get(platform, {}))
        missing, extra = [i for i in want if i not in have], sorted(have - set(want))
        if missing or extra:
            ok = False
            print("%s: expected exactly %s;%s%s" % (
                platform, " ".join(want), " missing " + " ".join(missing) if missing else "",
                " unexpected " + " ".join(extra) if extra else ""))
        else:
            print("%s: all %d expected wheels, each from one step" % (platform, len(want)))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
