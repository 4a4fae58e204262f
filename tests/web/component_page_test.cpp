// A native page that creates the component through Server.CreateObject from its registered module
// and calls it by name, fetched over a real connection.
#include <gtest/gtest.h>

#include "platform/mts/context.h"
#include "platform/web/host.h"
#include "src/com/late_bound.h"
#include "tests/support/test_host.h"
#include "tests/web/http_client.h"

namespace asp::web {
namespace {

// Sends one request to a live Host whose page creates the registered component by name and calls
// its result method, then checks the dataXML reply. Registration and addPage come before start(),
// so the class and the page are in place when the request arrives. A failed creation stops the
// page at check(), before the call by name.
TEST(ComponentPageTest, ServerCreateObjectRunsTheRegisteredComponent) {
  asp::test::ModuleRegistration registration;
  mts::registerClasses();
  asp::test::TempFolder site;
  HostSettings settings;
  settings.site = site.path();
  // Port 0 lets the system choose a free port; the fetch below asks host.port() for the real one.
  settings.listenPort = 0;
  settings.workers = 2;
  Host host(settings);
  host.addPage("/value.asp", [](PageObjects& page) {
    ComPtr<Dispatch> component;
    check(page.Server->CreateObject(Text("quorl_aspservice.aspservice"), component.put()));
    Variant value = Variant::string("hello from the page");
    Variant* args[] = {&value};
    callByName(component.get(), "result", args);
  });
  host.start();
  const web::test::Reply reply =
      web::test::fetch(host.port(), web::test::getRequest("/value.asp?amp;subName=single"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(reply.header("content-type"), "text/xml; charset=utf-8");
  EXPECT_NE(reply.body.find("<dataXML"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("hello from the page"), std::string::npos) << reply.body;
  // The page passes only the value, so "single" can come only from the query string of the
  // request.
  EXPECT_NE(reply.body.find("single"), std::string::npos) << reply.body;
  host.stop();
}

}  // namespace
}  // namespace asp::web
