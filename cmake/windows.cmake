# What a Windows cross build needs beside the toolchain file: GoogleTest built from Debian's
# sources with the cross compiler, the header-only CLI11 and JSON library without the host's /usr/include, and
# the CTest fixture that keeps one wineserver up for the run.

if(LUMISET_TESTS)
  set(LUMISET_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  # Its own CMake files define GTest::gtest and GTest::gtest_main.
  add_subdirectory(${LUMISET_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  set(LUMISET_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  add_test(NAME wine_server_start
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/wine-server.sh start ${LUMISET_WINE_PREFIX})
  add_test(NAME wine_server_stop
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/wine-server.sh stop ${LUMISET_WINE_PREFIX})
  set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
  # Tests that run a Windows program take these properties.
  set(LUMISET_TEST_PROPERTIES FIXTURES_REQUIRED wine)
endif()

# CLI11 is header-only: a config of our own exposes just its folder, not all of the host's
# /usr/include (its own config would).
if(EXISTS /usr/include/CLI/CLI.hpp)
  set(_cli11 ${CMAKE_BINARY_DIR}/cli11)
  file(MAKE_DIRECTORY ${_cli11}/include)
  file(CREATE_LINK /usr/include/CLI ${_cli11}/include/CLI SYMBOLIC)
  file(WRITE ${_cli11}/CLI11Config.cmake
"if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_cli11}/include)
endif()
")
  set(CLI11_DIR ${_cli11} CACHE PATH "CLI11 for the cross build" FORCE)
endif()

# The JSON library is header-only too: the same, for nlohmann_json.
if(EXISTS /usr/include/nlohmann/json.hpp)
  set(_json ${CMAKE_BINARY_DIR}/nlohmann_json)
  file(MAKE_DIRECTORY ${_json}/include)
  file(CREATE_LINK /usr/include/nlohmann ${_json}/include/nlohmann SYMBOLIC)
  file(WRITE ${_json}/nlohmann_jsonConfig.cmake
"if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_json}/include)
endif()
")
  # The package's own version check beside it, so a find_package that asks for a version
  # finds this config too.
  if(EXISTS /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
    file(COPY /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake DESTINATION ${_json})
  endif()
  set(nlohmann_json_DIR ${_json} CACHE PATH "nlohmann_json for the cross build" FORCE)
endif()
