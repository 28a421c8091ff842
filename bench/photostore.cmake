qb_bench(photostore_bench SOURCES photostore_bench.cpp DEPS ingest crypto testutil)
target_compile_definitions(photostore_bench PRIVATE QB_BENCH_BUILD_DIR="${PROJECT_BINARY_DIR}")
