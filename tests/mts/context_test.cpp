// The application-server class and the thread's object context.
#include "platform/mts/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/com/class_table.h"
#include "tests/support/test_host.h"

namespace asp::mts {
namespace {

// Checks that a thread's object context can be reached through the application server only while a
// scope holds it, and that the context finds the host's objects by name and keeps references to
// them. The server tests register the classes, create the server by its class id and set a
// ThreadContextScope; the context tests call makeObjectContext on a test host's page context
// directly.
ComPtr<AppServer> newAppServer() {
  registerClasses();
  return createInstanceAs<AppServer>(kClsidAppServer.toString(), kIidAppServer);
}

// Having no context is not an error here: the call must still return kOk, and callers test the
// returned pointer for null.
ComPtr<ObjectContext> contextOf(AppServer& server) {
  ComPtr<ObjectContext> context;
  EXPECT_EQ(server.GetObjectContext(context.put()), kOk);
  return context;
}

TEST(AppServerTest, GivesTheThreadsContextOnlyWhileAPageRuns) {
  test::TestHost host;
  ComPtr<AppServer> server = newAppServer();
  ASSERT_TRUE(server);
  EXPECT_FALSE(contextOf(*server));
  {
    ComPtr<ObjectContext> page = makeObjectContext(host.pageContext());
    ThreadContextScope scope(page);
    EXPECT_EQ(contextOf(*server), page);
  }
  EXPECT_FALSE(contextOf(*server));
}

TEST(AppServerTest, AnotherThreadDoesNotSeeThePagesContext) {
  test::TestHost host;
  ComPtr<AppServer> server = newAppServer();
  ThreadContextScope scope(makeObjectContext(host.pageContext()));
  // Starts as true so that the check fails unless the other thread really stores false; join()
  // comes before the read, so there is no race on it.
  bool seen = true;
  std::thread other([&] { seen = static_cast<bool>(threadObjectContext()); });
  other.join();
  EXPECT_FALSE(seen);
  EXPECT_TRUE(contextOf(*server));
}

TEST(ObjectContextTest, ItemGivesEachHostObjectWithoutRegardToCase) {
  test::TestHost host;
  ComPtr<ObjectContext> context = makeObjectContext(host.pageContext());
  const struct {
    const char* name;
    Dispatch* expected;
  } cases[] = {
      {"Server", &host.server()},     {"request", &host.request()},
      {"RESPONSE", &host.response()}, {"Application", &host.application()},
      {"Session", &host.session()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Variant item;
    ASSERT_EQ(context->Item(Text(c.name), &item), kOk);
    ASSERT_TRUE(item.isObject());
    // Compares addresses, so an equal copy of the object would not pass.
    EXPECT_EQ(item.asObject(), c.expected);
  }
}

TEST(ObjectContextTest, ItemFailsForAnUnknownNameAndForAMissingObject) {
  test::TestHost host;
  // Only this copy loses its Session. A known name with a null object must fail just as the
  // unknown "Cookies" and the empty name do.
  host::PageContext page = host.pageContext();
  page.Session = nullptr;
  ComPtr<ObjectContext> context = makeObjectContext(page);
  for (const char* name : {"Session", "Cookies", ""}) {
    SCOPED_TRACE(name);
    Variant item;
    EXPECT_TRUE(failed(context->Item(Text(name), &item)));
    auto info = takeErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->description.empty());
    EXPECT_TRUE(item.isEmpty());
  }
}

TEST(ObjectContextTest, HoldsItsObjectsUntilReleased) {
  test::TestHost host;
  const auto before = host.references();
  {
    ComPtr<ObjectContext> context = makeObjectContext(host.pageContext());
    EXPECT_EQ(host.references().server, before.server + 1);
    EXPECT_EQ(host.references().session, before.session + 1);
  }
  // Whatever the context added, one reference each for server and session among them, must be gone
  // once the block releases it.
  EXPECT_EQ(host.references(), before);
}

}  // namespace
}  // namespace asp::mts
