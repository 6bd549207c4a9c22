"""Address matchers are lower-cased as Python's str.lower does (full Unicode lower-casing, final sigma and
the dotted capital I included), after the NFC normal form; then made distinct, sorted by bytes and capped at
16."""
import json
import os
import subprocess
import unicodedata

import pytest

TOOL = os.environ.get("MATCHER_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="MATCHER_TOOL is not set")

DISTINCT = "each --matcher must be a distinct host, host:port or *.wildcard"


def run(values):
    proc = subprocess.run([TOOL], input=json.dumps(values) + "\n", capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def reference(values):
    return sorted((unicodedata.normalize("NFC", v).lower() for v in values), key=lambda s: s.encode())


@pytest.mark.parametrize("values", [
    ["Example.COM"],
    ["*.Example.org", "db.example.com:5432", "API.example.com"],
    ["ΣΙΣΥΦΟΣ:443"],                # a capital sigma that ends a word takes the final form
    ["ΟΔΟΣ-ΣΑΣ.example"],           # a hyphen ends the word; a dot does not (it is case-ignorable)
    ["İstanbul.example"],           # dotted capital I: "i" and a combining dot
    ["STRASSE.de", "Straße.de"],    # ß has no one-letter capital and stays
    ["МОСКВА.рф", "ＦＵＬＬ.example"],  # Cyrillic and fullwidth letters
    ["e\u0301.example", "Ǆ.example"],  # composed to NFC first; a titlecase digraph
])
def test_matchers_lower_case_as_python_does(values):
    got = run(values)
    assert got == {"matchers": reference(values), "refusal": ""}


def test_matchers_equal_after_lower_casing_are_one_matcher_given_twice():
    assert run(["Example.COM", "example.com"]) == {"matchers": [], "refusal": DISTINCT}
    assert run(["ΟΔΟΣ.gr", "οδοσ.gr"])["refusal"] == DISTINCT


@pytest.mark.parametrize("values", [[""], ["  "], ["a.example", "\u202e"]])
def test_a_matcher_that_normalises_to_nothing_is_refused(values):
    assert run(values) == {"matchers": [], "refusal": DISTINCT}


def test_sixteen_are_kept_sorted_and_seventeen_refused():
    hosts = [f"h{i:02d}.Example" for i in range(17)]
    assert run(hosts[:16]) == {"matchers": reference(hosts[:16]), "refusal": ""}
    assert run(hosts) == {"matchers": [], "refusal": "at most 16 --matcher values"}
    assert run([]) == {"matchers": [], "refusal": ""}
