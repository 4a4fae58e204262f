// A page with one aspservice instance on the test host, and helpers to read what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/automation/error_state.h"
#include "src/automation/operations.h"
#include "src/com/late_bound.h"
#include "src/component/aspservice.h"
#include "tests/support/fake_recordset.h"
#include "tests/support/test_host.h"

namespace asp::test {

// The error a failing call left for the page: its number as the page sees it and its description.
struct PageError {
  std::int32_t number = 0;
  std::string description;
};
inline PageError pageErrorOf(HResult status) {
  PageError error{numberOfStatus(status), {}};
  if (std::optional<ErrorInfo> info = takeErrorInfo()) error.description = info->description;
  return error;
}

// A Write as "Kind:text" ("String:<item>", "Long:7", "Null:"), to compare the calls' values and
// kinds in one literal.
inline std::string describeWrite(const Variant& value) {
  std::string text(typeNameOf(value).utf8());
  text += ':';
  if (!value.isNull() && !value.isArray() && !value.isObject()) text += textOf(value).utf8();
  return text;
}

// One page and its aspservice instance, with the request variable "amp;subName" at `list`. A
// response takes nothing after End, so each document a table writes needs its own page.
struct ServicePage {
  ServicePage() : service(page.create()) {
    page.host().request().setVariable("amp;subName", Variant::string("list"));
  }
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const Variant& v : page.response().writes()) out.push_back(describeWrite(v));
    return out;
  }

  TestPage page;
  ComPtr<component::_aspservice> service;
};

class PageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    service = page.create();
    page.host().request().setVariable("amp;subName", Variant::string("list"));
  }

  FakeResponse& response() { return page.response(); }
  const std::string& body() { return page.response().body(); }
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const Variant& v : page.response().writes()) out.push_back(describeWrite(v));
    return out;
  }
  int endCalls() { return static_cast<int>(page.host().callsStartingWith("Response.End").size()); }

  TestPage page;
  ComPtr<component::_aspservice> service;
};

}  // namespace asp::test
