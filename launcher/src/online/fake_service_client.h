#pragma once
// Test-only: the launcher's HTTP client as the online tests use it against the fake service. Its
// connect time-out is the tests' event bound, not the launcher's 10 s (setup's own test checks
// that): a handshake on a machine starved of CPU can take longer, and no test here is about it.

#include "launcher/src/app/http_client.h"
#include "testing/event_bound.h"
#include "testing/fake-service/fake_service.h"

namespace launcher::online::testing {

inline HttpClient client_for(const glisso::testing::FakeService& fake) {
    HttpClient::Options o;
    o.user_agent = "tandro-hq-launcher/0.1.0";
    o.connect_timeout = testing_waits::kEventBound;
    o.extra_ca_pem = fake.ca_pem();
    return *HttpClient::create(o);
}

}  // namespace launcher::online::testing
