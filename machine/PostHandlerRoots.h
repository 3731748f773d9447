// PostHandlerRoots: the folders inside which the post-handling may delete or move job
// files ("JobRoots", and the hot-folder roots, which hold jobs too) and into which it may
// move them ("TargetRoots"). A job file or destination folder that settings or a job name
// point anywhere else is refused, so no outside input can steer a delete or a move to a
// file of the system.
//
// Read reports and writes back missing values; the object itself is a plain value, used
// by one thread.
#pragma once
#include <functional>
#include <string>
#include <vector>
#include "platform/ConfinedPath.h"

class PostHandlerRoots {
 public:
  // The key of the post-handling settings.
  static const std::string& Key();

  PostHandlerRoots(std::vector<std::string> jobRoots, std::vector<std::string> targetRoots);
  // The roots from the registry, canonical. A missing or empty "JobRoots" or "TargetRoots"
  // becomes "jobs" below the working directory (made, written back, 702 WARNING); a root
  // that is no absolute existing folder is dropped with 702 WARNING.
  static PostHandlerRoots Read();

  // The file at path is a regular file below a job root, reached without links: Inside,
  // else the reason of the nearest refusal.
  platform::Confinement CheckJobFile(const std::string& path) const;
  // The folder (below a target root, reached without links) exists: Inside; it may be
  // made there: Missing; else the reason. With create, missing folders are made.
  platform::Confinement CheckTargetFolder(const std::string& folder, bool create, bool* created = nullptr) const;

  const std::vector<std::string>& JobRoots() const { return jobRoots_; }
  const std::vector<std::string>& TargetRoots() const { return targetRoots_; }

 private:
  static platform::Confinement Check(const std::vector<std::string>& roots,
                                     const std::function<platform::Confinement(const std::string&)>& check);

  std::vector<std::string> jobRoots_;
  std::vector<std::string> targetRoots_;
};
