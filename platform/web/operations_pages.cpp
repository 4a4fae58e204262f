// The host's operations pages: health, ready and metrics.
#include "platform/web/detail/operations_pages.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "src/automation/operations.h"

namespace asp::web::detail {

namespace {

// Three admin routes answer through one helper that sets the status, content type and body of the
// page's Response. Health gives a fixed text, while ready and metrics call the functions handed
// over at registration, once for each request. Those functions move into the routes, so whatever
// they refer to must live as long as the routes can run.
void answer(PageObjects& page, unsigned status, std::string_view contentType,
            std::string_view body) {
  page.Response->setStatus(Variant::longInt(static_cast<std::int32_t>(status)));
  check(page.Response->put_ContentType(Text(contentType)));
  check(page.Response->WriteText(body));
}

}  // namespace

void addOperationsPages(Host& host, std::function<Readiness::Answer()> ready,
                        std::function<std::string()> metricsText) {
  host.addAdminRoute("health", [](PageObjects& page, std::string_view) {
    answer(page, 200, "text/plain; charset=utf-8", "ok\n");
  });
  host.addAdminRoute("ready", [ready = std::move(ready)](PageObjects& page, std::string_view) {
    // The state is taken once, so the status code and the text describe the same moment even if a
    // probe finishes in between.
    const Readiness::Answer state = ready();
    answer(page, state.ready ? 200 : 503, "text/plain; charset=utf-8", Readiness::text(state));
  });
  host.addAdminRoute("metrics",
                     [metricsText = std::move(metricsText)](PageObjects& page, std::string_view) {
                       answer(page, 200, "text/plain; version=0.0.4; charset=utf-8", metricsText());
                     });
}

}  // namespace asp::web::detail
