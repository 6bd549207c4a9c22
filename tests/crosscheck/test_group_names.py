"""A Group name an Agent writes holds only letters (L), decimal digits (Nd), nonspacing and spacing combining
marks (Mn, Mc), the space and . _ - & /, before and after its NFC form, which is 1 to 40 UTF-16 code units
long; a byte that is not UTF-8 is U+FFFD and refused. Held against Python's unicodedata: a table of edge cases,
then every assigned character of the planes people write in."""
import os
import subprocess
import unicodedata

import pytest

TOOL = os.environ.get("GROUPNAME_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="GROUPNAME_TOOL is not set")

REFUSAL = ("group create: A Group name you write is at most 40 characters of letters and digits (any script), "
           "spaces and . _ - & /")
ALLOWED_CATEGORIES = {"Lu", "Ll", "Lt", "Lm", "Lo", "Nd", "Mn", "Mc"}
ALLOWED_OTHERS = set(" ._-&/")


def verdicts(names: list[bytes]) -> list[bool]:
    """The tool's verdict on each name: True when allowed."""
    proc = subprocess.run([TOOL], input="".join(n.hex() + "\n" for n in names), capture_output=True, text=True,
                          check=True)
    lines = proc.stdout.splitlines()
    assert len(lines) == len(names)
    assert set(lines) <= {"allowed", REFUSAL}
    return [line == "allowed" for line in lines]


def characters_allowed(text: str) -> bool:
    return all(c in ALLOWED_OTHERS or unicodedata.category(c) in ALLOWED_CATEGORIES for c in text)


def trimmed(text: str) -> str:
    """The edge trimming of the name's normal form, for the names of this file (spaces are the only edge
    characters an allowed name can hold)."""
    return text.strip(" ")


def reference(name: bytes) -> bool:
    typed = name.decode("utf-8", "replace")
    normal = unicodedata.normalize("NFC", trimmed(typed))
    return (characters_allowed(typed) and characters_allowed(normal) and normal != ""
            and len(normal.encode("utf-16-le")) // 2 <= 40)


CASES = [
    ("forty letters", "a" * 40, True),
    ("forty-one letters", "a" * 41, False),
    ("twenty letters above the BMP are forty units", "\U0001D400" * 20, True),
    ("and one more letter is forty-one", "\U0001D400" * 20 + "a", False),
    ("the six other characters", "R&D / ops_team-1.0", True),
    ("spaces at the edges are trimmed", "  Acme  ", True),
    ("blanks only", "   ", False),
    ("empty", "", False),
    ("an emoji", "Acme \U0001F680", False),
    ("a comma", "Acme, Inc", False),
    ("a tab", "Acme\tInc", False),
    ("a colon", "Acme:Inc", False),
    ("a line break", "Acme\nInc", False),
    ("Devanagari with its combining marks", "नमस्ते दुनिया", True),
    ("digits of another script", "Team ٣٤٥ ०१२", True),
    ("a letter and a combining accent compose", "Cafe\u0301", True),
    ("Hangul and Han", "한국 東京", True),
    ("a right-to-left override", "Acme\u202eInc", False),
    ("a letter-like symbol", "Acme\u2122", False),
    ("a Roman numeral is a number letter", "Acme \u2163", False),
]


@pytest.fixture(scope="module")
def case_verdicts() -> dict:
    """The tool's verdicts on every case, from one run of the tool."""
    names = [name for _, name, _ in CASES]
    return dict(zip(names, verdicts([n.encode() for n in names])))


@pytest.mark.parametrize("name,expected", [(n, e) for _, n, e in CASES], ids=[c[0] for c in CASES])
def test_edge_cases_follow_the_rule(case_verdicts, name, expected):
    assert reference(name.encode()) == expected
    assert case_verdicts[name] == expected


def test_a_byte_that_is_not_utf8_is_refused():
    assert verdicts([b"Acme\xffInc", b"Acme\xc3", b"Acme Inc"]) == [False, False, True]


def test_every_assigned_character_is_judged_as_unicodedata_says():
    # Each character between two letters, so that trimming and an empty name play no part; characters that
    # Python's tables leave unassigned are skipped (the C library may know a newer Unicode version), as are
    # the surrogates and the private-use planes.
    chars = [chr(cp) for cp in range(0x110000)
             if not 0xD800 <= cp <= 0xDFFF and cp < 0xF0000 and unicodedata.category(chr(cp)) != "Cn"]
    names = [("a" + c + "a").encode("utf-8") for c in chars]
    got = verdicts(names)
    wrong = [f"U+{ord(c):04X} {unicodedata.category(c)}" for c, name, ok in zip(chars, names, got)
             if ok != reference(name)]
    assert wrong == [], f"{len(wrong)} characters judged otherwise, first: {wrong[:20]}"
    assert sum(got) > 100000  # the letters, digits and marks of every script
