#pragma once
// On-screen messages of the code under test go to the fake host's recorder.

#include "dolphin/osd.h"
#include "testing/fakehost/fake_host.h"

namespace game_reporter::test {

inline void ensure_osd() {
    static const bool set = [] {
        dolphin_integrations::set_osd_callback(&fakehost::osd_to_first);
        return true;
    }();
    (void)set;
}

}  // namespace game_reporter::test
