// Exclusive claims on image paths: at most one operation of the history (an in-place compression
// from its backup to its settled entry, a put-back, a restore, a forget) works on one path at a
// time in this process; others on the same path wait.
// Thread-safety: safe from any thread. The claims' own lock is a leaf.
#pragma once

#include <condition_variable>
#include <set>
#include <string>

#include "app/base/mutex.h"

namespace app::history {

class PathClaims {
 public:
  // Held while alive; releasing wakes whoever waits for the same path.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    friend class PathClaims;
    Claim(PathClaims* owner, std::string path) : owner_(owner), path_(std::move(path)) {}
    PathClaims* owner_;
    std::string path_;
  };

  // Waits until no one holds `path`, then holds it.
  Claim Take(const std::string& path) EXCLUDES(mutex_);
  bool Held(const std::string& path) const;

 private:
  void Release(const std::string& path) EXCLUDES(mutex_);

  mutable base::Mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_ GUARDED_BY(mutex_);
};

}  // namespace app::history
