# cmake --install and the zip of the Windows program: the two programs, the
# README, the licence and the manual page as text.
install(TARGETS topoconv make_dem RUNTIME DESTINATION .)
install(FILES README.md LICENSE DESTINATION .)
# The page as it reads on a terminal, rendered by the build machine's groff.
find_program(GROFF groff)
if(GROFF)
  add_custom_command(OUTPUT topoconv.txt
    COMMAND ${GROFF} -man -Tascii -P-cbou ${PROJECT_SOURCE_DIR}/docs/topoconv.1 > topoconv.txt
    DEPENDS docs/topoconv.1)
  add_custom_target(manual_text ALL DEPENDS topoconv.txt)
  install(FILES ${PROJECT_BINARY_DIR}/topoconv.txt DESTINATION .)
else()
  message(STATUS "groff not found (Debian groff-base): the zip holds no manual page")
endif()
target_sources(topoconv PRIVATE packaging/windows/topoconv.rc)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME topoconv)
set(CPACK_PACKAGE_VENDOR "TOPOCONV developers")
set(CPACK_SYSTEM_NAME windows-x86_64)
set(CPACK_STRIP_FILES ON)
include(CPack)
