// What the ESI tests ask of the test application server: pages with a
// Surrogate-Control header, the invalidator's integers on the wire, and the
// property that turns the invalidation monitor on or off.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "forwarding_host.h"
#include "test_app_server.h"

// A 200 answer with `body`, the Surrogate-Control header `control` (none
// when empty) and then `headers`.
inline ResponsePlan esiPage(const std::string& body, const std::string& control,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    ResponsePlan plan;
    if (!control.empty()) plan.headers.push_back({"Surrogate-Control", control});
    for (auto& h : headers) plan.headers.push_back(std::move(h));
    plan.body = body;
    return plan;
}

// The values one after another, each as invalidatorInt writes it.
inline std::string invalidatorInts(std::initializer_list<int32_t> values) {
    std::string out;
    for (int32_t v : values) out += invalidatorInt(v);
    return out;
}

// Sets esiInvalidationMonitor on `config` ("true" or "false").
inline void setEsiMonitoring(Config* config, const char* value) {
    setProperty(config, "esiInvalidationMonitor", value);
}
