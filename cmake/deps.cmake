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
# Debian libraries by the name of their imported target (PkgConfig::<name>) and their
# pkg-config modules. None is looked for here: each component calls tavo_require() for what it
# links, so a library is required only where a target first links it.
set(TAVO_PKG_zstd libzstd)
set(TAVO_PKG_icu icu-uc icu-i18n)
set(TAVO_PKG_fmt fmt)
set(TAVO_PKG_spdlog spdlog)
set(TAVO_PKG_nlohmann_json nlohmann_json)
set(TAVO_PKG_tomlplusplus tomlplusplus)
set(TAVO_PKG_curl libcurl)
set(TAVO_PKG_openssl openssl)
set(TAVO_PKG_x11 x11 xscrnsaver)
set(TAVO_PKG_plist libplist-2.0)
set(TAVO_PKG_idn2 libidn2)
set(TAVO_PKG_poppler poppler-cpp)
set(TAVO_PKG_libzip libzip)
set(TAVO_PKG_libxml2 libxml-2.0)
set(TAVO_PKG_gmime gmime-3.0)
set(TAVO_PKG_magic libmagic)
set(TAVO_PKG_sentencepiece sentencepiece)
set(TAVO_PKG_gio gio-2.0 gio-unix-2.0)
set(TAVO_PKG_gtk gtk+-3.0)
set(TAVO_PKG_webkit webkit2gtk-4.1)
set(TAVO_PKG_keybinder keybinder-3.0)

# tavo_require(<name>...): makes PkgConfig::<name> (and tavo_http_parser for "http_parser")
# available, failing the configuration when the library is missing. Idempotent.
function(tavo_require)
  foreach(name ${ARGN})
    if(name STREQUAL "http_parser")
      if(NOT TARGET tavo_http_parser)
        find_library(HTTP_PARSER_LIB http_parser REQUIRED)
        add_library(tavo_http_parser INTERFACE IMPORTED GLOBAL)
        target_link_libraries(tavo_http_parser INTERFACE ${HTTP_PARSER_LIB})
      endif()
    elseif(NOT TARGET PkgConfig::${name})
      if(NOT DEFINED TAVO_PKG_${name})
        message(FATAL_ERROR "tavo_require: no pkg-config modules known for '${name}'")
      endif()
      pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${TAVO_PKG_${name}})
      if(TAVO_SANITIZE)
        # GTK's modules ask for --export-dynamic. WebKit, built without RTTI, then binds to the
        # executable's instrumented copies of libstdc++'s inline templates, whose type checks
        # fail on WebKit's objects. Nothing here looks up the executable's own symbols.
        get_target_property(_options PkgConfig::${name} INTERFACE_LINK_OPTIONS)
        if(_options)
          list(REMOVE_ITEM _options "-Wl,--export-dynamic")
          set_target_properties(PkgConfig::${name} PROPERTIES INTERFACE_LINK_OPTIONS "${_options}")
        endif()
      endif()
    endif()
  endforeach()
endfunction()

# SQLite, compiled in from the official amalgamation (Debian 12's 3.40 lacks contentless_delete).
add_library(tavo_sqlite3 STATIC ${TAVO_DEPS_DIR}/sqlite/sqlite3.c)
target_include_directories(tavo_sqlite3 SYSTEM PUBLIC ${TAVO_DEPS_DIR}/sqlite)
target_compile_definitions(tavo_sqlite3 PUBLIC
  SQLITE_ENABLE_FTS5 SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_THREADSAFE=1 SQLITE_DQS=0
  SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_ENABLE_STAT4 SQLITE_MAX_VARIABLE_NUMBER=250000)
# Without memory statistics every SQLite allocation takes one process-wide mutex, and concurrent
# searches (sqlite-vec allocates per row it measures) queue on it.
target_compile_definitions(tavo_sqlite3 PRIVATE SQLITE_DEFAULT_MEMSTATUS=0)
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
