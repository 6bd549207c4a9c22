# The fuzz build: every library instrumented for libFuzzer's coverage (and the sanitizers, set by the caller);
# the fuzz targets link the libFuzzer driver. Needs clang. Either a build of its own,
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DBREV_FUZZ=ON -DBREV_TESTS=OFF
# or, as in CI, together with the sanitizer test build (-DBREV_SANITIZE=ON -DBREV_TESTS=ON), where the test
# programs and the fuzz targets link the same objects and the libraries are compiled once.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BREV_FUZZ needs clang (set CXX=clang++-16)")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "BREV_FUZZ needs clang 16 or later for std::expected")
endif()
# Where no fuzzer is linked (the test programs, brev), the sanitizers' runtime answers the coverage hooks.
add_compile_options(-fsanitize=fuzzer-no-link)
# A fuzz build of its own is optimised a little for more runs a second; the sanitizer test build keeps its
# build type's flags. Line tables (-g1) are all libFuzzer's and the sanitizers' reports need.
if(NOT BREV_SANITIZE)
  add_compile_options(-g1 -O1)
endif()
