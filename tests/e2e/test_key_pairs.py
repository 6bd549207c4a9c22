"""SSH and PGP keys written with their passphrase in one request, end to end: secret set of a new pair
(generated, or supplied with a passphrase file), secret stage of an existing pair and of a pair that has no
passphrase Secret yet, and the endings of an answer that does not hold up or a proof that cannot be made. The
person answers through the local vault's Write Approvals; the double opens every sealed part with the Tenant
key and checks its writer signature, and ssh-keygen and gpg read the keys that were stored."""
import base64
import json
import shutil
import subprocess

import pytest

from agentmachine import Machine
from conftest import run

OTHER_AGENT = "agt_" + "b" * 32


@pytest.fixture
def setup(tmp_path, local_vault):
    lv = local_vault
    m = Machine.owner_marked(tmp_path, lv)
    cred = lv.asks.add_credential("Box", logins={"root": ["password"]})
    return lv, m, lv.tokens[m.token], cred


def key_field(lv, cred, key_type, keep=()):
    """A new field of the key type on login "svc", holding only the Secret types in keep."""
    with lv.lock:
        _, method = lv.vault.add_method(cred.target, "svc", key_type)
        for t in [t for t in method.secrets if t not in keep]:
            del method.secrets[t]
    return method


def pair_requests(lv, am, staged=False):
    suffix = f"/auth-methods/{am.id}/key-pair" + ("/staged-version" if staged else "")
    return [r for r in lv.requests if r.method == "POST" and r.path.endswith(suffix)]


def stored(lv, secret_id):
    """{version: plaintext} of what brev wrote to the Secret, each part verified by the double."""
    return {v: got.plaintext for v, got in lv.secretwrites.stored[secret_id]}


def write_private(path, data: bytes):
    path.write_bytes(data)
    path.chmod(0o600)
    return path


# ---- new pairs ----

@pytest.mark.parametrize("phrase_flag", [[], ["--passphrase", "generate"]])
def test_a_generated_ssh_key_prints_its_public_key_and_fingerprint(brev, setup, tmp_path, phrase_flag):
    lv, m, agent, cred = setup
    am = key_field(lv, cred, "ssh-key")
    r = run(brev, m, "secret", "set", am.id, "--type", "ssh-key", "--generate", *phrase_flag)
    assert r.code == 0, r
    key_id, public, fp_line, end = r.out.split("\n")
    assert end == "" and fp_line.startswith("fingerprint\tSHA256:")
    body = pair_requests(lv, am)[0].json()
    assert body["key"]["secret_id"] == key_id and "expires_at" not in body and "passphrase_base" not in body
    phrase_id = body["passphrase"]["secret_id"]
    phrase = stored(lv, phrase_id)[1]
    assert body["passphrase"]["empty"] is (phrase == b"") and body["key"]["empty"] is False
    assert (phrase == b"") is (phrase_flag == [])
    if not phrase:
        assert len(base64.b64decode(body["passphrase"]["ciphertext"])) == 28
    keyfile = write_private(tmp_path / "id", stored(lv, key_id)[1])
    derived = subprocess.run(["ssh-keygen", "-y", "-P", phrase.decode(), "-f", str(keyfile)], capture_output=True,
                             text=True, check=True).stdout
    assert derived.split()[:2] == public.split()[:2]
    (tmp_path / "id.pub").write_text(public + "\n")
    listed = subprocess.run(["ssh-keygen", "-l", "-f", str(tmp_path / "id.pub")], capture_output=True, text=True,
                            check=True).stdout
    assert listed.split()[1] == fp_line.split("\t")[1]
    assert phrase.decode() not in r.out + r.err if phrase else True
    ask = lv.writeapprovals.filed[0]
    assert ask.proposal["secret"]["secret_id"] == key_id and ask.proposal["passphrase"]["secret_id"] == phrase_id
    assert body["approval_id"] == ask.id
    assert {s.type for s in am.secrets.values()} == {"ssh-key", "passphrase"}


def test_a_supplied_ssh_key_with_a_passphrase_file_is_stored_byte_for_byte(brev, setup, tmp_path):
    lv, m, agent, cred = setup
    am = key_field(lv, cred, "ssh-key")
    keyfile = tmp_path / "supplied"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "hunter 2", "-C", "", "-f", str(keyfile)], check=True)
    phrase_file = write_private(tmp_path / "phrase", b"hunter 2")
    r = run(brev, m, "secret", "set", am.id, "--type", "ssh-key", "--passphrase-file", str(phrase_file), "--json",
            stdin=keyfile.read_bytes())
    assert r.code == 0, r
    out = json.loads(r.out)
    assert list(out) == ["secret_id", "passphrase_secret_id"]
    assert stored(lv, out["secret_id"]) == {1: keyfile.read_bytes()}
    assert stored(lv, out["passphrase_secret_id"]) == {1: b"hunter 2"}
    assert b"hunter" not in (r.out + r.err).encode()


