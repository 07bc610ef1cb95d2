# The fuzz build (fuzz/): clang for libFuzzer. Debian 12's clang 19; clang 14
# and 16 announce C++20 concepts as incomplete, so libstdc++ 12 hides
# std::expected from them.
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(QUORIN_FUZZ ON CACHE BOOL "Build the libFuzzer targets in fuzz/" FORCE)
