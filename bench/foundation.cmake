qb_bench(foundation_bench SOURCES foundation_bench.cpp DEPS i18n logging)
