// The calling thread's last-error code, as the platform keeps it: the
// profile calls store the code of their failure here (and 0 when they
// succeed), and a caller reads it back with GetLastError. One word per
// thread, so that threads calling at once see their own calls' codes.
#include <windows.h>

namespace {

thread_local DWORD last_error = 0;

}  // namespace

DWORD WINAPI GetLastError(void)
{
    return last_error;
}

void WINAPI SetLastError(DWORD code)
{
    last_error = code;
}
