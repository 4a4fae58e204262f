// The host's operations pages under the admin prefix, registered through Host::addAdminRoute as
// any other admin page is: `health` (200 "ok" while the host serves), `ready` (the readiness
// answer and each connection's state, Readiness::text) and `metrics` (the Prometheus text). None
// touches a database: `ready` gives what the background probes last saw (Readiness::report).
//
// The pages call `ready` and `metricsText` on the worker that runs them, from any worker at once;
// both must outlive the host's serving.
#pragma once

#include <functional>
#include <string>

#include "platform/web/detail/readiness.h"
#include "platform/web/host.h"

namespace asp::web::detail {

// The route names, in the order they are added: also the page labels the metrics keep for them.
inline constexpr const char* kOperationsPages[] = {"health", "ready", "metrics"};

// Requires: `host` not started.
void addOperationsPages(Host& host, std::function<Readiness::Answer()> ready,
                        std::function<std::string()> metricsText);

}  // namespace asp::web::detail
