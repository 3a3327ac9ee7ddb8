// A test's hold on how much memory the process may take.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

// The process's address space held to 1 GiB beyond what it uses: a machine
// of any size then has too little memory for a large recording, and the
// window must see that before it allocates or sends anything.
class AddressSpaceLimit {
public:
    AddressSpaceLimit()
    {
        getrlimit(RLIMIT_AS, &saved);
        std::ifstream status("/proc/self/status");
        uint64_t kib = 0;
        for (std::string key; status >> key;)
            if (key == "VmSize:" && status >> kib)
                break;
        struct rlimit lowered = saved;
        lowered.rlim_cur = rlim_t(kib * 1024 + room);
        applied = kib > 0 && setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved); }
    static constexpr uint64_t room = uint64_t(1) << 30;
    bool applied = false;

private:
    struct rlimit saved {};
};
