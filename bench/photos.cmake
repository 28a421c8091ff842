qb_bench(photos_bench SOURCES photos_bench.cpp DEPS agentcore)
