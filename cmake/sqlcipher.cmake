# SQLCipher 4 amalgamation (unpacked by scripts/setup), compiled in-tree against libcrypto.
set(QB_SQLCIPHER_DIR "${QB_DEPS_DIR}/sqlcipher-amalgamation")
if(NOT EXISTS "${QB_SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation not found in ${QB_SQLCIPHER_DIR}; run scripts/setup")
endif()
add_library(qb_sqlcipher STATIC "${QB_SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(qb_sqlcipher SYSTEM PUBLIC "${QB_SQLCIPHER_DIR}")
target_compile_definitions(qb_sqlcipher PUBLIC
  SQLITE_HAS_CODEC SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2
  SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
  SQLITE_THREADSAFE=1 _GNU_SOURCE)
target_compile_options(qb_sqlcipher PRIVATE -include stdint.h -O2 -w)
target_link_libraries(qb_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
set_target_properties(qb_sqlcipher PROPERTIES POSITION_INDEPENDENT_CODE ON)
