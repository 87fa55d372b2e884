# The release build of the wrapper, which volunteers' hosts run as it is:
# corvane-release is the same program as corvane, linked fully static
# (position-independent where the compiler's objects are, so that its
# addresses are still randomized), so that it needs no shared library and no
# symbol version of the host's C library: it runs wherever the kernel is as
# new as the C library it was linked with requires (3.2 with Debian's; the
# ABI tag note says which). A program linked with only the C++ runtime
# static would still need the build host's C library (2.34 and newer symbol
# versions here). corvane-dist, part of every build, makes of it the
# artefacts of a release in dist/ of the build tree:
#
#   corvane_<version>_<platform>        stripped
#   corvane_<version>_<platform>.debug  its debug information, which the
#                                       stripped program names (gnu_debuglink)
#
# A sanitizer or fuzzing build cannot be linked statically and makes none.
if(CORVANE_SANITIZE OR CORVANE_BUILD_FUZZ OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

# The platform names of the client's download conventions.
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CORVANE_PLATFORM x86_64-pc-linux-gnu)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
  set(CORVANE_PLATFORM i686-pc-linux-gnu)
else()
  set(CORVANE_PLATFORM ${CMAKE_SYSTEM_PROCESSOR}-unknown-linux-gnu)
endif()
# Also for the release checks, which are set up in another directory.
set(CORVANE_PLATFORM ${CORVANE_PLATFORM} CACHE INTERNAL "Platform name of the release artefacts")

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
check_cxx_source_compiles("int main() { return 0; }" CORVANE_LINKS_STATIC_PIE)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
add_executable(corvane-release corvane.cpp)
target_link_libraries(corvane-release PRIVATE corvane_core)
if(CORVANE_LINKS_STATIC_PIE)
  target_link_options(corvane-release PRIVATE -static-pie)
else()
  target_link_options(corvane-release PRIVATE -static)
endif()

find_program(CORVANE_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy)
if(NOT CORVANE_OBJCOPY)
  message(STATUS "No objcopy: the target corvane-dist is not available")
  return()
endif()
set(CORVANE_DIST_NAME corvane_${PROJECT_VERSION}_${CORVANE_PLATFORM})
set(CORVANE_DIST_DIR ${PROJECT_BINARY_DIR}/dist)
file(MAKE_DIRECTORY ${CORVANE_DIST_DIR})
add_custom_command(
  OUTPUT ${CORVANE_DIST_DIR}/${CORVANE_DIST_NAME} ${CORVANE_DIST_DIR}/${CORVANE_DIST_NAME}.debug
  COMMAND ${CORVANE_OBJCOPY} --only-keep-debug $<TARGET_FILE:corvane-release> ${CORVANE_DIST_NAME}.debug
  # The link records the debug file's name and checksum; it is made in the
  # folder of the debug file, where a debugger looks for it.
  COMMAND ${CORVANE_OBJCOPY} --strip-all --add-gnu-debuglink=${CORVANE_DIST_NAME}.debug
          $<TARGET_FILE:corvane-release> ${CORVANE_DIST_NAME}
  WORKING_DIRECTORY ${CORVANE_DIST_DIR}
  DEPENDS corvane-release
  COMMENT "Release artefacts ${CORVANE_DIST_NAME} and ${CORVANE_DIST_NAME}.debug"
  VERBATIM)
add_custom_target(corvane-dist ALL
  DEPENDS ${CORVANE_DIST_DIR}/${CORVANE_DIST_NAME} ${CORVANE_DIST_DIR}/${CORVANE_DIST_NAME}.debug)
