"""The service double: the formats the service and the person's browser make and check, written in Python
apart from the C++ client, and a small vault model on top.

Modules, by format family:
- encoding: bind framing, canonical ids, Crockford base32, fingerprints
- hpke: HPKE base mode (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-256-GCM) from the primitives
- keywrap: X25519 key pairs, key wraps, sealed payloads, wrap bindings, PayloadAAD
- backupcode: Backup Codes and recovery keys
- tenantkey: Tenant signing keys, birth records, owner attestations, owner and backup wraps, key sets,
  signing links
- certs: the certificate container, Grant attestations and delegated seed wraps, AgentWriteContext
- agentsig: AgentVersionFields and delegated Agent signatures (tag 2)
- writerkey: Agent writer certificates, writer seed wraps and writer signatures (tag 4)
- keyattest: Agent key attestations
- created: Create capabilities, created Grants and ids, created-chain signatures (tag 3), target seed wraps
- writersig: owner signatures (tag 1) and the reading and checking of any writer signature
- claim: claim key bindings, Agent key pins, write-scope seals
- connect: connect fragments and proofs
- vault: a Tenant with key versions, Agents, Credentials whose versions each writer kind seals and signs
"""
