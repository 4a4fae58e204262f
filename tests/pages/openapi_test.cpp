// The API's description over a small site, its sources faked: what each page's entry says of its
// variables, columns and access rule, and that a file with faults is listed apart. (The browser
// tests check the whole document with an OpenAPI validator.)
#include "platform/pages/openapi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace asp::pages {
namespace {

class OpenApiTest : public ::testing::Test {
 protected:
  void writePage(const std::string& name, std::string_view text) {
    const std::filesystem::path file = site_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::string document() {
    web::AccessSettings access;
    web::AccessRule rule;
    rule.path = "/private";
    rule.users = site_ / "users";
    rule.tokens = site_ / "tokens";
    access.rules.push_back(rule);
    const OpenApiSources sources{
        [](const PageSpec& spec) -> std::optional<std::vector<ado::StatementColumn>> {
          if (spec.sql->find("nosuch") != std::string::npos) return std::nullopt;
          return std::vector<ado::StatementColumn>{{"id", 3}, {"price", 6}, {"sum", std::nullopt}};
        },
        [](std::int32_t code) { return code == 3 ? std::string("int") : std::string("money"); }};
    return openApiDocument(site_, connections_, access, sources);
  }

  asp::test::TempFolder folder_{"openapi"};
  const std::filesystem::path site_ = folder_.path();
  const Connections connections_ = {{"main", "sqlite:main.db"}};
};

TEST_F(OpenApiTest, DescribesEachPageFile) {
  writePage("data/items.asp.page",
            "connection = \"main\"\nsql = \"SELECT id, price, 1 AS sum FROM t WHERE c = :cat\"\n"
            "writer = \"resultpage\"\n[params]\ncat = { var = \"cat\" }\n"
            "[paging]\npagesizes = { var = \"size\" }\ncurrentPage = { var = \"cat\" }\n");
  writePage("private/me.asp.page", "result = { server = \"AUTH_USER\" }\n");
  writePage("data/gone.asp.page",
            "connection = \"main\"\nsql = \"SELECT * FROM nosuch\"\nwriter = \"result\"\n");
  writePage("data/bad.asp.page", "sql = 5\n");
  const std::string text = document();
  struct Part {
    const char* name;
    const char* text;
  };
  const Part parts[] = {
      {"the version", R"({"openapi":"3.1.0",)"},
      {"a variable with all it binds",
       R"({"name":"cat","in":"query","required":false,"schema":{"type":"string"},)"
       R"("description":"Request.Item: the query, a form field with POST, or a cookie of the )"
       R"x(name; goes to the SQL parameter :cat and the page number (resultpage's currentPage)"})x"},
      {"the format parameter", R"({"name":"_aspservice.format","in":"query")"},
      {"a described column", R"("id":{"type":["integer","string","null"],)"},
      {"a money column as exact digits",
       R"("price":{"type":["string","null"],"description":"the exact decimal digits",)"
       R"("x-dataxml-type":"money"})"},
      {"a column whose type only its values tell", R"("sum":{})"},
      {"the columns listed", R"("x-aspservice-columns":[{"name":"id","type":"int"},)"},
      {"the rule's schemes", R"("security":[{"basic":[]},{"bearer":[]}])"},
      {"the fault listed apart", R"("x-aspservice-faults":["data/bad.asp.page:1:7: key 'sql')"},
      {"a page whose columns cannot be told still has its path", R"("/data/gone.asp":{"get")"},
  };
  for (const Part& part : parts) {
    SCOPED_TRACE(part.name);
    EXPECT_NE(text.find(part.text), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("/data/bad.asp\":"), std::string::npos);
  EXPECT_EQ(text.find("SELECT"), std::string::npos) << "the statements are not told";
}

}  // namespace
}  // namespace asp::pages
