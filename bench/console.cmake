qb_bench(console_bench SOURCES console_bench.cpp DEPS agentcore)