def test_a_generated_pgp_key_always_names_its_expiry_and_gpg_reads_it(brev, setup, tmp_path):
    lv, m, agent, cred = setup
    if shutil.which("gpg") is None:
        pytest.skip("gpg is not installed")
    am = key_field(lv, cred, "pgp-key")
    r = run(brev, m, "secret", "set", am.id, "--type", "pgp-key", "--generate", "--json")
    assert r.code == 0, r
    out = json.loads(r.out)
    assert list(out) == ["secret_id", "passphrase_secret_id", "public_key", "fingerprint"]
    body = pair_requests(lv, am)[0].json()
    assert "expires_at" in body
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    shown = subprocess.run(["gpg", "--homedir", str(home), "--batch", "--with-colons", "--show-keys"],
                           input=stored(lv, out["secret_id"])[1], capture_output=True, check=True).stdout.decode()
    fingerprints = [line.split(":")[9] for line in shown.splitlines() if line.startswith("fpr:")]
    assert fingerprints[0] == out["fingerprint"]
    assert "sec:" in shown


def test_a_new_pair_on_a_field_that_holds_a_secret_is_refused_before_sealing(brev, setup):
    lv, m, agent, cred = setup
    am = key_field(lv, cred, "ssh-key", keep=("passphrase",))
    r = run(brev, m, "secret", "set", am.id, "--type", "ssh-key", "--generate")
    assert r.code == 1, r
    assert r.err.startswith("error: key pair already exists; stage it instead of replacing live material\n")
    assert "reason: unexpected" in r.err
    assert pair_requests(lv, am) == []


# ---- stages ----

def test_staging_a_pair_stages_both_parts_at_their_next_versions(brev, setup, tmp_path):
    lv, m, agent, cred = setup
    am = key_field(lv, cred, "ssh-key", keep=("ssh-key", "passphrase"))
    key, phrase = am.secrets["ssh-key"], am.secrets["passphrase"]
    with lv.lock:
        lv.secretwrites.state(key).update(version=3, next=4)
    r = run(brev, m, "secret", "stage", key.id, "--generate", "--passphrase", "generate")
    assert r.code == 0, r
    key_line, public, fp_line, _ = r.out.split("\n")
    assert key_line == f"{key.id}\t4\tstage" and fp_line.startswith("fingerprint\tSHA256:")
    body = pair_requests(lv, am, staged=True)[0].json()
    assert (body["key"]["version"], body["passphrase"]["version"]) == (4, 2) and "passphrase_base" not in body
    assert set(stored(lv, key.id)) == {4} and len(stored(lv, phrase.id)[2]) > 0
    st = lv.secretwrites.state(phrase)
    assert (st["version"], st["staged"]["version"], st["next"]) == (1, 2, 3)
    assert lv.writeapprovals.filed[0].proposal["act"] == "secret_stage"


def test_a_pair_without_a_passphrase_secret_stages_an_empty_base_beneath(brev, setup, tmp_path):
    lv, m, agent, cred = setup
    am = key_field(lv, cred, "ssh-key", keep=("ssh-key",))
    key = am.secrets["ssh-key"]
    keyfile = tmp_path / "supplied"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", str(keyfile)], check=True)
    r = run(brev, m, "secret", "stage", key.id, "--passphrase", "none", "--json", stdin=keyfile.read_bytes())
    assert r.code == 0, r
    out = json.loads(r.out)
    assert out == {"secret_id": key.id, "passphrase_secret_id": out["passphrase_secret_id"], "version": 2,
                   "passphrase_version": 2, "action": "stage"}
    body = pair_requests(lv, am, staged=True)[0].json()
    base, phrase = body["passphrase_base"], body["passphrase"]
    assert (base["version"], base["empty"], phrase["version"], phrase["empty"]) == (1, True, 2, True)
    assert base["secret_id"] == phrase["secret_id"] == out["passphrase_secret_id"]
    assert stored(lv, phrase["secret_id"]) == {1: b"", 2: b""}
    proposal = lv.writeapprovals.filed[0].proposal
    assert proposal["passphrase_base"] == {"secret_id": base["secret_id"], "type": "passphrase", "version": 1,
                                           "empty": True}
    st = lv.secretwrites.state(am.secrets["passphrase"])
    assert (st["version"], st["staged"]["version"], st["next"]) == (1, 2, 3)


