qb_bench(crypto_bench SOURCES crypto_bench.cpp DEPS crypto)
