# What `cmake --install` puts in place and the Debian package holds: the shared libraries with
# their headers, a CMake package (find_package(TandrelDrCommon), imported targets TandrelDr::basalt,
# ::orrery, ::drcommon and ::hubsim), a pkg-config file, drctl and hubsim with drctl's manual page
# and shell completion.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tandrel-dr)
set(DR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/TandrelDrCommon)
set(DR_LIBRARIES basalt orrery drcommon hubsim)

# Installed programs and libraries find the libraries beside them from any prefix.
set_target_properties(${DR_LIBRARIES} drctl hubsim-program PROPERTIES
                      INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
set_target_properties(${DR_LIBRARIES} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

install(TARGETS ${DR_LIBRARIES} EXPORT TandrelDrCommonTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${DR_INSTALL_INCLUDEDIR})
install(TARGETS drctl hubsim-program RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/public/ DESTINATION ${DR_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# Made by the drctl_docs target where the tree has it; an install without them leaves them out.
install(FILES ${CMAKE_BINARY_DIR}/doc/drctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
install(FILES ${CMAKE_BINARY_DIR}/doc/drctl.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME drctl OPTIONAL)

install(EXPORT TandrelDrCommonTargets NAMESPACE TandrelDr:: DESTINATION ${DR_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TandrelDrCommonConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/TandrelDrCommonConfig.cmake
                              INSTALL_DESTINATION ${DR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TandrelDrCommonConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TandrelDrCommonConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TandrelDrCommonConfigVersion.cmake
        DESTINATION ${DR_INSTALL_CMAKEDIR})

# pkg-config paths relative to the file, so that the package moves with its prefix.
file(RELATIVE_PATH DR_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" DR_PC_PREFIX ${DR_PC_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/tandrel-dr-common.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tandrel-dr-common.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tandrel-dr-common.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# cpack -G DEB in a build folder: one package with the programs, libraries and development files.
set(CPACK_PACKAGE_NAME tandrel-dr-common)
set(CPACK_PACKAGE_VENDOR "Tandrel")
set(CPACK_PACKAGE_CONTACT "Tandrel DR developers <dr-dev@tandrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DR orchestration common library, drctl and the Hub simulator")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries' own directory, so that dpkg-shlibdeps resolves them inside the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/src)
# Headers use Boost's function templates.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libboost-dev (>= 1.74)")
include(CPack)
