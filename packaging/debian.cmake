# cmake --install and the Debian package: the two programs, their manual
# pages, the licence and the package's changelog. The GDAL plugin has a
# component, and a package, of its own.
include(GNUInstallDirs)
install(TARGETS topoconv make_dem RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/topoconv)
add_custom_command(OUTPUT copyright
  COMMAND ${CMAKE_COMMAND} -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
          -DOUT=${PROJECT_BINARY_DIR}/copyright
          -P ${PROJECT_SOURCE_DIR}/packaging/copyright.cmake
  DEPENDS LICENSE packaging/copyright.cmake)
set(package_files copyright)
install(FILES ${PROJECT_BINARY_DIR}/copyright LICENSE DESTINATION ${doc_dir})
# Debian wants the pages and the changelog compressed, without a time stamp.
find_program(GZIP gzip)
if(GZIP)
  foreach(page ${manual_pages})
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${GZIP} -n -9 -c ${PROJECT_SOURCE_DIR}/docs/${page} > ${page}.gz
      DEPENDS docs/${page})
    list(APPEND package_files ${page}.gz)
    install(FILES ${PROJECT_BINARY_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  add_custom_command(OUTPUT changelog.gz
    COMMAND ${GZIP} -n -9 -c ${PROJECT_SOURCE_DIR}/packaging/changelog > changelog.gz
    DEPENDS packaging/changelog)
  list(APPEND package_files changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${doc_dir})
else()
  message(STATUS "gzip not found: the manual pages and the changelog are installed uncompressed")
  list(TRANSFORM manual_pages PREPEND docs/ OUTPUT_VARIABLE page_sources)
  install(FILES ${page_sources} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES packaging/changelog DESTINATION ${doc_dir})
endif()
add_custom_target(package_files ALL DEPENDS ${package_files})

# The GDAL plugin, when GDAL's development files are there.
find_package(GDAL CONFIG QUIET)
if(GDAL_FOUND)
  add_subdirectory(gdal)
  # Its package carries the same licence and changelog as the converter's.
  set(plugin_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/topoconv-gdal-plugin)
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${plugin_doc_dir}
          COMPONENT gdal_plugin)
  if(GZIP)
    install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${plugin_doc_dir}
            COMPONENT gdal_plugin)
  else()
    install(FILES packaging/changelog DESTINATION ${plugin_doc_dir}
            COMPONENT gdal_plugin)
  endif()
else()
  message(STATUS "GDAL not found (Debian libgdal-dev): the GDAL plugin is not built")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME topoconv)
set(CPACK_PACKAGE_VENDOR "TOPOCONV developers")
set(CPACK_PACKAGE_CONTACT "TOPOCONV developers <topoconv@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "convert MicroDEM DEM elevation models into flat 16-bit BSQ rasters")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "An interactive console converter: it reads an elevation model in\nMicroDEM's native DEM format, scales every elevation by a typed factor\nand writes one band of unsigned 16-bit little-endian samples, northern\nrow first. The dialogue can be answered from a script.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The library dependencies come from dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Which does not see the line editor, loaded only when a prompt is edited:
# without it the prompts read plain lines.
if(LIBEDIT_SONAME MATCHES "^libedit\\.so\\.([0-9]+)$")
  set(CPACK_DEBIAN_CONVERTER_PACKAGE_RECOMMENDS "libedit${CMAKE_MATCH_1}")
endif()
# One package for each component: topoconv, and topoconv-gdal-plugin when
# the plugin is built, whose library dependencies (libgdal) come from the
# same dpkg-shlibdeps.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_CONVERTER_PACKAGE_NAME topoconv)
set(CPACK_DEBIAN_GDAL_PLUGIN_PACKAGE_NAME topoconv-gdal-plugin)
set(CPACK_DEBIAN_GDAL_PLUGIN_PACKAGE_SECTION science)
# The summary line is the project's, which CPack gives every package.
set(CPACK_DEBIAN_GDAL_PLUGIN_DESCRIPTION
    "The GDAL plugin alone: a read-only GDAL driver, MicroDEM, with which\nGDAL's tools, QGIS and rasterio open MicroDEM's native DEM files as one\nband of Int16 elevations, with the UTM georeferencing the header gives.")
include(CPack)
