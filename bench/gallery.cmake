qb_bench(gallery_bench SOURCES gallery_bench.cpp DEPS gallery testutil)
