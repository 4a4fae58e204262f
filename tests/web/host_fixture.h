// HostFixture: the page host over loopback for one test. A temporary folder (root()) with the site
// folder in it (site(), empty), the settings a test starts from (the site, a port the system picks,
// a given number of workers) and the host started with the pages a test adds. The host goes
// before the folder does.
//
// Usage:
//
//   class HostTest : public test::HostFixture {
//    protected:
//     HostTest() : HostFixture("web-host") {}
//   };
//   TEST_F(HostTest, ...) {
//     start([](Host& host) { host.addPage("/a.asp", ...); }, settings(4));
//     fetch(port(), getRequest("/a.asp"));
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/web/host.h"
#include "tests/support/temp_folder.h"

namespace asp::web::test {

class HostFixture : public ::testing::Test {
 protected:
  // `name` starts the temporary folder's name.
  explicit HostFixture(std::string_view name) : folder_(name) {
    std::filesystem::create_directories(site());
  }

  const std::filesystem::path& root() const { return folder_.path(); }
  std::filesystem::path site() const { return folder_.path() / "site"; }

  // The site, a port the system picks, `workers` workers; the rest as shipped.
  HostSettings settings(unsigned workers) const {
    HostSettings s;
    s.site = site();
    s.listenPort = 0;
    s.workers = workers;
    return s;
  }

  // Starts a host with `s` and the pages `setup` adds.
  void start(const std::function<void(Host&)>& setup, HostSettings s) {
    host_ = std::make_unique<Host>(std::move(s));
    setup(*host_);
    host_->start();
  }
  std::uint16_t port() const { return host_->port(); }

  asp::test::TempFolder folder_;
  std::unique_ptr<Host> host_;
};

}  // namespace asp::web::test
