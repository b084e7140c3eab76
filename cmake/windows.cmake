# The 32-bit Windows build: the same program, linked to kernel32 and advapi32.
# The C and C++ runtimes are linked in, so inireg.exe needs only the DLLs that
# every Windows system has (kernel32, advapi32 and the system's msvcrt).
add_executable(inireg ${INIREG_PROGRAM_SOURCES})
target_link_libraries(inireg PRIVATE advapi32)
target_link_options(inireg PRIVATE -static -static-libgcc -static-libstdc++)

# The Windows test programs (the conformance suite of the six calls and the
# registry dump), run under Wine by the native build's tests.
option(INIREG_WINDOWS_TESTS "Build the Windows test programs" ON)
if(INIREG_WINDOWS_TESTS)
  add_subdirectory(tests/windows)
endif()

include(${PROJECT_SOURCE_DIR}/bench/windows.cmake)
