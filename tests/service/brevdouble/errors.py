"""Errors of the service double's cryptography.

Every refusal is an E2EEError; the fixed errors are subclasses so that a test can
ask which one it got, and their message is the fixed text (plus any detail).
"""


class E2EEError(Exception):
    """A refusal with the message the client shows for it."""


class FixedError(E2EEError):
    text = ""

    def __init__(self, detail: str = ""):
        super().__init__(self.text + detail)


def _fixed(name: str, text: str) -> type:
    return type(name, (FixedError,), {"text": text})


ErrCrockfordAlphabet = _fixed("ErrCrockfordAlphabet", "e2ee: character outside the Crockford Base32 alphabet")
ErrCrockfordNonCanonical = _fixed("ErrCrockfordNonCanonical", "e2ee: non-canonical Crockford Base32 (trailing bits set)")
ErrBackupCodePrefix = _fixed("ErrBackupCodePrefix", "e2ee: backup code is missing the BV1 prefix")
ErrBackupCodeLength = _fixed("ErrBackupCodeLength", "e2ee: backup code has the wrong length")
ErrBackupCodeAlphabet = _fixed("ErrBackupCodeAlphabet", "e2ee: backup code contains a character outside the alphabet")
ErrBackupCodeTypo = _fixed(
    "ErrBackupCodeTypo", "e2ee: backup code has a typo in its last data character (non-canonical trailing bits)")
ErrBackupCodeChecksum = _fixed("ErrBackupCodeChecksum", "e2ee: backup code checksum does not match")
ErrMalformedWrap = _fixed("ErrMalformedWrap", "e2ee: malformed wrap framing")
ErrBackupCodeDoesNotOpen = _fixed("ErrBackupCodeDoesNotOpen", "e2ee: the Backup Code does not open this backup wrap")
ErrKeyPlaneDisagrees = _fixed(
    "ErrKeyPlaneDisagrees", "e2ee: the server's key plane disagrees with the Tenant key the Backup Code opens")
ErrInvalidGrantAttestation = _fixed("ErrInvalidGrantAttestation", "e2ee: invalid Grant attestation")
ErrInvalidDelegatedSignature = _fixed("ErrInvalidDelegatedSignature", "e2ee: invalid delegated writer signature")
ErrInvalidAgentWriterKey = _fixed("ErrInvalidAgentWriterKey", "e2ee: invalid Agent writer key")
ErrInvalidAgentKeyAttestation = _fixed("ErrInvalidAgentKeyAttestation", "e2ee: invalid Agent key attestation")
ErrInvalidCreateCapability = _fixed("ErrInvalidCreateCapability", "e2ee: invalid Create capability certificate")
ErrInvalidCreatedGrant = _fixed("ErrInvalidCreatedGrant", "e2ee: invalid created-Grant assignment")
ErrInvalidCreationManifest = _fixed("ErrInvalidCreationManifest", "e2ee: invalid creation manifest")
ErrInvalidCreatedSignature = _fixed("ErrInvalidCreatedSignature", "e2ee: invalid created-chain version signature")
ErrInvalidClaimMaterial = _fixed("ErrInvalidClaimMaterial", "e2ee: invalid claim material")
ErrConnectSigningKeyCheck = _fixed(
    "ErrConnectSigningKeyCheck", "the signing key check from the connect link did not verify")

FIXED_ERRORS = [
    ErrCrockfordAlphabet, ErrCrockfordNonCanonical, ErrBackupCodePrefix, ErrBackupCodeLength,
    ErrBackupCodeAlphabet, ErrBackupCodeTypo, ErrBackupCodeChecksum, ErrMalformedWrap,
    ErrBackupCodeDoesNotOpen, ErrKeyPlaneDisagrees, ErrInvalidGrantAttestation,
    ErrInvalidDelegatedSignature, ErrInvalidAgentWriterKey, ErrInvalidAgentKeyAttestation,
    ErrInvalidCreateCapability, ErrInvalidCreatedGrant, ErrInvalidCreationManifest,
    ErrInvalidCreatedSignature, ErrInvalidClaimMaterial, ErrConnectSigningKeyCheck,
]
