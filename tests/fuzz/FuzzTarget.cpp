// SPDX-License-Identifier: Apache-2.0
// One libFuzzer entry point, built once per parser: PARCALL_FUZZ_CHECK names
// the check of FuzzChecks.h that the target runs. Any broken invariant ends
// the run with the check's description, and libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = parcall::fuzz::PARCALL_FUZZ_CHECK(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "broken invariant: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
