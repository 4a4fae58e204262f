// When the registry is read again, and the lookups kept with each reading.
#include "src/com/registry_snapshot.h"

namespace asp {

std::optional<Guid> LoadedRegistry::clsidOfProgId(std::string_view progId) const {
  {
    std::shared_lock lock(mutex_);
    if (const auto it = clsids_.find(progId); it != clsids_.end()) return it->second;
  }
  std::optional<std::string> text = registry_.get(std::string(progId) + "\\CLSID");
  if (!text) {
    if (std::optional<std::string> current = registry_.get(std::string(progId) + "\\CurVer")) {
      text = registry_.get(*current + "\\CLSID");
    }
  }
  if (!text) return std::nullopt;
  const std::optional<Guid> clsid = Guid::tryParse(*text);
  if (clsid) {
    std::unique_lock lock(mutex_);
    clsids_.try_emplace(std::string(progId), *clsid);
  }
  return clsid;
}

const std::filesystem::path* LoadedRegistry::serverOf(const Guid& clsid) const {
  {
    std::shared_lock lock(mutex_);
    if (const auto it = servers_.find(clsid); it != servers_.end()) return &it->second;
  }
  std::optional<std::string> module =
      registry_.get("CLSID\\" + clsid.toString() + "\\InprocServer32");
  if (!module || module->empty()) return nullptr;
  std::unique_lock lock(mutex_);
  return &servers_.try_emplace(clsid, std::move(*module)).first->second;
}

std::shared_ptr<const LoadedRegistry> RegistrySnapshot::current() {
  std::shared_ptr<const LoadedRegistry> loaded;
  std::optional<FileWatch::Mark> mark;
  {
    std::lock_guard lock(mutex_);
    if (mark_ && RegistryFile::isPath(file_)) {
      loaded = loaded_;
      mark = mark_;
    }
  }
  if (loaded && watch_.now() == mark) return loaded;
  return refresh();
}

std::shared_ptr<const LoadedRegistry> RegistrySnapshot::refresh() {
  const std::filesystem::path file = RegistryFile::path();
  std::optional<FileStamp> stamp = stampOfFile(file.c_str());
  {
    // A file the watch could not follow is judged by its stamp alone, as long as that holds; only
    // a changed file is worth trying to watch again.
    std::lock_guard lock(mutex_);
    if (loaded_ && !mark_ && file_ == file.native() && stamp == stamp_) return loaded_;
  }
  // The stamp that counts is taken after the mark, so that a change after it is an event.
  const std::optional<FileWatch::Mark> mark = watch_.arm(file.native());
  if (mark) stamp = stampOfFile(file.c_str());

  std::lock_guard lock(mutex_);
  if (loaded_ && file_ == file.native()) {
    // Another thread read the file after this mark was taken: any change that it could have
    // missed would have moved the watch on since.
    if (mark && mark_ && *mark_ >= *mark) return loaded_;
    if (!mark && stamp == stamp_) {
      mark_ = std::nullopt;
      return loaded_;
    }
  }
  loaded_ = std::make_shared<const LoadedRegistry>(RegistryFile::loadIfPresent(file));
  file_ = file.native();
  stamp_ = stamp;
  mark_ = mark;
  return loaded_;
}

}  // namespace asp
