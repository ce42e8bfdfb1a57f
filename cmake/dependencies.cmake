# Every outside library is found once here, so components only name targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(Protobuf REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(GRPCXX REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# Boost headers are treated as system headers so their warnings do not
# trip -Werror.
add_library(kovra_boost INTERFACE)
target_include_directories(kovra_boost SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})
target_compile_definitions(kovra_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_BEAST_USE_STD_STRING_VIEW)
target_link_libraries(kovra_boost INTERFACE Threads::Threads)

if(KOVRA_TESTS OR KOVRA_BENCH)
  find_package(GTest REQUIRED)
endif()
if(KOVRA_BENCH)
  find_package(benchmark REQUIRED)
  find_package(nlohmann_json REQUIRED)
endif()
