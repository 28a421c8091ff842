qb_bench(items_bench SOURCES items_bench.cpp DEPS ingest)
