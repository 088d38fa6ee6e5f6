# telvane_install_library(NAME): versions the shared library NAME (soname MAJOR.MINOR: before
# 1.0 a minor version may change its interface), and installs it with its headers (include/NAME
# beside the calling CMakeLists.txt) as the package NAME with the imported target NAME::NAME,
# so that another project can find_package(NAME).
include(CMakePackageConfigHelpers)

function(telvane_install_library name)
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  install(TARGETS ${name} EXPORT ${name}Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/${name}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${dir})
  set(PACKAGE ${name})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake @ONLY)
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake DESTINATION ${dir})
endfunction()
