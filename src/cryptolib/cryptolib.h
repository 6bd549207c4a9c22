// libcrypto loaded on first use. The program calls OpenSSL's functions by their own names, as declared in
// OpenSSL's headers; in the shipped build (BREV_LAZY_CRYPTO) each of them is a jump through a table that
// the first call fills by loading the shared libcrypto. A run that never opens, seals or signs anything
// (help, version, a refusal) then does not load or relocate OpenSSL at all, and a run that goes on the
// network shares one OpenSSL with libcurl, which loads the same library: one initialisation, one reading
// of openssl.cnf, one copy in memory. Other builds link libcrypto as usual.
//
// The functions the program may call are listed below: calling one that is missing fails at link time
// ("undefined reference") in the shipped build; add it to the list.
#pragma once

// clang-format off
#define BREV_LIBCRYPTO_FUNCTIONS(X) \
    X(BN_CTX_free) X(BN_CTX_new) X(BN_bin2bn) X(BN_bn2bin) X(BN_clear_free) X(BN_cmp) X(BN_div) X(BN_new) \
    X(BN_num_bits) X(BN_secure_new) X(BN_sub) X(BN_value_one) X(CRYPTO_memcmp) X(EC_GROUP_free) \
    X(EC_GROUP_new_by_curve_name) X(EC_POINT_free) X(EC_POINT_new) X(EC_POINT_oct2point) X(EC_POINT_point2oct) \
    X(EC_curve_nist2nid) X(ERR_clear_error) X(EVP_CIPHER_CTX_ctrl) X(EVP_CIPHER_CTX_free) \
    X(EVP_CIPHER_CTX_get_key_length) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_set_padding) X(EVP_CIPHER_fetch) \
    X(EVP_CIPHER_free) X(EVP_CipherFinal_ex) X(EVP_CipherInit_ex2) X(EVP_CipherUpdate) X(EVP_DecryptFinal_ex) \
    X(EVP_DecryptInit_ex) X(EVP_DecryptInit_ex2) X(EVP_DecryptUpdate) X(EVP_Digest) X(EVP_DigestSign) \
    X(EVP_DigestSignInit) X(EVP_DigestVerify) X(EVP_DigestVerifyInit) X(EVP_EncryptFinal_ex) \
    X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_MAC_CTX_free) X(EVP_MAC_CTX_new) X(EVP_MAC_fetch) \
    X(EVP_MAC_final) X(EVP_MAC_free) X(EVP_MAC_init) X(EVP_MAC_update) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) \
    X(EVP_PKEY_CTX_free) X(EVP_PKEY_CTX_new) X(EVP_PKEY_CTX_new_from_name) X(EVP_PKEY_CTX_new_from_pkey) \
    X(EVP_PKEY_Q_keygen) X(EVP_PKEY_derive) X(EVP_PKEY_derive_init) X(EVP_PKEY_derive_set_peer) X(EVP_PKEY_free) \
    X(EVP_PKEY_fromdata) X(EVP_PKEY_fromdata_init) X(EVP_PKEY_get_bits) X(EVP_PKEY_get_bn_param) \
    X(EVP_PKEY_get_octet_string_param) X(EVP_PKEY_get_raw_private_key) X(EVP_PKEY_get_raw_public_key) \
    X(EVP_PKEY_get_utf8_string_param) X(EVP_PKEY_is_a) X(EVP_PKEY_new_raw_private_key) \
    X(EVP_PKEY_new_raw_private_key_ex) X(EVP_PKEY_new_raw_public_key) X(EVP_PKEY_pairwise_check) \
    X(EVP_aes_256_gcm) X(EVP_md5) X(EVP_sha256) X(EVP_sha512) X(HMAC) X(OBJ_txt2nid) X(OSSL_DECODER_CTX_free) \
    X(OSSL_DECODER_CTX_new_for_pkey) X(OSSL_DECODER_from_data) X(OSSL_PARAM_BLD_free) X(OSSL_PARAM_BLD_new) \
    X(OSSL_PARAM_BLD_push_BN) X(OSSL_PARAM_BLD_push_octet_string) X(OSSL_PARAM_BLD_push_utf8_string) \
    X(OSSL_PARAM_BLD_to_param) X(OSSL_PARAM_free) X(RAND_bytes) X(SHA256)
// clang-format on

namespace brev::cryptolib {

// The library the table is filled from.
inline constexpr const char* kSoname = "libcrypto.so.3";

}  // namespace brev::cryptolib
