# The Windows build: the service side and the headless tools, cross-built
# with MinGW-w64 (cmake/toolchain-mingw-w64.cmake) against the static
# OpenSSL, OpenLDAP client libraries and GoogleTest that
# scripts/windows-deps.sh builds into one prefix (CMAKE_PREFIX_PATH). No
# Linux-only package is looked for. A dependency that is missing stops the
# configure step and names the script that provides it.
set(trova_windows_deps_hint
    "run scripts/windows-deps.sh and pass its prefix: -DCMAKE_PREFIX_PATH=$(scripts/windows-deps.sh --print-prefix)")

# The manager's dialog template, icon, version and manifest are compiled by
# the toolchain's resource compiler (windres).
enable_language(RC)

find_package(Threads REQUIRED)
find_package(OpenSSL 3)
if(NOT OPENSSL_FOUND)
  message(FATAL_ERROR "OpenSSL 3 for Windows not found: ${trova_windows_deps_hint}")
endif()

# Windows system libraries as targets (only targets may be linked by name):
# trova_win_ws2_32 (Winsock), trova_win_gdi32, trova_win_crypt32,
# trova_win_bcrypt (the system's random source), the shell's:
# trova_win_shell32, trova_win_ole32 (COM), trova_win_uuid (the COM class and
# interface identifiers), and the dialog's: trova_win_comctl32 (common
# controls), trova_win_version (version resources).
foreach(library ws2_32 gdi32 crypt32 bcrypt shell32 ole32 uuid comctl32 version)
  add_library(trova_win_${library} INTERFACE IMPORTED GLOBAL)
  set_target_properties(trova_win_${library} PROPERTIES INTERFACE_LINK_LIBRARIES ${library})
endforeach()

# A static OpenSSL needs the Windows socket and certificate-store libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  trova_win_ws2_32 trova_win_crypt32)

# OpenLDAP's client libraries, static: libldap needs liblber, liblutil,
# OpenSSL and the Windows socket and certificate libraries after it.
foreach(library ldap lber lutil)
  find_library(TROVA_WIN_${library} NAMES lib${library}.a ${library})
  if(NOT TROVA_WIN_${library})
    message(FATAL_ERROR "lib${library} for Windows not found: ${trova_windows_deps_hint}")
  endif()
endforeach()
find_path(TROVA_WIN_LDAP_INCLUDE ldap.h)
if(NOT TROVA_WIN_LDAP_INCLUDE)
  message(FATAL_ERROR "ldap.h for Windows not found: ${trova_windows_deps_hint}")
endif()
add_library(trova_windows_ldap INTERFACE)
target_include_directories(trova_windows_ldap INTERFACE ${TROVA_WIN_LDAP_INCLUDE})
target_link_libraries(trova_windows_ldap INTERFACE ${TROVA_WIN_ldap} ${TROVA_WIN_lber}
  ${TROVA_WIN_lutil} OpenSSL::SSL OpenSSL::Crypto trova_win_ws2_32 trova_win_gdi32 trova_win_crypt32)

# The folders that build for Windows, lowest layer first.
add_subdirectory(common)
add_subdirectory(net)
add_subdirectory(orvclient)
add_subdirectory(ldap)
add_subdirectory(hsmsession)
add_subdirectory(service)
add_subdirectory(manager)
add_subdirectory(tools)

if(TROVA_BUILD_TESTS)
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest for Windows not found: ${trova_windows_deps_hint}")
  endif()
  enable_testing()
  add_subdirectory(tests)
endif()

# The cycle's benchmark, which the Linux cycle_bench runs under wine.
if(TROVA_BUILD_BENCH)
  add_subdirectory(bench)
endif()
