// The journal reader over the journal library's sd_journal calls, resolved
// with dlopen/dlsym once per process.
#include "log-tail/sdjournal.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/gofmt.h"

namespace qv::logtail {
namespace {

struct sd_journal;
struct Id128 {
  uint8_t bytes[16];
};

constexpr int kJournalNop = 0;
constexpr int kJournalAppend = 1;
constexpr int kJournalInvalidate = 2;

// The library's calls that the reader uses.
struct Library {
  int (*open_directory)(sd_journal**, const char*, int) = nullptr;
  void (*close)(sd_journal*) = nullptr;
  int (*add_match)(sd_journal*, const void*, size_t) = nullptr;
  int (*next)(sd_journal*) = nullptr;
  int (*previous_skip)(sd_journal*, uint64_t) = nullptr;
  int (*seek_tail)(sd_journal*) = nullptr;
  int (*seek_cursor)(sd_journal*, const char*) = nullptr;
  int (*test_cursor)(sd_journal*, const char*) = nullptr;
  int (*get_cursor)(sd_journal*, char**) = nullptr;
  int (*restart_data)(sd_journal*) = nullptr;
  int (*enumerate_data)(sd_journal*, const void**, size_t*) = nullptr;
  int (*get_realtime_usec)(sd_journal*, uint64_t*) = nullptr;
  int (*get_monotonic_usec)(sd_journal*, uint64_t*, Id128*) = nullptr;
  int (*get_fd)(sd_journal*) = nullptr;
  int (*wait)(sd_journal*, uint64_t) = nullptr;
};

template <typename F>
bool Resolve(void* handle, const char* name, F& fn, std::string& missing) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  fn = reinterpret_cast<F>(sym);
  return true;
}

// The library, loaded on first use; the same result for every later caller.
Result<const Library*> LoadLibrary() {
  static const Result<const Library*> loaded = []() -> Result<const Library*> {
    void* h = ::dlopen(kJournalLibrary, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      return {nullptr, Error::Format("could not load the journal library {}: {}", kJournalLibrary,
                                     why ? why : "unknown reason")};
    }
    static Library lib;
    std::string missing;
    Resolve(h, "sd_journal_open_directory", lib.open_directory, missing);
    Resolve(h, "sd_journal_close", lib.close, missing);
    Resolve(h, "sd_journal_add_match", lib.add_match, missing);
    Resolve(h, "sd_journal_next", lib.next, missing);
    Resolve(h, "sd_journal_previous_skip", lib.previous_skip, missing);
    Resolve(h, "sd_journal_seek_tail", lib.seek_tail, missing);
    Resolve(h, "sd_journal_seek_cursor", lib.seek_cursor, missing);
    Resolve(h, "sd_journal_test_cursor", lib.test_cursor, missing);
    Resolve(h, "sd_journal_get_cursor", lib.get_cursor, missing);
    Resolve(h, "sd_journal_restart_data", lib.restart_data, missing);
    Resolve(h, "sd_journal_enumerate_data", lib.enumerate_data, missing);
    Resolve(h, "sd_journal_get_realtime_usec", lib.get_realtime_usec, missing);
    Resolve(h, "sd_journal_get_monotonic_usec", lib.get_monotonic_usec, missing);
    Resolve(h, "sd_journal_get_fd", lib.get_fd, missing);
    Resolve(h, "sd_journal_wait", lib.wait, missing);
    if (!missing.empty()) {
      return {nullptr, Error::Format("the journal library {} lacks {}", kJournalLibrary, missing)};
    }
    return {&lib, Error()};
  }();
  return loaded;
}

// The library maps journal files in large windows and keeps many of them;
// every page read stays resident until a window is dropped. Reading a whole
// journal would keep most of it in memory. The mappings are read-only views
// of files, so their pages can be given back at any time: a later access
// reads them again from the page cache.
void TrimJournalMappings() {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    std::string_view l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.remove_suffix(1);
    if (l.size() < 8 || l.substr(l.size() - 8) != ".journal") continue;
    // "start-end perms offset dev inode path"; only shared read-only maps.
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[1] != '-' || perms[3] != 's') continue;
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  std::fclose(maps);
}

Error CallError(std::string_view what, int r) { return ErrnoError(what, -r); }

