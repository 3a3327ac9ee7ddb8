// A disk that is full once a file reaches a given size, for as long as the
// object lives: the process's file-size limit, under which a write past it
// fails (EFBIG) exactly where a write to a full disk fails (ENOSPC). SIGXFSZ
// is ignored meanwhile, so the write fails instead of ending the program.
#pragma once

#include <signal.h>
#include <sys/resource.h>

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        previous = signal(SIGXFSZ, SIG_IGN);
        struct rlimit lowered = saved;
        lowered.rlim_cur = bytes;
        applied = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool applied = false;

private:
    struct rlimit saved {};
    void (*previous)(int) = nullptr;
};
