# The Debian package: `cpack -G DEB` in a build folder (scripts/package)
# packs what `cmake --install` puts under /usr, with its Depends computed by
# dpkg-shlibdeps from the libraries the program and the speech engine link.

# Debian's copyright file: ours, then each library the package carries
# (the speech engine's shared libraries, and the document readers bundled
# into the page), each with its own licence text.
function(halvix_copyright_paragraph out_var text)
  string(REGEX REPLACE "\r" "" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(${out_var} " ${text}" PARENT_SCOPE)
endfunction()

set(node_modules ${PROJECT_SOURCE_DIR}/third_party/node_modules)
set(copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Halvix

Files: *
Copyright: Halvix developers
License: proprietary
 All rights reserved.
")
foreach(entry
    "usr/lib/halvix/*|The ggml authors (whisper.cpp, ggml)|MIT|nodejs-whisper/cpp/whisper.cpp/LICENSE"
    "usr/bin/halvix|Mozilla Foundation (pdf.js, bundled into the page)|Apache-2.0|"
    "usr/bin/halvix|Michael Williamson (mammoth, bundled into the page)|BSD-2-Clause|mammoth/LICENSE"
    "usr/bin/halvix|Stuart Knightley and others (JSZip, bundled into the page)|MIT|jszip/LICENSE.markdown"
    "usr/bin/halvix|Vitaly Puzrin and Andrei Tuputcyn (pako, bundled into the page)|MIT and Zlib|pako/LICENSE")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 files)
  list(GET entry 1 holder)
  list(GET entry 2 license)
  list(GET entry 3 license_file)
  if(license_file)
    file(READ ${node_modules}/${license_file} text)
    # JSZip is MIT or GPL at the user's choice: taken under MIT, its file's first part.
    string(FIND "${text}" "\nGPL version 3" gpl_at)
    if(gpl_at GREATER 0)
      string(SUBSTRING "${text}" 0 ${gpl_at} text)
    endif()
  else()
    set(text "On Debian systems the full text of the Apache License 2.0 is in
/usr/share/common-licenses/Apache-2.0.")
  endif()
  halvix_copyright_paragraph(text "${text}")
  string(APPEND copyright "\nFiles: ${files}\nCopyright: ${holder}\nLicense: ${license}\n${text}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/package/copyright "${copyright}")

# A native package's changelog and the manual page, compressed without a
# timestamp.
configure_file(${PROJECT_SOURCE_DIR}/app/linux/changelog.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/app/linux/halvix.1.in ${CMAKE_BINARY_DIR}/package/halvix.1 @ONLY)
foreach(file changelog halvix.1)
  execute_process(COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/package/${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/package/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
  DESTINATION share/doc/halvix)
install(FILES ${CMAKE_BINARY_DIR}/package/halvix.1.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/app/linux/lintian-overrides
  DESTINATION share/lintian/overrides RENAME halvix)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Halvix developers <dev@halvix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live transcripts and answers for calls and meetings")
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "While you record, Halvix captures the microphone and the sound the
computer plays, transcribes both locally into one transcript, and on
request sends the recent transcript to a chat service and shows the
answer. It keeps a knowledge base of your documents and signs in to
Salesforce and HubSpot.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Besides the libraries it links: the page shows emoji in its messages
# (without a colour emoji font they are empty boxes), and recording needs a
# PulseAudio server, which may run elsewhere (PULSE_SERVER), so it is only
# recommended. CPack appends dpkg-shlibdeps' list to these Depends.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack writes a postinst and postrm that call ldconfig for any library under
# usr/lib, a private folder too, which ldconfig never reads. Naming a postinst
# and postrm of our own turns that off; CPack skips control files that do not
# exist, and these are never made: the package has no maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/package/no-scripts/postinst ${CMAKE_BINARY_DIR}/package/no-scripts/postrm)
include(CPack)
