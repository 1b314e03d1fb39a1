"""The documentation's links lead somewhere: every relative link in README.md,
CHANGELOG.md and docs/*.md names a file or folder of the repository, and
every #anchor a heading of the file it points into, as GitHub derives
anchors from headings."""

import glob
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = sorted(["README.md", "CHANGELOG.md"]
              + [os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md"))])

FENCE = re.compile(r"^```.*?^```[ \t]*$", re.M | re.S)
CODE_SPAN = re.compile(r"`[^`\n]*`")
LINK = re.compile(r"\[(?:[^\]\n]|\n(?!\n))*\]\(([^()\s]+)\)")
HEADING = re.compile(r"^#{1,6}[ \t]+(.+?)[ \t]*#*[ \t]*$", re.M)


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def slug(heading):
    """GitHub's anchor for a heading: lower case, the code marks and every
    character other than a letter, digit, space, hyphen or underscore
    dropped, spaces made hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link in a heading: its text
    text = "".join(c for c in text.lower() if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path):
    """The anchors of a Markdown file's headings; a repeated one gets -1, -2, ..."""
    seen = {}
    found = set()
    for heading in HEADING.findall(FENCE.sub("", read(path))):
        base = slug(heading)
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else "%s-%d" % (base, n))
    return found


def links(path):
    """The link targets of a Markdown file, leaving out code blocks and code spans."""
    text = CODE_SPAN.sub("", FENCE.sub("", read(path)))
    return LINK.findall(text)


def test_the_documents_are_there():
    for path in DOCS:
        assert os.path.isfile(os.path.join(ROOT, path)), path
    assert "docs/guide.md" in DOCS


def test_the_slugs_are_githubs():
    assert slug("pika's deprecation warning") == "pikas-deprecation-warning"
    assert slug("A deadline for `call`") == "a-deadline-for-call"
    assert slug("A client per thread; processes to scale") == "a-client-per-thread-processes-to-scale"
    assert slug("Threads, processes and lifecycle") == "threads-processes-and-lifecycle"
    assert slug("Calling again after an idle client's connection died") == \
        "calling-again-after-an-idle-clients-connection-died"


def test_links_and_anchors_are_found_in_the_markdown():
    text = ("# A `b`\n\n## A `b`\n\n```sh\n# not a heading\n[no](nowhere.md)\n```\n"
            "[x](docs/guide.md#first-steps) `[y](z.md)`\n")
    assert LINK.findall(CODE_SPAN.sub("", FENCE.sub("", text))) == ["docs/guide.md#first-steps"]
    assert [slug(h) for h in HEADING.findall(FENCE.sub("", text))] == ["a-b", "a-b"]


@pytest.mark.parametrize("path", DOCS)
def test_every_relative_link_leads_to_a_file_and_heading(path):
    broken = []
    for target in links(path):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto: ...
            continue
        file_part, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        if not os.path.exists(os.path.join(ROOT, linked)):
            broken.append("%s: no such file" % target)
        elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
            broken.append("%s: no heading with that anchor in %s" % (target, linked))
    assert not broken, "%s:\n  %s" % (path, "\n  ".join(broken))
