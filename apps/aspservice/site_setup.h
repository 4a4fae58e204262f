// What `serve` does with a site before it listens, and `check` does without serving: site.toml
// read strictly, every access rule's path found in the site, the registry chosen, the command
// line's overrides applied, every page file read, the access log's place looked at and, when the
// site has page files, the component created once. A folder without site.toml or without any page
// file is warned of. A fault raises std::runtime_error with the message main prints, the same for
// both commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/pages/page_site.h"
#include "platform/web/site_config.h"

namespace asp::app {

struct SiteOptions {
  std::string site;
  std::string listen;
  std::string registry;
};

struct PreparedSite {
  web::SiteConfig config;
  std::shared_ptr<pages::PageSite> pages;
  bool hasPageFiles = false;
};

// Also logs siteWarnings.
PreparedSite prepareSite(const SiteOptions& options);

// What makes a site that serves weaker than it looks: credentials taken over plain HTTP on a
// non-loopback address, a users or tokens file readable by others than its owner, a weak password
// hash (weakHashReason). One line each, naming the file and user, never a hash.
std::vector<std::string> siteWarnings(const web::HostSettings& settings);

// Opens every connection of [connections] and prepares the statement of every page file with
// SQL, without running any. Raises listing every fault: the connection's name or the page file,
// and the database's message (never a connection's URL). A connection whose driver holds whole
// results in memory is told on standard error as a warning.
void checkDatabases(const PreparedSite& site);

}  // namespace asp::app
