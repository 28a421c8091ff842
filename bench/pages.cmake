qb_bench(pages_bench SOURCES pages_bench.cpp DEPS agentcore)
target_compile_definitions(pages_bench PRIVATE QB_TESTDATA="${PROJECT_SOURCE_DIR}/testdata")
