// PageContext: the five host objects an aspservice instance takes at creation and holds for its
// whole life, one counted reference each.
#pragma once

#include "src/automation/unknown.h"
#include "src/host/host_objects.h"

namespace asp::host {

struct PageContext {
  ComPtr<IServer> Server;
  ComPtr<IRequest> Request;
  ComPtr<IResponse> Response;
  ComPtr<IApplicationObject> Application;
  ComPtr<ISessionObject> Session;
};

}  // namespace asp::host
