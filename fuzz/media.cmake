# The readers themselves are instrumented too, so the fuzzer sees their branches.
target_compile_options(media PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
qb_fuzz(media_fuzz SOURCES media_fuzz.cpp DEPS media)
