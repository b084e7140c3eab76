# The 32-bit Windows build: the same program, linked to kernel32 and advapi32.
add_executable(inireg ${INIREG_PROGRAM_SOURCES})
target_link_libraries(inireg PRIVATE advapi32)
target_link_options(inireg PRIVATE -static -static-libgcc -static-libstdc++)
