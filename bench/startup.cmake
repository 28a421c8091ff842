qb_bench(startup_bench SOURCES startup_bench.cpp DEPS protocol httpserver_testing testutil OpenSSL::SSL)
target_compile_definitions(startup_bench PRIVATE QB_BENCH_BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(startup_bench quillbrook)
