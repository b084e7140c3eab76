# store_timings for Windows: the cases of bench/store_timings.cpp against the
# platform's own calls, timed with QueryPerformanceCounter. Included by
# cmake/windows.cmake; run under Wine by scripts/compare-benchmarks.
option(INIREG_WINDOWS_BENCH "Build store_timings for Windows" ON)
if(INIREG_WINDOWS_BENCH)
  add_executable(store_timings
    ${PROJECT_SOURCE_DIR}/bench/store_timings.cpp
    ${PROJECT_SOURCE_DIR}/bench/store_cases.cpp
    ${PROJECT_SOURCE_DIR}/bench/store_space_windows.cpp
    ${PROJECT_SOURCE_DIR}/src/profile_pass.cpp
    ${PROJECT_SOURCE_DIR}/src/registry_pass.cpp)
  target_include_directories(store_timings PRIVATE ${PROJECT_SOURCE_DIR}/bench ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(store_timings PRIVATE advapi32)
  target_link_options(store_timings PRIVATE -static -static-libgcc -static-libstdc++)
endif()
