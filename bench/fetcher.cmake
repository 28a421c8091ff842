qb_bench(fetcher_bench SOURCES fetcher_bench.cpp DEPS relay relay_fakerelay ingest age crypto protocol testutil)
