# The fuzz build: every library instrumented for libFuzzer's coverage and AddressSanitizer; the fuzz
# targets link the libFuzzer driver. Needs clang; configure a build of its own with
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DBREV_FUZZ=ON -DBREV_TESTS=OFF
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BREV_FUZZ needs clang (set CXX=clang++-16)")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "BREV_FUZZ needs clang 16 or later for std::expected")
endif()
# Line tables (-g1) are all libFuzzer's and the sanitizers' reports need, and compile faster than full
# debug information.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -g1 -O1)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only when the compiler reports the C++20 concepts of P0848 (conditionally
# trivial special members). Clang 16 implements them but still reports the older value, so it is raised here.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
endif()
