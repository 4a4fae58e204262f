// The host's operations pages under the admin prefix, registered through Host::addAdminRoute as
// any other admin page is: `health` (200 "ok" while the host serves), `ready` (the readiness
// answer, then the readiness details) and `metrics` (the Prometheus text). Each answers without
// touching a database but `ready`, whose probes run at most once a second (Readiness).
//
// The pages call `ready` and `metricsText` on the worker that runs them, from any worker at once;
// `details` is read there too and must not change once the host has started. All three must
// outlive the host's serving.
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
                        const std::string& details, std::function<std::string()> metricsText);

}  // namespace asp::web::detail
