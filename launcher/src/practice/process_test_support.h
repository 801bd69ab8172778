#pragma once
// For tests of what a child inherits: while it exists, the calling thread has SIGHUP ignored
// (dispositions are process-wide) and SIGUSR1 blocked; a child started meanwhile must show
// neither.

#include <pthread.h>
#include <signal.h>

namespace launcher::testing_support {

class UnusualSignalState {
public:
    UnusualSignalState() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGHUP, &ignore, &old_hup_);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    }
    ~UnusualSignalState() {
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        ::sigaction(SIGHUP, &old_hup_, nullptr);
    }
    UnusualSignalState(const UnusualSignalState&) = delete;
    UnusualSignalState& operator=(const UnusualSignalState&) = delete;

private:
    struct sigaction old_hup_ {};
    sigset_t old_mask_{};
};

}  // namespace launcher::testing_support
