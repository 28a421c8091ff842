qb_bench(ranges_bench SOURCES ranges_bench.cpp DEPS lan gallery httpserver_testing testutil)
