"""The interface documents (docs/*.md) against the box: every example block must be what the
real boxd does now, and every layout table what the code lays out.

Each scenario of docs_examples.py runs in a box of its own (they run in parallel under
pytest -n) and renders its examples; they are compared whole with the documents' blocks.
`docs/examples --update` rewrites the blocks from a fresh run.
"""

import difflib
import re

import pytest

import docs_examples as dx


def test_every_example_is_made_by_one_scenario():
    blocks = dx.doc_examples()
    declared = [n for _, names in dx.SCENARIOS.values() for n in names]
    assert sorted(declared) == sorted(set(declared)), "an example in two scenarios"
    assert sorted(blocks) == sorted(declared)
    for b in blocks.values():
        assert b.text.endswith("\n") and "```" not in b.text, b.name


def test_tables_match_the_code():
    assert dx.code_problems() == []


def test_placeholders_are_documented():
    """Every placeholder in an example is one the documents' key explains."""
    key = {row["Placeholder"].strip("{}") for row in dx.doc_table("README.md", "placeholders")}
    used = {m for b in dx.doc_examples().values() for m in re.findall(r"\{\{(\w+)\}\}", b.text)}
    assert used <= key, used - key
    assert set(dx.PLACEHOLDER_FORMS) <= key


BROKEN_TABLES = [  # (document, text, replacement): each must be found by the static checks
    ("cloud-protocol.md", "| 403 | server to box |", "| 404 | server to box |"),
    ("cloud-protocol.md", "| 12 | 24 | reading_a[12] |", "| 14 | 22 | reading_a[12] |"),
    ("switch-protocol.md", "| 0x26 | 2 |", "| 0x27 | 2 |"),
    ("switch-protocol.md", "| 0x10 | 33 |", "| 0x10 | 34 |"),
    ("switch-protocol.md", "| 44 | 4 | u32 | 8 |", "| 44 | 4 | u32 | 9 |"),
    ("exchange-area.md", "| 0x2000 | uplink |", "| 0x2000 | uplinks |\n| 0x1 | identity again |"),
    ("files.md", "| 96 | 2 | u16 | port |", "| 96 | 4 | u16 | port |"),
    ("files.md", "| 32 | 43 | checksum |", "| 32 | 42 | checksum |"),
    ("cloud-protocol.md", "| nothing received from the server | 21 s", "| nothing received from the server | 20 s"),
    ("cloud-protocol.md", "fails the login) | 1023 bytes", "fails the login) | 1024 bytes"),
]


@pytest.mark.parametrize("doc,old,new", BROKEN_TABLES)
def test_a_wrong_table_is_found(monkeypatch, doc, old, new):
    real = dx.read_doc

    def read(name):
        text = real(name)
        if name == doc:
            assert old in text
            text = text.replace(old, new, 1)
        return text

    monkeypatch.setattr(dx, "read_doc", read)
    assert dx.code_problems() != []


@pytest.mark.parametrize("scenario", sorted(dx.SCENARIOS))
def test_examples_are_what_the_box_does(make_box, tmp_path, scenario):
    result = dx.run_scenario(scenario, make_box, str(tmp_path))
    blocks = dx.doc_examples()
    differ = []
    for name, text in sorted(result.examples.items()):
        if blocks[name].text != text:
            differ.append("".join(difflib.unified_diff(
                blocks[name].text.splitlines(True), text.splitlines(True),
                "%s: %s" % (blocks[name].path, name), "this run")))
    assert result.problems == []
    assert not differ, "examples differ from the box (docs/examples --update rewrites them):\n" + "\n".join(differ)
