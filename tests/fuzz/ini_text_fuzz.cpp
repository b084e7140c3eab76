// libFuzzer target for the INI text functions: any bytes as a file, with
// edits chosen by the input; a broken property aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "ini_text_property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string why = ini_text_violation(data, size);
    if (!why.empty()) {
        fprintf(stderr, "INI text property broken: %s\n", why.c_str());
        abort();
    }
    return 0;
}
