#pragma once
// The search index: every segment's text as trigrams, which LibrarySearch uses to narrow down where to look. A
// new library gets it empty when it is created; a library that holds lines without it (one from before the index)
// gets it from SearchIndexBuilder, a bounded transaction at a time, so that the window, an agent server and any
// other process keep reading and writing the library while it is built, and a build that is stopped or killed
// goes on from where it was at the next start. Until it is complete the index does not exist under its own name,
// and the searches read every line instead.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qvlf {

namespace sqlite {
class Connection;
}

// Segments indexed per transaction: a fraction of a second's work, so a writer waiting for the file's lock gets
// it well within its five seconds.
inline constexpr std::int64_t INDEX_BATCH_ROWS = 8192;

// Where a build stands.
struct IndexProgress {
  bool complete = false;           // the index is there and kept true by the file itself
  std::int64_t indexed_up_to = 0;  // segments with an id up to this one are in the index being built
  std::int64_t last_segment = 0;   // the highest segment id when last looked

  // The share done, 0 to 1.
  double fraction() const;
};

// Thread: one thread at a time. Opens its own connection to the library, which a Store has opened (and brought
// to the current format) before; not for a library the store opened read-only.
class SearchIndexBuilder {
 public:
  explicit SearchIndexBuilder(const std::filesystem::path& database, std::int64_t batch_rows = INDEX_BATCH_ROWS);
  ~SearchIndexBuilder();
  SearchIndexBuilder(const SearchIndexBuilder&) = delete;
  SearchIndexBuilder& operator=(const SearchIndexBuilder&) = delete;

  // One transaction of the build: it starts the index being built, indexes at most `batch_rows` more segments,
  // or, once none is left, gives the index its name. Does nothing to a complete index. Raises StoreError (with
  // SQLITE_BUSY when another connection held the file's lock for five seconds) and FormatError; what was
  // committed before stays.
  IndexProgress step();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// Runs a SearchIndexBuilder on a thread of its own, pausing between transactions so that other connections
// waiting for the file's lock get it. `report` hears the progress after each step, on that thread, and a
// failure as its sentence (the build then stops; searching still works without the index). It must not throw.
struct IndexReport {
  IndexProgress progress;
  std::optional<std::string> error;
};

class SearchIndexBuild {  // Thread: construct and destroy on one thread.
 public:
  SearchIndexBuild(std::filesystem::path database, std::function<void(const IndexReport&)> report);
  ~SearchIndexBuild();  // stops after the transaction in progress and joins
  SearchIndexBuild(const SearchIndexBuild&) = delete;
  SearchIndexBuild& operator=(const SearchIndexBuild&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// Internal to the library, for the store's opening transaction: true when the library has neither the index nor
// a build of it and holds no line yet, so the index can start out complete; create_search_index makes it.
bool search_index_starts_complete(sqlite::Connection& conn);
void create_search_index(sqlite::Connection& conn);

}  // namespace qvlf
