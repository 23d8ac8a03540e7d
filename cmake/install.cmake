# Installation: the libraries as the package TesselReplay (find_package(TesselReplay CONFIG) gives
# tessel::support, tessel::exchange and tessel::codegen), their headers, and the programs.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TESSEL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TesselReplay)

install(TARGETS tessel_support tessel_exchange tessel_codegen
  EXPORT TesselReplayTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY src/support src/tessel_exchange src/tessel_codegen
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp")
install(EXPORT TesselReplayTargets NAMESPACE tessel:: DESTINATION ${TESSEL_PACKAGE_DIR})

configure_package_config_file(cmake/TesselReplayConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TesselReplayConfig.cmake
  INSTALL_DESTINATION ${TESSEL_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TesselReplayConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TesselReplayConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TesselReplayConfigVersion.cmake
  DESTINATION ${TESSEL_PACKAGE_DIR})

install(TARGETS tessel_replay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tessel_snapgen)
  install(TARGETS tessel_snapgen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
endif()
