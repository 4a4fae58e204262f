// The checks a site passes before it is served.
#include "apps/aspservice/site_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/ado/connection.h"
#include "platform/mts/context.h"
#include "platform/pages/component_check.h"
#include "platform/scripting/file_system_object.h"
#include "platform/web/credential_files.h"
#include "platform/web/host_log.h"
#include "src/automation/status.h"
#include "src/com/registry.h"
#include "src/com/replace_file.h"

namespace asp::app {

namespace {

namespace fs = std::filesystem;

// An AutomationError with an empty description falls back to what(), so a fault line in
// checkDatabases still carries whatever text the exception has.
std::string messageOf(const std::exception& e) {
  if (const auto* automation = dynamic_cast<const AutomationError*>(&e)) {
    if (!automation->description().empty()) return automation->description();
  }
  return e.what();
}

// Whether the host could open the access log for appending: the file when it exists, else the
// folder it would be made in. Nothing is created.
void checkAccessLog(const std::string& target) {
  // An empty target or "-" names no file, so there is no place to look at.
  if (target.empty() || target == "-") return;
  const fs::path file(target);
  std::error_code ec;
  // With the error code passed, a path that cannot be examined counts as absent instead of
  // throwing, and the folder test below then decides.
  if (fs::exists(file, ec)) {
    if (::access(file.c_str(), W_OK) != 0) {
      throw std::runtime_error("cannot open the access log " + target);
    }
    return;
  }
  // A bare name such as access.log has no parent path and is looked for in the working directory;
  // logs/access.log gives logs.
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // Making a file in a folder takes both write and search permission, so write permission alone is
  // not enough.
  if (!fs::is_directory(folder, ec) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw std::runtime_error("cannot open the access log " + target);
  }
}

// Directory iteration has no promised order; sorting makes checkDatabases list its faults in the
// same order on each run.
std::vector<fs::path> pageFiles(const fs::path& site) {
  std::vector<fs::path> files;
  std::error_code ec;
  // An error in opening or advancing the walk ends it without throwing, and the files found up to
  // then are returned.
  for (fs::recursive_directory_iterator it(site, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    // The extension alone would also let in a folder with such a name, hence the second test.
    if (it->path().extension() == pages::kPageExtension && it->is_regular_file(ec)) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::vector<std::string> siteWarnings(const web::HostSettings& settings) {
  std::vector<std::string> warnings;
  const auto& rules = settings.access.rules;
  // Credentials cross the network readable by anyone on the way unless TLS carries them; on
  // loopback they never leave the machine.
  const bool basic = std::any_of(rules.begin(), rules.end(), [](const auto& r) { return r.users; });
  const bool bearer =
      std::any_of(rules.begin(), rules.end(), [](const auto& r) { return r.tokens; });
  // One warning covers all rules together and names whichever schemes they use. It reads the
  // listen address in its final form, since prepareSite applies the command line's address first.
  if ((basic || bearer) && settings.listenPlain && !web::isLoopbackHost(settings.listenHost)) {
    warnings.push_back(std::string("access rules take ") +
                       (basic && bearer ? "Basic passwords and Bearer tokens"
                        : basic         ? "Basic passwords"
                                        : "Bearer tokens") +
                       " over plain HTTP on " + settings.listenHost +
                       ", a non-loopback address: they cross the network readable; serve them "
                       "over [tls] (a rule can ask for it with tls = true) or put a TLS proxy in "
                       "front");
  }
  std::vector<fs::path> seen;
  for (const web::AccessRule& rule : rules) {
    for (const auto& [given, kind] : {std::pair{rule.users, web::CredentialKind::Users},
                                      std::pair{rule.tokens, web::CredentialKind::Tokens}}) {
      // Several rules may share one credentials file, which is reported once. Paths are compared
      // as spelled, so a/users and ./a/users count as two.
      if (!given || std::find(seen.begin(), seen.end(), *given) != seen.end()) continue;
      seen.push_back(*given);
      struct stat info {};
      // 077 covers the group's and others' bits: 0600 leaves 0 and passes, 0640 leaves 040 and is
      // warned of. A file that stat cannot reach gets no mode warning.
      if (::stat(given->c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        char mode[8];
        // The mask drops the file type, so a regular file's 0100640 prints as 0640.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        warnings.push_back(given->string() + " is readable by others than its owner (mode " + mode +
                           "): its hashes can be guessed offline; chmod 600 it");
      }
      // Hash strength is looked at for users files only; a tokens file is done after its mode.
      if (kind != web::CredentialKind::Users) continue;
      std::string text;
      if (!readWholeFile(*given, text)) continue;
      for (const auto& [name, hash] : web::readCredentials(kind, text, *given).entries) {
        if (const auto weak = web::weakHashReason(hash)) {
          warnings.push_back(given->string() + ": user " + name + ": " + *weak +
                             "; a guess costs less, and the check's time tells the user exists: "
                             "set the password again with `aspservice user add`");
        }
      }
    }
  }
  return warnings;
}

PreparedSite prepareSite(const SiteOptions& options) {
  // The pages stay null until the configuration has been checked, because PageSite is built from
  // its connections.
  PreparedSite prepared{web::loadSiteConfig(options.site), nullptr};
  web::SiteConfig& config = prepared.config;
  const std::string extensions[] = {std::string(pages::kPageExtension)};
  if (const auto faults = web::rulesMatchingNothing(config.host, extensions); !faults.empty()) {
    throw std::runtime_error(web::textOf(faults));
  }
  // Applied after site.toml is read, so the command line's address wins.
  if (!options.listen.empty()) web::parseListenAddress(options.listen, config.host);
  // The command line's registry comes before site.toml's; with neither, the path is left as it
  // was.
  if (!options.registry.empty()) {
    RegistryFile::setPath(options.registry);
  } else if (config.registry) {
    RegistryFile::setPath(*config.registry);
  }
  web::setLogLevel(config.logLevel);
  mts::registerClasses();
  scripting::registerClasses();
  ado::setPoolLimit(config.databaseSessions);
  ado::setIdleLimit(config.databaseIdle);
  ado::setDatabaseTimeout(config.databaseTimeout);
  ado::setSessionLifetime(config.databaseLifetime);

  // Every page file is checked before the host listens: a faulty one keeps the site from starting.
  prepared.pages = std::make_shared<pages::PageSite>(options.site, config.connections);
  // The faults are joined into one message, each on its own indented line, so one run shows them
  // all.
  if (const auto faults = prepared.pages->check(); !faults.empty()) {
    std::string message = "the site's page files have faults:";
    for (const pages::PageError& fault : faults) message += "\n  " + fault.text();
    throw std::runtime_error(message);
  }
  checkAccessLog(config.host.accessLog);
  for (const std::string& warning : siteWarnings(config.host)) {
    web::logMessage(web::LogLevel::Warning, warning);
  }

  // A folder that is not the site meant is told, not served as an empty one.
  std::error_code ec;
  if (!fs::exists(fs::path(options.site) / "site.toml", ec)) {
    web::logMessage(web::LogLevel::Warning,
                    "no site.toml in " + options.site + ": every setting is its default");
  }
  prepared.hasPageFiles = !pageFiles(prepared.pages->siteFolder()).empty();
  // Having no page files is only a warning, and the component is then not asked for; with page
  // files, a component fault stops the start.
  if (!prepared.hasPageFiles) {
    web::logMessage(web::LogLevel::Warning, "no page file (*" + std::string(pages::kPageExtension) +
                                                ") below " + options.site);
  } else if (const auto fault = pages::componentFault()) {
    // Every page would fail with a bare 500 without it.
    throw std::runtime_error(*fault);
  }
  return prepared;
}

// Needs the site prepareSite returned, whose pages are set. It goes through the connections first
// and the pages second, collecting faults in both passes and throwing once at the end.
void checkDatabases(const PreparedSite& site) {
  const fs::path& folder = site.pages->siteFolder();
  std::vector<std::string> faults;
  // A connection that does not open is told once, not again for each of its pages.
  std::vector<std::string> unopened;
  for (const auto& [name, url] : site.config.connections) {
    try {
      const std::string note = ado::Connection::open(url, folder).memoryNote();
      if (!note.empty()) {
        std::fprintf(stderr, "warning: connection '%s': %s\n", name.c_str(), note.c_str());
      }
    } catch (const std::exception& e) {
      faults.push_back("connection '" + name + "': " + messageOf(e));
      // Kept by URL because the pages are matched by URL below: two names for the same URL are
      // each reported, yet the pages of both are skipped.
      unopened.push_back(url);
    }
  }
  for (const fs::path& file : pageFiles(folder)) {
    const pages::PageReading reading = pages::readPageFile(file, site.config.connections);
    // Pages without SQL have nothing to prepare, and prepareSite already throws on page file
    // faults.
    if (!reading.errors.empty() || !reading.spec.sql) continue;
    if (std::find(unopened.begin(), unopened.end(), reading.spec.connectionUrl) != unopened.end())
      continue;
    try {
      // Caught page by page, so one bad statement does not hide those of later pages.
      ado::Connection::open(reading.spec.connectionUrl, folder).checkStatement(*reading.spec.sql);
    } catch (const std::exception& e) {
      // The paths from pageFiles begin with the folder, so cutting it off textually is enough:
      // /srv/site/data/list.page below /srv/site is told as data/list.page.
      faults.push_back(file.lexically_relative(folder).string() + ": connection '" +
                       reading.spec.connectionName + "': " + messageOf(e));
    }
  }
  if (faults.empty()) return;
  std::string message = "the site's databases have faults:";
  for (const std::string& fault : faults) message += "\n  " + fault;
  throw std::runtime_error(message);
}

}  // namespace asp::app
