# What is installed and shipped: the programs, their manual pages and the
# client's completion scripts (both generated at build time from the
# programs' own tables), the documentation, and the Debian packages and the
# tarball that `make package` (CPack) makes from the same install rules.
include(GNUInstallDirs)

# The generator of the pages and scripts; used by the build, never installed.
add_executable(skyvane-gendocs ${CMAKE_CURRENT_SOURCE_DIR}/packaging/gen_docs.cc
                               ${CMAKE_CURRENT_SOURCE_DIR}/emulator/options.cc
                               ${CMAKE_CURRENT_SOURCE_DIR}/emulator/faults.cc)
target_include_directories(skyvane-gendocs PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/emulator)
target_link_libraries(skyvane-gendocs PRIVATE skyvane_lib)

# Pages are installed compressed, as man reads them and Debian wants them.
set(SKYVANE_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(SKYVANE_EMULATOR_MAN_DIR ${CMAKE_BINARY_DIR}/man-emulator)
add_custom_command(
  OUTPUT ${SKYVANE_MAN_DIR}/.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${SKYVANE_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SKYVANE_MAN_DIR}
  COMMAND skyvane-gendocs man ${SKYVANE_MAN_DIR}
  COMMAND sh -c "gzip -9nf '${SKYVANE_MAN_DIR}'/*.1"
  COMMAND ${CMAKE_COMMAND} -E touch ${SKYVANE_MAN_DIR}/.stamp
  DEPENDS skyvane-gendocs
  COMMENT "Writing the manual pages"
  VERBATIM)
add_custom_command(
  OUTPUT ${SKYVANE_EMULATOR_MAN_DIR}/skyvane-emulator.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SKYVANE_EMULATOR_MAN_DIR}
  COMMAND skyvane-gendocs emulator-man ${SKYVANE_EMULATOR_MAN_DIR}
  COMMAND gzip -9nf ${SKYVANE_EMULATOR_MAN_DIR}/skyvane-emulator.1
  DEPENDS skyvane-gendocs
  COMMENT "Writing the emulator's manual page"
  VERBATIM)

set(SKYVANE_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completions)
set(SKYVANE_COMPLETION_FILES)
foreach(shell bash zsh fish)
  set(file ${SKYVANE_COMPLETION_DIR}/${shell}/skyvane)
  add_custom_command(
    OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SKYVANE_COMPLETION_DIR}/${shell}
    COMMAND skyvane-gendocs completion ${shell} ${file}
    DEPENDS skyvane-gendocs
    VERBATIM)
  list(APPEND SKYVANE_COMPLETION_FILES ${file})
endforeach()

# The release history, compressed as Debian wants it in every package.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in
               ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND sh -c "gzip -9n < changelog > changelog.gz"
  DEPENDS ${CMAKE_BINARY_DIR}/changelog
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  VERBATIM)

set(SKYVANE_DOC_OUTPUTS ${SKYVANE_MAN_DIR}/.stamp ${SKYVANE_COMPLETION_FILES}
    ${CMAKE_BINARY_DIR}/changelog.gz)
if(SKYVANE_BUILD_EMULATOR)
  list(APPEND SKYVANE_DOC_OUTPUTS ${SKYVANE_EMULATOR_MAN_DIR}/skyvane-emulator.1.gz)
endif()
add_custom_target(docs ALL DEPENDS ${SKYVANE_DOC_OUTPUTS})

# The client (component "client").
install(TARGETS skyvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(DIRECTORY ${SKYVANE_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT client FILES_MATCHING PATTERN "*.1.gz")
install(FILES ${SKYVANE_COMPLETION_DIR}/bash/skyvane
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT client)
install(FILES ${SKYVANE_COMPLETION_DIR}/zsh/skyvane RENAME _skyvane
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT client)
install(FILES ${SKYVANE_COMPLETION_DIR}/fish/skyvane RENAME skyvane.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT client)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright
              ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/skyvane COMPONENT client)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/lintian-overrides RENAME skyvane
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT client)

# The emulator (component "emulator").
if(SKYVANE_BUILD_EMULATOR)
  install(TARGETS skyvane-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT emulator)
  install(FILES ${SKYVANE_EMULATOR_MAN_DIR}/skyvane-emulator.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT emulator)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/skyvane-emulator COMPONENT emulator)
endif()

# Packages: skyvane_V_ARCH.deb, skyvane-emulator_V_ARCH.deb and
# skyvane-V-linux-ARCH.tar.gz (both programs), with SHA256SUMS, in dist/.
# The architecture is this machine's, unless a cross build's toolchain file
# names the one it builds for (packaging/aarch64-linux-gnu.cmake: arm64).
if(NOT SKYVANE_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE SKYVANE_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT SKYVANE_ARCH)
  set(SKYVANE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${SKYVANE_ARCH})
set(CPACK_PACKAGE_NAME skyvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the skyvane authors")
set(CPACK_PACKAGE_CONTACT "the skyvane authors <dev@skyvane.dev>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/dist)
set(CPACK_PACKAGE_FILE_NAME skyvane-${PROJECT_VERSION}-linux-${SKYVANE_ARCH})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL client)
if(SKYVANE_BUILD_EMULATOR)
  list(APPEND CPACK_COMPONENTS_ALL emulator)
endif()
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://skyvane.dev")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME skyvane)
set(CPACK_DEBIAN_CLIENT_FILE_NAME skyvane_${PROJECT_VERSION}_${SKYVANE_ARCH}.deb)
# libcurl is loaded at run time (dlopen), which no dependency scan can see.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS libcurl4)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "command-line client of the Skyvane deployment platform
skyvane signs in to the Skyvane platform, packages a project directory,
uploads it, starts image builds and frontend or backend deploys, follows
the platform's tasks to their end, prints an app's database connection
data and deletes apps. Manual pages and bash, zsh and fish completions
are included.")
set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME skyvane-emulator)
set(CPACK_DEBIAN_EMULATOR_FILE_NAME skyvane-emulator_${PROJECT_VERSION}_${SKYVANE_ARCH}.deb)
# Databases are real PostgreSQL ones when it is installed.
set(CPACK_DEBIAN_EMULATOR_PACKAGE_RECOMMENDS postgresql)
set(CPACK_DEBIAN_EMULATOR_DESCRIPTION
    "local stand-in for the Skyvane deployment platform
skyvane-emulator runs a small copy of the Skyvane platform's API on this
machine, so that the skyvane client can be tried and CI pipelines
rehearsed offline. With PostgreSQL installed, app databases are real
ones in a cluster inside the emulator's data directory.")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/checksums.cmake)
include(CPack)

# What `make install` and `make package` give a user, checked from the
# outside (tests/packaging). The packages and the client-only build are
# checked in plain builds only: the sanitizer builds add nothing there.
if(BUILD_TESTING)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(SKYVANE_PACKAGING_CHECKS install man completion)
  if(NOT SKYVANE_SANITIZE AND NOT SKYVANE_TSAN AND NOT SKYVANE_FUZZ)
    list(APPEND SKYVANE_PACKAGING_CHECKS package client-only-build)
  endif()
  foreach(check ${SKYVANE_PACKAGING_CHECKS})
    add_test(NAME packaging.${check}
             COMMAND Python3::Interpreter
                     ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/packaging_test.py ${check}
                     --build ${CMAKE_BINARY_DIR} --source ${CMAKE_CURRENT_SOURCE_DIR}
                     --version ${PROJECT_VERSION})
    set_tests_properties(packaging.${check} PROPERTIES TIMEOUT 1800)
  endforeach()
endif()