def test_a_staged_passphrase_in_the_coverage_is_a_rotation_in_flight(brev, setup):
    lv, m, agent, cred = setup
    am = key_field(lv, cred, "ssh-key", keep=("ssh-key", "passphrase"))
    with lv.lock:
        lv.secretwrites.state(am.secrets["passphrase"])["staged"] = {"version": 2, "by": OTHER_AGENT,
                                                                     "at": "2026-01-02T03:04:05Z"}
    r = run(brev, m, "secret", "stage", am.secrets["ssh-key"].id, "--generate")
    assert r.code == 1, r
    assert "reason: conflict" in r.err and am.secrets["passphrase"].id in r.err
    assert pair_requests(lv, am, staged=True) == []


@pytest.mark.parametrize("deviation", [
    pytest.param(lambda rec: {**rec, "staged_at": rec["staged_at"].replace("Z", ".001Z")}
                 if rec["type"] == "passphrase" else rec, id="staged_at a millisecond apart"),
    pytest.param(lambda rec: {**rec, "staged_by": OTHER_AGENT} if rec["type"] == "ssh-key" else rec,
                 id="staged by another Agent"),
    pytest.param(lambda rec: {**rec, "next_version": None} if rec["type"] == "ssh-key" else rec,
                 id="no next version"),
])
def test_a_stage_answer_that_does_not_hold_up_is_uncertain_and_sent_once(brev, setup, deviation):
    lv, m, agent, cred = setup
    am = key_field(lv, cred, "ssh-key", keep=("ssh-key", "passphrase"))
    lv.secretwrites.alter = lambda route, rec: deviation(rec) if route == "key-pair" else rec
    r = run(brev, m, "secret", "stage", am.secrets["ssh-key"].id, "--generate")
    assert r.code == 1, r
    assert r.out == ""
    assert "The key pair acknowledgement was not reliable; outcome is uncertain" in r.err
    assert "reason: outcome_unknown" in r.err
    assert len(pair_requests(lv, am, staged=True)) == 1


def test_a_proof_that_cannot_be_made_writes_nothing(brev, setup):
    lv, m, agent, cred = setup
    am = key_field(lv, cred, "ssh-key")
    with lv.lock:
        del lv.secretwrites.coverage_for(agent, am).doc["writer_key"]
    r = run(brev, m, "secret", "set", am.id, "--type", "ssh-key", "--generate")
    assert r.code == 1, r
    assert "reason: integrity" in r.err and "Never retry automatically." in r.err
    assert pair_requests(lv, am) == [] and am.secrets == {}


def test_an_owner_writes_a_pair_without_an_ask_signed_with_the_tenant_key(brev, tmp_path, local_vault):
    lv = local_vault
    m = Machine.tenant_owner(tmp_path, lv)
    cred = lv.asks.add_credential("Box", logins={"root": ["password"]})
    am = key_field(lv, cred, "ssh-key")
    r = run(brev, m, "secret", "set", am.id, "--type", "ssh-key", "--generate")
    assert r.code == 0, r
    body = pair_requests(lv, am)[0].json()
    assert "approval_id" not in body and lv.writeapprovals.filed == []
    for part in ("key", "passphrase"):
        (version, got), = lv.secretwrites.stored[body[part]["secret_id"]]
        assert (version, got.signer) == (1, "owner")


def test_a_supplied_pgp_key_with_a_passphrase_file_stages_with_its_expiry_named(brev, setup, tmp_path):
    lv, m, agent, cred = setup
    am = key_field(lv, cred, "pgp-key")
    r = run(brev, m, "secret", "set", am.id, "--type", "pgp-key", "--generate", "--passphrase", "generate", "--json")
    assert r.code == 0, r
    made = json.loads(r.out)
    key, phrase = stored(lv, made["secret_id"])[1], stored(lv, made["passphrase_secret_id"])[1]
    wrong = write_private(tmp_path / "wrong", b"not it")
    r = run(brev, m, "secret", "stage", made["secret_id"], "--passphrase-file", str(wrong), stdin=key)
    assert r.code == 2, r
    assert "key and passphrase do not form a usable PGP key; nothing was written" in r.err
    assert pair_requests(lv, am, staged=True) == [] and len(lv.writeapprovals.filed) == 1
    phrase_file = write_private(tmp_path / "phrase", phrase)
    r = run(brev, m, "secret", "stage", made["secret_id"], "--passphrase-file", str(phrase_file), stdin=key)
    assert (r.code, r.out) == (0, f"{made['secret_id']}\t2\tstage\n"), r
    body = pair_requests(lv, am, staged=True)[0].json()
    assert "expires_at" in body and body["passphrase"]["empty"] is False
    assert stored(lv, made["secret_id"])[2] == key and stored(lv, made["passphrase_secret_id"])[2] == phrase
