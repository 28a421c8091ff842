qb_fuzz(age_fuzz SOURCES age_fuzz.cpp ${PROJECT_SOURCE_DIR}/internal/age/fuzz_entry.cpp DEPS age)
qb_fuzz(envelope_fuzz SOURCES envelope_fuzz.cpp ${PROJECT_SOURCE_DIR}/internal/protocol/fuzz_entry.cpp DEPS protocol)