class SdJournalReader : public JournalReader {
 public:
  SdJournalReader(const Library* lib, sd_journal* j, JournalReaderConfig cfg) : lib_(lib), j_(j), cfg_(std::move(cfg)) {
    for (const auto& name : cfg_.Fields) entry_.Fields.push_back({name, "", false});
  }
  ~SdJournalReader() override { Close(); }

  // Positions the reader as the history count asks.
  Error Seek() {
    if (cfg_.NumFromTail == 0) return Error();  // a fresh journal reads from the oldest entry
    if (int r = lib_->seek_tail(j_); r < 0) return CallError("failed to seek to the end of the journal", r);
    int r = lib_->previous_skip(j_, cfg_.NumFromTail);
    if (r < 0) return CallError("failed to move back in the journal", r);
    // previous_skip stops on the first entry to show; Read must take it before moving on.
    has_current_ = r > 0;
    return Error();
  }

  ReadResult Read(char* buf, size_t size) override {
    if (j_ == nullptr) return {0, Error::New("journal reader is closed")};
    size_t n = 0;
    while (n < size) {
      if (pending_off_ < pending_.size()) {
        size_t k = std::min(size - n, pending_.size() - pending_off_);
        std::memcpy(buf + n, pending_.data() + pending_off_, k);
        n += k;
        pending_off_ += k;
        continue;
      }
      pending_.clear();
      pending_off_ = 0;
      if (has_current_) {
        has_current_ = false;
      } else {
        int r = lib_->next(j_);
        if (r < 0) {
          if (n > 0) break;  // the error comes again on the next read
          return {0, CallError("failed to iterate the journal", r)};
        }
        if (r == 0) break;
      }
      on_entry_ = true;
      if (Error err = LoadEntry()) return {n, err};
      pending_ = cfg_.formatter ? cfg_.formatter(entry_) : std::string();
    }
    if (n == 0) return {0, ErrEndOfData()};
    return {n, Error()};
  }

  Error Follow(std::optional<std::chrono::steady_clock::time_point> deadline, Writer& w) override {
    std::string buf(65536, '\0');
    auto expired = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
    for (;;) {
      ReadResult rr = Read(buf.data(), buf.size());
      if (rr.n > 0) {
        if (WriteResult wr = w.Write(std::string_view(buf.data(), rr.n)); wr.err) return wr.err;
      }
      if (rr.err && rr.err != ErrEndOfData()) return rr.err;
      if (expired()) return ErrExpired();
      if (rr.n > 0) continue;

      // At the end of the data: remember where we are, then wait for changes.
      std::string cursor = CurrentCursor();
      for (;;) {
        uint64_t timeout = UINT64_MAX;  // no deadline: wait as long as it takes
        if (deadline) {
          auto left =
              std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
          timeout = left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0;
        }
        int r = lib_->wait(j_, timeout);
        if (r < 0) return Error::Format("received error event: {}", r);
        if (expired()) return ErrExpired();
        if (r == kJournalNop) continue;
        if (r == kJournalInvalidate) Reposition(cursor);
        break;
      }
    }
  }

  void Close() override {
    if (j_ != nullptr) {
      lib_->close(j_);
      j_ = nullptr;
    }
  }

 private:
  Error LoadEntry() {
    JournalEntry& e = entry_;
    e.RealtimeTimestamp = 0;
    uint64_t usec = 0;
    if (lib_->get_realtime_usec(j_, &usec) >= 0) e.RealtimeTimestamp = usec;
    const bool whole = cfg_.Fields.empty();
    if (whole) {
      e.Fields.clear();
      e.MonotonicTimestamp = 0;
      Id128 boot{};
      if (lib_->get_monotonic_usec(j_, &usec, &boot) >= 0) e.MonotonicTimestamp = usec;
    } else {
      for (auto& f : e.Fields) f.present = false;
    }
    // One pass over the entry's data beats a search per field.
    lib_->restart_data(j_);
    const void* data = nullptr;
    size_t len = 0;
    int r;
    while ((r = lib_->enumerate_data(j_, &data, &len)) > 0) {
      std::string_view kv(static_cast<const char*>(data), len);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = kv.substr(0, eq), value = kv.substr(eq + 1);
      if (whole) {
        e.Fields.push_back({std::string(name), std::string(value), true});
        continue;
      }
      for (auto& f : e.Fields) {
        if (!f.present && f.name == name) {
          f.value.assign(value);
          f.present = true;
          break;
        }
      }
    }
    if (r < 0) return CallError("failed to read journal entry", r);
    if (whole) e.Cursor = CurrentCursor();
    if (++since_trim_ >= kTrimEvery) {
      since_trim_ = 0;
      TrimJournalMappings();
    }
    return Error();
  }

