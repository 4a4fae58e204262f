/*
 * Builds one text, a line per library: SQLite, libpq and OpenSSL are asked at run time, while
 * Boost and toml++ give macros fixed when this was compiled.
 */
#include "apps/aspservice/version.h"

#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <boost/version.hpp>
#include <toml++/toml.h>

#include "apps/aspservice/build_info.h"

namespace asp::app {

std::string versionText() {
  const int pq = PQlibVersion();
  std::string text = "aspservice " + std::string(kVersion) + " (commit " + std::string(kCommit) + ")\n";
  text += "  SQLite " + std::string(sqlite3_libversion()) + "\n";
  // From libpq 10 on, 160002 splits into 16 and 2, printed as 16.2.
  text += "  libpq " + std::to_string(pq / 10000) + "." + std::to_string(pq % 10000) + "\n";
  text += "  " + std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
  // 108300 splits into 1, 83 and 0, printed as 1.83.0.
  text += "  Boost " + std::to_string(BOOST_VERSION / 100000) + "." +
          std::to_string(BOOST_VERSION / 100 % 1000) + "." + std::to_string(BOOST_VERSION % 100) + "\n";
  text += "  toml++ " + std::to_string(TOML_LIB_MAJOR) + "." + std::to_string(TOML_LIB_MINOR) + "." +
          std::to_string(TOML_LIB_PATCH);
  return text;
}

}  // namespace asp::app
