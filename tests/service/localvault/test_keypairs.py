"""The key-pair route checks every part it is sent: a pair the vault model seals and signs is stored, and one
whose passphrase part lies about being empty, or whose ciphertext was changed, is refused and leaves the field
as it was."""
import base64
import json
import urllib.error
import urllib.request

import pytest

from brevdouble.encoding import new_id
from brevdouble.vault import OwnerSigner, Secret
from localvault import LocalVault


def b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


def sealed_part(lv, cov, secret_type, secret_id, value: bytes) -> dict:
    """A part as a correct writer sends it: sealed for the Tenant key and signed by the Tenant's owner."""
    secret = Secret(secret_id, secret_type)
    v = lv.vault.write(cov.context, secret, value, OwnerSigner(lv.vault.tenant, 1))
    wraps = [{"blob": b64(w.blob), "recipient_key_id": w.recipient_key_id,
              "recipient_key_version": w.recipient_key_version, "recipient_kind": w.recipient_kind}
             for w in v.wraps]
    return {"ciphertext": b64(v.ciphertext), "empty": value == b"", "secret_id": secret_id,
            "signature": b64(v.signature), "version": 1, "wraps": wraps}


def post(lv, token, path, body):
    req = urllib.request.Request(lv.url + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def tamper_ciphertext(part):
    raw = bytearray(base64.b64decode(part["ciphertext"]))
    raw[-1] ^= 1
    part["ciphertext"] = b64(bytes(raw))


@pytest.mark.parametrize("spoil,status", [
    (lambda body: None, 201),
    (lambda body: body["passphrase"].update(empty=False), 400),
    (lambda body: tamper_ciphertext(body["passphrase"]), 400),
])
def test_a_pair_is_stored_only_when_every_part_holds_up(spoil, status):
    with LocalVault() as lv:
        owner = lv.vault.tenant.owner
        token = lv.new_token(owner)
        target = lv.vault.add_target("Box")
        _, method = lv.vault.add_method(target, "root", "ssh-key")
        method.secrets.clear()
        cov = lv.secretwrites.coverage_for(owner, method)
        key_id, phrase_id = new_id("sec"), new_id("sec")
        body = {"key": sealed_part(lv, cov, "ssh-key", key_id, b"-----BEGIN OPENSSH PRIVATE KEY-----\n"),
                "passphrase": sealed_part(lv, cov, "passphrase", phrase_id, b"")}
        spoil(body)
        got, answer = post(lv, token, f"/auth-methods/{method.id}/key-pair", body)
        assert got == status, answer
        if status == 201:
            assert (answer["key"]["id"], answer["passphrase"]["id"]) == (key_id, phrase_id)
            assert set(method.secrets) == {"ssh-key", "passphrase"}
        else:
            assert answer["code"] == "write_proof_invalid" and method.secrets == {}
            assert lv.secretwrites.stored == {}
