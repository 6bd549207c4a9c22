# cmake -DPROGRAM=<path> -P CheckLazyCrypto.cmake
# Fails when a program that loads libcrypto on first use loads libcrypto or libssl at start instead, or
# exports OpenSSL functions to the libraries it loads.
execute_process(COMMAND ldd ${PROGRAM} OUTPUT_VARIABLE libs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed")
endif()
if(libs MATCHES "(libcrypto|libssl)\\.so[^ ]*")
  message(FATAL_ERROR "${PROGRAM} loads ${CMAKE_MATCH_0} at start: call OpenSSL through cryptolib (link "
                      "brev_cryptolib, not OpenSSL::Crypto) and load the library that needs it on first use "
                      "(platform/lazylib.h), or build without BREV_STATIC_LIBS")
endif()
execute_process(COMMAND nm -D --defined-only ${PROGRAM} OUTPUT_VARIABLE exported RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D ${PROGRAM} failed")
endif()
if(exported MATCHES "[ \n](EVP|OPENSSL|CRYPTO|ERR|OSSL|BIO|SSL)_[A-Za-z0-9_]+")
  message(FATAL_ERROR "${PROGRAM} exports the OpenSSL function ${CMAKE_MATCH_0}: libraries loaded later would "
                      "bind to the program's stubs instead of libcrypto")
endif()
