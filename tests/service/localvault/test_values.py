from localvault.values import totp


def test_totp_matches_the_published_sha1_vectors():
    seed = b"12345678901234567890"
    vectors = {59: "94287082", 1111111109: "07081804", 1111111111: "14050471", 1234567890: "89005924",
               2000000000: "69279037", 20000000000: "65353130"}
    for at, code in vectors.items():
        assert totp(seed, at, digits=8) == code
