# cmake --install and the zip of the Windows program: the two programs, a
# README written for Windows, the licence and the manual page as text, the
# three with CR LF line ends.
install(TARGETS topoconv make_dem RUNTIME DESTINATION .)
configure_file(packaging/windows/README.txt.in README.txt @ONLY NEWLINE_STYLE CRLF)
set(crlf ${PROJECT_SOURCE_DIR}/packaging/windows/crlf.cmake)
add_custom_command(OUTPUT LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/LICENSE
          -DOUT=${PROJECT_BINARY_DIR}/LICENSE.txt -P ${crlf}
  DEPENDS LICENSE packaging/windows/crlf.cmake)
set(windows_texts ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt)
# The page as it reads on a terminal, rendered by the build machine's groff.
find_program(GROFF groff)
if(GROFF)
  add_custom_command(OUTPUT topoconv.txt
    COMMAND ${GROFF} -man -Tascii -P-cbou ${PROJECT_SOURCE_DIR}/docs/topoconv.1 > topoconv-lf.txt
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_BINARY_DIR}/topoconv-lf.txt
            -DOUT=${PROJECT_BINARY_DIR}/topoconv.txt -P ${crlf}
    DEPENDS docs/topoconv.1 packaging/windows/crlf.cmake)
  list(APPEND windows_texts ${PROJECT_BINARY_DIR}/topoconv.txt)
else()
  message(STATUS "groff not found (Debian groff-base): the zip holds no manual page")
endif()
add_custom_target(windows_texts ALL DEPENDS ${windows_texts})
install(FILES ${windows_texts} DESTINATION .)
target_sources(topoconv PRIVATE packaging/windows/topoconv.rc)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME topoconv)
set(CPACK_PACKAGE_VENDOR "TOPOCONV developers")
set(CPACK_SYSTEM_NAME windows-x86_64)
set(CPACK_STRIP_FILES ON)
include(CPack)
