qb_bench(phoneapi_bench SOURCES phoneapi_bench.cpp upload_reference.cpp DEPS lan httpserver_testing testutil)
