qb_fuzz(format_fuzz SOURCES format_fuzz.cpp ${PROJECT_SOURCE_DIR}/internal/base/format_fuzz_entry.cpp DEPS base)
