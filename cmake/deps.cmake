# Third-party libraries. Debian packages are found through pkg-config; the pinned artefacts
# (scripts/deps.lock) are read from .deps/, which scripts/setup.sh fills. Nothing is downloaded here.
set(TAVO_DEPS_DIR ${CMAKE_SOURCE_DIR}/.deps CACHE PATH "Folder of the pinned artefacts")
foreach(f sqlite/sqlite3.c sqlite-vec/vec0.so onnxruntime/libonnxruntime.so.1 onnxruntime-api/onnxruntime_c_api.h)
  if(NOT EXISTS ${TAVO_DEPS_DIR}/${f})
    message(FATAL_ERROR "${TAVO_DEPS_DIR}/${f} is missing: run scripts/setup.sh first")
  endif()
endforeach()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(zstd REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(icu REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(fmt REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(spdlog REQUIRED IMPORTED_TARGET spdlog)
pkg_check_modules(nlohmann_json REQUIRED IMPORTED_TARGET nlohmann_json)
pkg_check_modules(tomlplusplus REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(curl REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(openssl REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(x11 REQUIRED IMPORTED_TARGET x11 xscrnsaver)
pkg_check_modules(plist REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(idn2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(poppler REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(libzip REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(libxml2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(gmime REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(magic REQUIRED IMPORTED_TARGET libmagic)
find_library(HTTP_PARSER_LIB http_parser REQUIRED)
add_library(tavo_http_parser INTERFACE)
target_link_libraries(tavo_http_parser INTERFACE ${HTTP_PARSER_LIB})

# SQLite, compiled in from the official amalgamation (Debian 12's 3.40 lacks contentless_delete).
add_library(tavo_sqlite3 STATIC ${TAVO_DEPS_DIR}/sqlite/sqlite3.c)
target_include_directories(tavo_sqlite3 SYSTEM PUBLIC ${TAVO_DEPS_DIR}/sqlite)
target_compile_definitions(tavo_sqlite3 PUBLIC
  SQLITE_ENABLE_FTS5 SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_THREADSAFE=1 SQLITE_DQS=0
  SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_ENABLE_STAT4 SQLITE_MAX_VARIABLE_NUMBER=250000)
target_compile_options(tavo_sqlite3 PRIVATE -w)
target_link_libraries(tavo_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

# BLAKE3, the official C implementation with its x86-64 assembly kernels.
file(GLOB _blake3_dirs /usr/share/cargo/registry/blake3-*/c)
list(GET _blake3_dirs 0 BLAKE3_DIR)
add_library(tavo_blake3 STATIC
  ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(tavo_blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
target_compile_options(tavo_blake3 PRIVATE -w)

# ONNX Runtime: only the C API header at build time; the library is dlopen'ed on first model load.
add_library(tavo_onnxruntime_api INTERFACE)
target_include_directories(tavo_onnxruntime_api SYSTEM INTERFACE ${TAVO_DEPS_DIR}/onnxruntime-api)

# Shared libraries loaded at run time sit next to the executables.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
file(COPY ${TAVO_DEPS_DIR}/sqlite-vec/vec0.so ${TAVO_DEPS_DIR}/onnxruntime/libonnxruntime.so.1
     DESTINATION ${CMAKE_BINARY_DIR}/bin)