  std::string CurrentCursor() {
    if (!on_entry_) return "";
    char* c = nullptr;
    if (lib_->get_cursor(j_, &c) < 0 || c == nullptr) return "";
    std::string s(c);
    std::free(c);
    return s;
  }

  // Journal files were rotated, removed or added. Going back to the last
  // entry written and stepping on from there yields exactly the entries not
  // written yet, whichever file now holds them.
  void Reposition(const std::string& cursor) {
    if (cursor.empty() || has_current_) return;
    if (lib_->seek_cursor(j_, cursor.c_str()) < 0) return;
    int r = lib_->next(j_);
    if (r <= 0) return;
    // When the last entry is gone with its file, the reader now stands on the
    // first entry after it, which has not been written yet.
    if (lib_->test_cursor(j_, cursor.c_str()) <= 0) has_current_ = true;
  }

  const Library* lib_;
  sd_journal* j_;
  JournalReaderConfig cfg_;
  JournalEntry entry_;
  std::string pending_;
  size_t pending_off_ = 0;
  bool has_current_ = false;  // positioned on an entry that was not read yet
  bool on_entry_ = false;     // an entry has been read, so a cursor exists
  static constexpr int kTrimEvery = 16384;
  int since_trim_ = 0;
};

}  // namespace

const Error& ErrExpired() {
  static const Error e = Error::New("Timeout expired");
  return e;
}

const Error& ErrEndOfData() {
  static const Error e = Error::New("EOF");
  return e;
}

std::string DumpEntry(const JournalEntry& e) {
  std::map<std::string_view, std::string_view> sorted;
  for (const auto& f : e.Fields) {
    if (f.present) sorted.emplace(f.name, f.value);
  }
  std::string out = "JournalEntry{Fields:map[string]string{";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ", ";
    first = false;
    out += Quote(k) + ":" + Quote(v);
  }
  out += "}, Cursor:" + Quote(e.Cursor) + ", RealtimeTimestamp:" + std::to_string(e.RealtimeTimestamp) +
         ", MonotonicTimestamp:" + std::to_string(e.MonotonicTimestamp) + "}";
  return out;
}

std::string DumpConfig(const JournalReaderConfig& c) {
  std::string out = "JournalReaderConfig{NumFromTail:" + std::to_string(c.NumFromTail) + ", Matches:[]Match{";
  for (size_t i = 0; i < c.Matches.size(); i++) {
    if (i > 0) out += ", ";
    out += "Match{Field:" + Quote(c.Matches[i].Field) + ", Value:" + Quote(c.Matches[i].Value) + "}";
  }
  out += "}, Path:" + Quote(c.Path) + ", Formatter:" + (c.formatter ? "(func)" : "nil") + "}";
  return out;
}

Result<std::unique_ptr<JournalReader>> NewJournalReader(JournalReaderConfig cfg) {
  auto lib = LoadLibrary();
  if (lib.err) return {nullptr, lib.err};
  const Library* l = lib.value;
  sd_journal* j = nullptr;
  if (int r = l->open_directory(&j, cfg.Path.c_str(), 0); r < 0) {
    return {nullptr, CallError("failed to open journal directory " + Quote(cfg.Path), r)};
  }
  auto reader = std::make_unique<SdJournalReader>(l, j, cfg);
  for (const auto& m : cfg.Matches) {
    std::string term = m.Field + "=" + m.Value;
    if (int r = l->add_match(j, term.data(), term.size()); r < 0) {
      return {nullptr, CallError("failed to add match " + Quote(term), r)};
    }
  }
  // Watching starts now, so that entries added between the end of the data
  // and the first wait are not missed.
  if (int r = l->get_fd(j); r < 0) return {nullptr, CallError("failed to watch the journal", r)};
  if (Error err = reader->Seek()) return {nullptr, err};
  return {std::move(reader), Error()};
}

}  // namespace qv::logtail
