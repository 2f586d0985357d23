# Writes the package's changelog.gz for the version being packaged and
# compresses the manual page (a CPack pre-build script: the version may be
# given at packaging time).
set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/sorter")
string(TIMESTAMP when "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
  "sorter (${CPACK_PACKAGE_VERSION}) stable; urgency=medium\n\n"
  "  * The sorting machine's panel, controller, classifier kit and services.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${when}\n")
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed")
endif()
set(man "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/man1/sorter.1")
execute_process(COMMAND gzip -9nf "${man}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed")
endif()
