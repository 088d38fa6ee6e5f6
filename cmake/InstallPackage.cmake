# telvane_install_library(NAME): versions the shared library NAME (soname MAJOR.MINOR: before
# 1.0 a minor version may change its interface), and installs it with its headers (include/NAME
# beside the calling CMakeLists.txt) as the package NAME with the imported target NAME::NAME,
# so that another project can find_package(NAME). Its headers include <NAME/version.h>, whose
# NAME_VERSION (upper case) is the package's version.
include(CMakePackageConfigHelpers)

# telvane_version_header(TARGET NAME): writes <NAME/version.h> with NAME_VERSION (upper case)
# into the build tree and puts it on TARGET's include path (PUBLIC, or INTERFACE for an
# interface library); its folder is returned in NAME_VERSION_INCLUDE_DIR.
function(telvane_version_header target name)
  string(TOUPPER ${name} VERSION_PREFIX)
  set(VERSION_NAME ${name})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/version-include)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${dir}/${name}/version.h @ONLY)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${dir}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${dir}>)
  endif()
  set(${name}_VERSION_INCLUDE_DIR ${dir} PARENT_SCOPE)
endfunction()

function(telvane_install_library name)
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  install(TARGETS ${name} EXPORT ${name}Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/${name}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  telvane_version_header(${name} ${name})
  install(FILES ${${name}_VERSION_INCLUDE_DIR}/${name}/version.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${name})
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
