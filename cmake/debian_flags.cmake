# Optimised builds (Release, RelWithDebInfo: the ones that get packaged)
# compile as Debian compiles its own packages, the speech engine included:
# included before third_party, so every target takes these flags.
# - Debian's hardening flags from dpkg-buildflags (fortify, strong stack
#   protector, format checks, RELRO and bind-now); its -g -O2 stay out, the
#   build type keeps its own optimisation.
# - Prefix maps: no file built holds the source or build folder's path
#   (assertion texts, debug information, and through it the build ids).
# - Run paths in the build tree relative to $ORIGIN: the install rewrites
#   them, but the linker's build id was taken over the first one.
# Debug builds (fortify needs optimisation) and sanitizer builds keep the
# compiler's defaults.
if(HALVIX_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
# The prefix maps are ours (below): dpkg-buildflags would map the folder it
# runs in, which is not the source folder.
set(halvix_dpkg_env
  "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
  "DEB_CFLAGS_MAINT_STRIP=-g -O2" "DEB_CXXFLAGS_MAINT_STRIP=-g -O2")
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${halvix_dpkg_env} ${DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(halvix_dpkg_${kind} ${flags})
endforeach()

add_compile_options(${halvix_dpkg_CPPFLAGS}
  "$<$<COMPILE_LANGUAGE:C>:${halvix_dpkg_CFLAGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${halvix_dpkg_CXXFLAGS}>")
add_link_options(${halvix_dpkg_LDFLAGS})

# The build folder last: it may lie inside the source folder, and the last
# map that matches wins.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
