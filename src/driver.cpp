// The benchmark's entry: times each pass in whole seconds and prints its result line.
#include <windows.h>

#include <cstdio>
#include <ctime>

#include "inireg.h"

// Arguments and environment are not looked at; the exit status is always 0.
int main(int, char**)
{
    long start = static_cast<long>(time(nullptr));
    run_profile_pass();
    long end = static_cast<long>(time(nullptr));
    printf(PROFILE_RESULT_FORMAT, end - start);

    start = static_cast<long>(time(nullptr));
    if (!run_registry_pass())
        return 0;
    end = static_cast<long>(time(nullptr));
    printf(REGISTRY_RESULT_FORMAT, end - start);
    return 0;
}
