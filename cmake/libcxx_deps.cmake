# SKYVANE_LIBCXX: the programs and the tests are built against libc++ (with
# clang; the sanitizer build, make test-sanitize), so the C++ libraries they
# link are too: GoogleTest from the sources libgtest-dev ships, yaml-cpp and
# cpp-httplib from Debian's source packages, which scripts/install-deps
# sanitize unpacks into SKYVANE_DEPS_SRC. The C libraries (libcurl, zlib,
# libdeflate, OpenSSL) are used as installed.
#
# Each library is configured, built and installed at configure time into
# ${CMAKE_BINARY_DIR}/libcxx-deps, with this build's compiler and the same
# instrumentation (the sanitizers see inside them too). A later configure
# builds one again only when its compiler, flags or source changed.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "SKYVANE_LIBCXX needs clang (CMAKE_CXX_COMPILER=clang++-16)")
endif()

set(SKYVANE_DEPS_SRC_DEFAULT "$ENV{SKYVANE_DEPS_SRC}")
if(NOT SKYVANE_DEPS_SRC_DEFAULT)
  set(SKYVANE_DEPS_SRC_DEFAULT /usr/local/src/skyvane-deps)
endif()
set(SKYVANE_DEPS_SRC "${SKYVANE_DEPS_SRC_DEFAULT}" CACHE PATH
    "Where scripts/install-deps sanitize unpacked the yaml-cpp and cpp-httplib sources")
set(SKYVANE_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest's sources (libgtest-dev)")

set(SKYVANE_LIBCXX_FLAGS -stdlib=libc++)
set(SKYVANE_LIBCXX_LINK_FLAGS -stdlib=libc++)
if(SKYVANE_SANITIZE)
  list(APPEND SKYVANE_LIBCXX_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer)
  list(APPEND SKYVANE_LIBCXX_LINK_FLAGS -fsanitize=address,undefined)
endif()
add_compile_options(-stdlib=libc++)
add_link_options(-stdlib=libc++)

set(SKYVANE_DEPS_PREFIX ${CMAKE_BINARY_DIR}/libcxx-deps)
# GoogleTest's project enables C too: the clang beside clang++.
string(REGEX REPLACE "clang\\+\\+([^/]*)$" "clang\\1" SKYVANE_DEPS_C_COMPILER
       "${CMAKE_CXX_COMPILER}")
if(NOT EXISTS "${SKYVANE_DEPS_C_COMPILER}")
  message(FATAL_ERROR "SKYVANE_LIBCXX: no C compiler ${SKYVANE_DEPS_C_COMPILER} beside ${CMAKE_CXX_COMPILER}")
endif()
list(JOIN SKYVANE_LIBCXX_FLAGS " " _skyvane_deps_cxx_flags)
list(JOIN SKYVANE_LIBCXX_LINK_FLAGS " " _skyvane_deps_link_flags)

# skyvane_libcxx_dependency(NAME SOURCE_DIR [CMAKE_ARGS...])
function(skyvane_libcxx_dependency name source)
  if(NOT EXISTS ${source}/CMakeLists.txt)
    message(FATAL_ERROR "${name}: no sources in ${source} (run scripts/install-deps sanitize)")
  endif()
  file(TIMESTAMP ${source}/CMakeLists.txt source_time "%s" UTC)
  if(EXISTS ${source}/.unpacked)
    file(TIMESTAMP ${source}/.unpacked source_time "%s" UTC)
  endif()
  set(key "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_VERSION}|${_skyvane_deps_cxx_flags}|"
          "${source} ${source_time}|${ARGN}")
  string(JOIN "" key ${key})
  set(stamp ${SKYVANE_DEPS_PREFIX}/stamps/${name})
  if(EXISTS ${stamp})
    file(READ ${stamp} built)
    if(built STREQUAL key)
      return()
    endif()
  endif()
  message(STATUS "Building ${name} against libc++ into ${SKYVANE_DEPS_PREFIX}")
  set(build ${CMAKE_BINARY_DIR}/libcxx-deps-build/${name})
  file(REMOVE_RECURSE ${build})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${source} -B ${build} -G ${CMAKE_GENERATOR}
            -DCMAKE_BUILD_TYPE=RelWithDebInfo
            -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
            "-DCMAKE_CXX_FLAGS=${_skyvane_deps_cxx_flags}"
            "-DCMAKE_EXE_LINKER_FLAGS=${_skyvane_deps_link_flags}"
            "-DCMAKE_SHARED_LINKER_FLAGS=${_skyvane_deps_link_flags}"
            -DCMAKE_INSTALL_PREFIX=${SKYVANE_DEPS_PREFIX}
            -DCMAKE_INSTALL_LIBDIR=lib
            -DBUILD_SHARED_LIBS=OFF
            ${ARGN}
    OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target install
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE ${stamp} "${key}")
endfunction()

skyvane_libcxx_dependency(googletest ${SKYVANE_GTEST_SRC} -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  -DCMAKE_C_COMPILER=${SKYVANE_DEPS_C_COMPILER})
skyvane_libcxx_dependency(yaml-cpp ${SKYVANE_DEPS_SRC}/yaml-cpp
  -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=ON
  -DYAML_BUILD_SHARED_LIBS=OFF)
# As Debian builds it: compiled (the header split from its implementation),
# with OpenSSL, zlib and Brotli, and poll() in place of select().
skyvane_libcxx_dependency(cpp-httplib ${SKYVANE_DEPS_SRC}/cpp-httplib
  -DHTTPLIB_COMPILE=ON -DHTTPLIB_REQUIRE_OPENSSL=ON -DHTTPLIB_REQUIRE_ZLIB=ON
  -DHTTPLIB_REQUIRE_BROTLI=ON "-DCMAKE_CXX_FLAGS=${_skyvane_deps_cxx_flags} -DCPPHTTPLIB_USE_POLL")

# Only these, never the installed ones built against libstdc++.
set(GTest_DIR ${SKYVANE_DEPS_PREFIX}/lib/cmake/GTest CACHE PATH "" FORCE)
set(yaml-cpp_DIR ${SKYVANE_DEPS_PREFIX}/lib/cmake/yaml-cpp CACHE PATH "" FORCE)
set(httplib_DIR ${SKYVANE_DEPS_PREFIX}/lib/cmake/httplib CACHE PATH "" FORCE)
list(PREPEND CMAKE_PREFIX_PATH ${SKYVANE_DEPS_PREFIX})
