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

# A native package's changelog, compressed without a timestamp.
configure_file(${PROJECT_SOURCE_DIR}/app/linux/changelog.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
execute_process(COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/package/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/package/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
  DESTINATION share/doc/halvix)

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
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
