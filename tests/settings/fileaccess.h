// Root opens a file of mode 000 all the same. For as long as it lives, a
// WithoutFileAccessOverride takes from the calling thread the capabilities
// that let it, so that such a file is refused as it is to anyone else. The
// tests run as root; as any other user it changes nothing.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class WithoutFileAccessOverride {
public:
    WithoutFileAccessOverride()
    {
        if (syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed = syscall(SYS_capset, &header, reduced) == 0;
    }
    ~WithoutFileAccessOverride()
    {
        if (changed)
            syscall(SYS_capset, &header, saved);
    }
    WithoutFileAccessOverride(const WithoutFileAccessOverride &) = delete;
    WithoutFileAccessOverride &operator=(const WithoutFileAccessOverride &) = delete;

private:
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2] = {};
    bool changed = false;
};
