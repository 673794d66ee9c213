# Installation of the host tools, their man pages and their Debian package.
#
#   cmake --install build/host --prefix STAGING     bin/lum_fota_pack, lum_fota_sim, lum_fota_reco
#                                                   and share/man/man1/lum_fota_{pack,sim}.1
#   (cd build/host && cpack)                        lum-fota-tools_<version>_<arch>.deb
#
# lum_fota_reco is the host build of the agent, the one lum_fota_sim installs on
# a simulated device (it looks beside itself first); it refuses to run without
# a simulated device root. The device's own build installs with
# `--component device` (see the root CMakeLists).
include(GNUInstallDirs)
install(TARGETS lum_fota_pack lum_fota_sim lum_fota_reco RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# Man pages from each tool's --help and the --help of each of its subcommands.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(pages "")
  foreach(tool pack sim)
    set(page ${CMAKE_BINARY_DIR}/man/lum_fota_${tool}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${HELP2MAN} -DPROGRAM=$<TARGET_FILE:lum_fota_${tool}> -DOUT=${page}
              -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
      DEPENDS lum_fota_${tool} ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
      COMMENT "Man page lum_fota_${tool}.1")
    list(APPEND pages ${page})
  endforeach()
  add_custom_target(lum_fota_man_pages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
else()
  message(STATUS "help2man not found: no man pages (apt-get install help2man)")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lum-fota-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "lum_fota firmware team <firmware@lum-fota.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host tools of the lum_fota_reco update agent: lum_fota_pack and lum_fota_sim")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The packages of the libraries the programs link (dpkg-shlibdeps would need
# dpkg-dev); tests/install/check_install.sh checks the list against them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libgcc-s1, libarchive13, libbz2-1.0, zlib1g, libdivsufsort3, libdeflate0, libsodium23")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_COMPONENTS_ALL tools)
include(CPack)

if(LUM_FOTA_TESTS AND HELP2MAN)
  add_test(NAME install.staging_and_deb
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/install/check_install.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
                   ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND})
  set_tests_properties(install.staging_and_deb PROPERTIES LABELS install TIMEOUT 300)
endif()
