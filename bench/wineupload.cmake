qb_bench(wineupload_bench SOURCES wineupload_bench.cpp DEPS base protocol testutil)
target_compile_definitions(wineupload_bench PRIVATE QB_BENCH_BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(wineupload_bench quillbrook)
